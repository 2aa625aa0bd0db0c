// Error-checking (or recursive) mutex of the log writer. A failed lock is
// reported through the assertion path and answered with false: the caller
// goes on without the lock. Every mutex of the writer is error-checking,
// so a second lock by the owner fails instead of blocking.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "../assert/__assert.h"

namespace tamsel::comm {

class ZV_LW_EXPORT Mutex {
  public:
    explicit Mutex(bool recursive = false);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool lock();
    bool unlock();
    bool trylock();
    bool islocked();
    pthread_mutex_t& internal() { return mutex_; }

  private:
    bool CheckMagic() const;

    uintptr_t magic_;
    pthread_mutex_t mutex_;
    pthread_mutexattr_t attr_;
};

}  // namespace tamsel::comm
