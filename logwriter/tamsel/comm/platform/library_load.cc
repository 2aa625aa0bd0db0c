// The platform services that loading the library starts (load_order.h).
#include "tamsel/comm/platform/alarm.h"
#include "tamsel/comm/platform/load_order.h"
#include "tamsel/comm/platform/reachability.h"
#include "tamsel/comm/platform/thread_queue.h"

namespace {

// Each LoadStep is a constant whose constructor only calls its maker, so the init_priority on the
// object sets when that maker runs: reachability first, then the operation queue, then the timer
// list.
struct LoadStep {
    explicit LoadStep(void (*make)()) { make(); }
};

const LoadStep g_reachability TAMSEL_LOAD_STEP(kTamselLoadReachability)(&tamsel_reachability_load);
const LoadStep g_operation_queue TAMSEL_LOAD_STEP(kTamselLoadOperationQueue)(&thread_queue_load);
const LoadStep g_timer_list TAMSEL_LOAD_STEP(kTamselLoadTimerList)(&alarm_load);

}  // namespace
