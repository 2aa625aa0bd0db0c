// ThreadQueue: runs a call on the process-wide operation queue, which is
// the global concurrent queue. The target and the argument are held until
// the call has run; each call runs inside an autorelease scope.
#pragma once

#include <functional>
#include <memory>

#include "tamsel/comm/assert/__assert.h"

class ZV_LW_EXPORT ThreadQueue {
  public:
    // target->*selector(object), both held until then. False without a
    // target or a selector.
    template <typename T, typename A>
    static bool RunWithTarget(std::shared_ptr<T> target, void (T::*selector)(A*),
                              std::shared_ptr<A> object) {
        if (!target || !selector) return false;
        return Queue([target, selector, object] { ((*target).*selector)(object.get()); });
    }
    // function(argument); false without a function.
    static bool RunWithTarget(void (*function)(void*), void* argument);
    static bool RunWithTargetNoParam(void (*function)());

  private:
    static bool Queue(std::function<void()> call);
};

// Makes the operation queue: once, at library load.
void thread_queue_load();
