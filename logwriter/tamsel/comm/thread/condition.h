// Condition variable with its own Mutex and a pending-notification flag:
// notifyAll(true) is remembered by the next wait, notifyAll(false) wakes
// only current waiters and is lost when nobody waits.
#pragma once

#include <pthread.h>

#include <atomic>

#include "lock.h"

namespace tamsel::comm {

class ZV_LW_EXPORT Condition {
  public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void notifyAll(bool anyway = false);
    // 0 when notified, ETIMEDOUT at the deadline; the lock must be held.
    int wait(ScopedLock& lock, long millis);
    int wait(long millis);
    Mutex& mutex() { return mutex_; }

  private:
    pthread_cond_t cond_;
    Mutex mutex_;
    std::atomic<bool> anyway_notify_{false};
};

}  // namespace tamsel::comm
