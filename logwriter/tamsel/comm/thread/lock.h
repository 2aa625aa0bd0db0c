// Scoped lock over a Mutex or SpinLock: locks on construction, unlocks on
// destruction when still locked. A lock that failed leaves islocked() false.
#pragma once

#include "../assert/__assert.h"
#include "mutex.h"
#include "spinlock.h"

namespace tamsel::comm {

template <typename MutexType>
class BaseScopedLock {
  public:
    explicit BaseScopedLock(MutexType& mutex, bool initiallyLocked = true) : mutex_(mutex) {
        if (initiallyLocked) lock();
    }
    ~BaseScopedLock() {
        if (islocked_) unlock();
    }
    BaseScopedLock(const BaseScopedLock&) = delete;
    BaseScopedLock& operator=(const BaseScopedLock&) = delete;

    bool islocked() const { return islocked_; }
    void lock() {
        ASSERT(!islocked_);
        if (!islocked_ && mutex_.lock()) islocked_ = true;
    }
    void unlock() {
        ASSERT(islocked_);
        if (islocked_) {
            mutex_.unlock();
            islocked_ = false;
        }
    }
    MutexType& internal() { return mutex_; }

  private:
    MutexType& mutex_;
    bool islocked_ = false;
};

using ScopedLock = BaseScopedLock<Mutex>;
using ScopedSpinLock = BaseScopedLock<SpinLock>;

}  // namespace tamsel::comm
