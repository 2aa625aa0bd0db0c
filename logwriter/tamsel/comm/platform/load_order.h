// What loading the library makes, in this order, whichever object file each
// piece lives in (the level names of KRLogger are constants, made before
// all of these): each process-wide object is marked with its step, and
// objects with a destructor go in the reverse order at process exit (or
// unload). Objects without a step are made after all of these.
#pragma once

enum TamselLoadStep {
    kTamselLoadNullBuffer = 201,   // KNullAtuoBuffer, allocation unit 128
    kTamselLoadTick = 202,         // the tick at load (tickcount_t)
    kTamselLoadReachability = 203, // the internet object, its notifier, its cached status
    kTamselLoadOperationQueue = 204,
    kTamselLoadTimerList = 205,
    kTamselLoadMainThread = 206,   // the loading thread's id (quiller_maintid)
    kTamselLoadAppenderMutexes = 207,
};

#define TAMSEL_LOAD_STEP(step) __attribute__((init_priority(step)))

// The makers of the platform services, called once each by the load steps
// (library_load.cc): the process-wide internet reachability object with
// its notifier started and its status cached, the operation queue, and the
// timer list.
void tamsel_reachability_load();
void thread_queue_load();
void alarm_load();
