/*
 * Runs a target on a pthread. Thread and the running routine share one RunnableReference, whose
 * mutex guards all state; start copies the shared pointer to the new thread, join and the
 * destructor decide between joining and detaching, and a delayed start sleeps on the reference's
 * own condition so cancel_after can end the delay.
 */
#include "tamsel/comm/thread/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tamsel::comm {

struct RunnableReference {
    std::function<void()> target;
    std::mutex mu;  // guards every field below
    std::condition_variable delay_cv;
    pthread_t tid{};
    bool has_thread = false;
    bool isjoined = false;
    bool isended = true;
    bool isinthread = false;
    long aftertime = -1;
    bool cancel_delay = false;
    char name[128] = "";
};

// The heap-held shared pointer keeps the state alive until this routine ends, even after the
// Thread is gone.
static void* ThreadRoutine(void* arg) {
    auto* holder = static_cast<std::shared_ptr<RunnableReference>*>(arg);
    std::shared_ptr<RunnableReference> ref = std::move(*holder);
    delete holder;
    long after;
    {
        std::lock_guard<std::mutex> lock(ref->mu);
        ASSERT(!ref->isinthread);
        ref->isinthread = true;
        // The system keeps 15 characters of a thread name.
        char name[160];
        snprintf(name, sizeof(name), "%s *%ld", ref->name, static_cast<long>(syscall(SYS_gettid)));
        // The name ends with " *" and the kernel thread id, and is cut to 15 characters before it
        // is set.
        name[15] = '\0';
        pthread_setname_np(pthread_self(), name);
        after = ref->aftertime;
    }
    bool run = true;
    // Waits out the delay unless cancel_after sets cancel_delay; if the flag is already set the
    // wait returns at once and the target is skipped.
    if (after >= 0) {
        std::unique_lock<std::mutex> lock(ref->mu);
        ref->delay_cv.wait_for(lock, std::chrono::milliseconds(after),
                               [&] { return ref->cancel_delay; });
        run = !ref->cancel_delay;
    }
    if (run) ref->target();
    {
        std::lock_guard<std::mutex> lock(ref->mu);
        ref->isinthread = false;
        ref->isended = true;
    }
    return nullptr;
}

Runnable::~Runnable() = default;

// The runnable sits in a shared_ptr captured by the lambda, so it is deleted when the target
// function is, with the last RunnableReference.
Thread::Thread(Runnable* runnable, const char* name, bool outside_join)
    : Thread(runnable ? std::function<void()>([r = std::shared_ptr<Runnable>(runnable)] { r->run(); })
                      : std::function<void()>(),
             name, outside_join) {}

Thread::Thread(std::function<void()> target, const char* name, bool outside_join)
    : ref_(std::make_shared<RunnableReference>()), outside_join_(outside_join) {
    ref_->target = std::move(target);
    if (name) snprintf(ref_->name, sizeof(ref_->name), "%s", name);
}

// A started thread that nobody joined is detached so its resources are freed when it ends.
Thread::~Thread() {
    std::lock_guard<std::mutex> lock(ref_->mu);
    if (ref_->has_thread && !ref_->isjoined) {
        pthread_detach(ref_->tid);
        ref_->has_thread = false;
    }
}

int Thread::StartInternal(long after_ms, bool* newone) {
    if (newone) *newone = false;
    std::lock_guard<std::mutex> lock(ref_->mu);
    // A thread already running is left alone and reported as success.
    if (!ref_->isended) return 0;
    // A finished thread that was never joined is detached before tid is reused.
    if (ref_->has_thread && !ref_->isjoined) pthread_detach(ref_->tid);
    ref_->has_thread = false;
    ASSERT2(static_cast<bool>(ref_->target), "runable_ref_->target");
    if (!ref_->target) return EINVAL;
    ref_->isended = false;
    // With outside_join the thread counts as joined from the start, so neither the destructor nor
    // a later start detaches it.
    ref_->isjoined = outside_join_;
    ref_->aftertime = after_ms;
    ref_->cancel_delay = false;
    // The new thread takes ownership of this pointer; it is deleted here only if the thread was
    // not made.
    auto* holder = new std::shared_ptr<RunnableReference>(ref_);
    if (newone) *newone = true;
    int ret = pthread_create(&ref_->tid, nullptr, ThreadRoutine, holder);
    if (ret != 0) {
        ASSERT2(0 == ret, "pthread_create:%d", ret);
        delete holder;
        ref_->isended = true;
        return ret;
    }
    ref_->has_thread = true;
    return 0;
}

int Thread::start(bool* newone) { return StartInternal(-1, newone); }

int Thread::start_after(long after_ms) {
    // Negative delays become 0, because -1 is what start passes for "no delay wait".
    return StartInternal(after_ms < 0 ? 0 : after_ms, nullptr);
}

// Has effect only while a start is pending or running; each start clears the flag again, and once
// the delay is over the target runs regardless.
void Thread::cancel_after() {
    std::lock_guard<std::mutex> lock(ref_->mu);
    if (ref_->isended) return;
    ref_->cancel_delay = true;
    ref_->delay_cv.notify_all();
}

int Thread::join() {
    pthread_t tid;
    {
        std::lock_guard<std::mutex> lock(ref_->mu);
        ASSERT(!outside_join_);
        if (!ref_->has_thread) return 0;
        if (pthread_equal(ref_->tid, pthread_self())) return EDEADLK;
        ASSERT(!ref_->isjoined);
        if (ref_->isjoined) return EINVAL;
        ref_->isjoined = true;
        tid = ref_->tid;
    }
    // mu is released before joining, because the routine takes it to mark itself ended.
    int ret = pthread_join(tid, nullptr);
    ASSERT2(0 == ret || ESRCH == ret, "pthread_join err:%d", ret);
    std::lock_guard<std::mutex> lock(ref_->mu);
    ref_->has_thread = false;
    return ret;
}

bool Thread::isruning() const {
    std::lock_guard<std::mutex> lock(ref_->mu);
    return !ref_->isended;
}

bool Thread::isended() const {
    std::lock_guard<std::mutex> lock(ref_->mu);
    return ref_->isended;
}

}  // namespace tamsel::comm
