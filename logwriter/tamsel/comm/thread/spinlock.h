// A small unfair spin lock for short critical sections.
#pragma once

#include <atomic>

namespace tamsel::comm {

class SpinLock {
  public:
    bool lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true);
        return true;
    }
    bool unlock() {
        flag_.clear(std::memory_order_release);
        flag_.notify_one();
        return true;
    }
    bool trylock() { return !flag_.test_and_set(std::memory_order_acquire); }

  private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace tamsel::comm
