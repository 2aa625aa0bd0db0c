/*
 * Queues plain function calls on the global concurrent queue, each run inside an autorelease
 * scope; the header's template RunWithTarget funnels into the void* form here.
 */
#include "tamsel/comm/platform/thread_queue.h"
#include "tamsel/comm/platform/load_order.h"

#include <functional>

#include "platform/zv_queue.h"
#include "tamsel/comm/platform/scope_autorelease.h"

// Always true: the queue call reports nothing, so false from the public methods comes only from
// their null checks.
static bool Queue(std::function<void()> call) {
    zvacc::zvGlobalQueue().async([call = std::move(call)] {
        Scope_AutoReleasePool pool;
        call();
    });
    return true;
}

bool ThreadQueue::RunWithTarget(void (*function)(void*), void* argument) {
    if (!function) return false;
    return Queue([function, argument] { function(argument); });
}

bool ThreadQueue::RunWithTargetNoParam(void (*function)()) {
    if (!function) return false;
    return Queue(function);
}

void thread_queue_load() { zvacc::zvGlobalQueue(); }
