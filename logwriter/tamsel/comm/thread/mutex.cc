/*
 * Wraps a pthread mutex that records its own address in magic_. Every operation first checks that
 * address, and each nonzero pthread code goes to ReportCode, which fails an assertion for it,
 * while the caller gets false instead of an error code.
 */
#include "tamsel/comm/thread/mutex.h"

#include <cerrno>

namespace tamsel::comm {

// Each case asserts a comparison that is false, so every nonzero code trips an assertion that
// names that code.
static void ReportCode(int ret) {
    switch (ret) {
        case 0:
            break;
        case EAGAIN:
            ASSERT(0 == EAGAIN);
            break;
        case ENOMEM:
            ASSERT(0 == ENOMEM);
            break;
        case EPERM:
            ASSERT(0 == EPERM);
            break;
        case EBUSY:
            ASSERT(0 == EBUSY);
            break;
        case EINVAL:
            ASSERT(0 == EINVAL);
            break;
        case EDEADLK:
            ASSERT(0 == EDEADLK);
            break;
        default:
            ASSERT(0 == ret);
            break;
    }
}

// Without the recursive flag the mutex is error-checking, so locking it again from the owning
// thread returns EDEADLK instead of blocking.
Mutex::Mutex(bool recursive) : magic_(reinterpret_cast<uintptr_t>(this)) {
    ReportCode(pthread_mutexattr_init(&attr_));
    ReportCode(pthread_mutexattr_settype(
        &attr_, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK));
    ReportCode(pthread_mutex_init(&mutex_, &attr_));
}

Mutex::~Mutex() {
    magic_ = 0;
    ReportCode(pthread_mutex_destroy(&mutex_));
    pthread_mutexattr_destroy(&attr_);
}

// Fails when magic_ has been zeroed by the destructor or holds an address other than this
// object's.
bool Mutex::CheckMagic() const {
    bool ok = reinterpret_cast<uintptr_t>(this) == magic_ && 0 != magic_;
    ASSERT2(ok, "this:%p != mageic:%p", static_cast<const void*>(this),
            reinterpret_cast<void*>(magic_));
    return ok;
}

bool Mutex::lock() {
    if (!CheckMagic()) return false;
    int ret = pthread_mutex_lock(&mutex_);
    ReportCode(ret);
    return ret == 0;
}

bool Mutex::unlock() {
    if (!CheckMagic()) return false;
    int ret = pthread_mutex_unlock(&mutex_);
    ReportCode(ret);
    return ret == 0;
}

bool Mutex::trylock() {
    if (!CheckMagic()) return false;
    int ret = pthread_mutex_trylock(&mutex_);
    // EBUSY is the normal answer when another holder has the lock, so it is not reported.
    if (ret != EBUSY) ReportCode(ret);
    return ret == 0;
}

// True when the lock is taken by anyone, the caller included: an error-checking mutex answers
// EBUSY to its owner. A recursive mutex held by the caller lets the trylock succeed, so the answer
// there is false.
bool Mutex::islocked() {
    if (!CheckMagic()) return false;
    int ret = pthread_mutex_trylock(&mutex_);
    if (ret == 0) {
        pthread_mutex_unlock(&mutex_);
        return false;
    }
    return true;
}

}  // namespace tamsel::comm
