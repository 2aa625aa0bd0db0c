// Thin wrappers over POSIX threads for the engine's loop threads. Each
// returns the system call's result (0 on success, an error number otherwise).
// Any thread may call them.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef pthread_t zv_thread_t;
typedef void *(*zv_thread_fn)(void *arg);

// Starts fn(arg) on a new thread with default attributes; *handle gets its id.
int zv_thread_create(zv_thread_t *handle, zv_thread_fn fn, void *arg);
// Waits for the thread to end; *result (when given) gets its return value.
int zv_thread_join(zv_thread_t handle, void **result);
int zv_thread_detach(zv_thread_t handle);
// The calling thread.
zv_thread_t zv_thread_id(void);
bool zv_thread_equal(zv_thread_t a, zv_thread_t b);
// Sleeps the calling thread for ms milliseconds.
int zv_msleep(uint32_t ms);
