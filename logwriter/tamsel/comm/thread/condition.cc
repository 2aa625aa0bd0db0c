/*
 * Condition variable over CLOCK_MONOTONIC, so deadlines do not move when the wall clock is set. A
 * notification made with the anyway flag is stored in anyway_notify_, and the next wait returns 0
 * at once instead of sleeping.
 */
#include "tamsel/comm/thread/condition.h"

#include <cerrno>
#include <ctime>

namespace tamsel::comm {

Condition::Condition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int ret = pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
    ASSERT2(ret == 0, "pthread_cond_init:%d", ret);
}

Condition::~Condition() { pthread_cond_destroy(&cond_); }

void Condition::notifyAll(bool anyway) {
    if (anyway) anyway_notify_.store(true);
    pthread_cond_broadcast(&cond_);
}

int Condition::wait(ScopedLock& lock, long millis) {
    ASSERT(lock.internal().islocked());
    if (anyway_notify_.exchange(false)) return 0;
    if (!lock.islocked()) return EINVAL;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A negative time counts as 0. Nanoseconds carry into seconds: 1500 ms at 0.8 s past the
    // second gives 2.3 s, stored as 2 s more and 300000000 ns.
    if (millis < 0) millis = 0;
    ts.tv_sec += millis / 1000;
    ts.tv_nsec += (millis % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    int ret = pthread_cond_timedwait(&cond_, &lock.internal().internal(), &ts);
    // Cleared after any wakeup or timeout, so a notifyAll(true) made during this wait does not
    // also end the next one.
    anyway_notify_.store(false);
    if (ret == EPERM || ret == EINVAL) ASSERT2(false, "pthread_cond_timedwait:%d", ret);
    return ret == ETIMEDOUT ? ETIMEDOUT : ret;
}

int Condition::wait(long millis) {
    ScopedLock lock(mutex_);
    return wait(lock, millis);
}

}  // namespace tamsel::comm
