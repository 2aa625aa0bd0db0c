// The timer list: one-shot timers by 64-bit id on the main queue. A timer
// that fires only leaves the list; onAlarm is the hook of the interface and
// is not called.
#pragma once

#include <cstdint>

#include "../assert/__assert.h"

// False when a timer of this id is in the list; else schedules one after ms.
ZV_LW_EXPORT bool StartAlarm(int64_t id, int64_t ms);
// Removes the timer of this id and cancels it; true when there was one.
ZV_LW_EXPORT bool StopAlarm(int64_t id);
ZV_LW_EXPORT void onAlarm(int64_t id);
