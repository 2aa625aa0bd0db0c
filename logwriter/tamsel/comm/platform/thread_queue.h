// ThreadQueue: runs a call on the process-wide operation queue, which is
// the global concurrent queue. The target and the argument are held until
// the call has run; each call runs inside an autorelease scope.
#pragma once

#include <memory>

#include "../assert/__assert.h"

class ZV_LW_EXPORT ThreadQueue {
  public:
    // target->*selector(object), both held until then. False without a
    // target or a selector.
    template <typename T, typename A>
    static bool RunWithTarget(std::shared_ptr<T> target, void (T::*selector)(A*),
                              std::shared_ptr<A> object) {
        if (!target || !selector) return false;
        auto* call = new TargetCall<T, A>{std::move(target), selector, std::move(object)};
        if (RunWithTarget(&TargetCall<T, A>::Run, call)) return true;
        delete call;
        return false;
    }
    // function(argument); false without a function.
    static bool RunWithTarget(void (*function)(void*), void* argument);
    static bool RunWithTargetNoParam(void (*function)());

  private:
    // One queued target call; it deletes itself once it has run.
    template <typename T, typename A>
    struct TargetCall {
        std::shared_ptr<T> target;
        void (T::*selector)(A*);
        std::shared_ptr<A> object;
        static void Run(void* self) {
            std::unique_ptr<TargetCall> call(static_cast<TargetCall*>(self));
            ((*call->target).*(call->selector))(call->object.get());
        }
    };
};
