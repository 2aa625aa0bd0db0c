// Measurement settings short enough for a test: a probe every 100 ms to both
// of the probe server's addresses, a 1 s window (500 ms for the quick one),
// 300 ms for a probe's timeout and for the delay before advice.
#pragma once

#include <memory>

#include "probe_echo.h"
#include "zvacc/zv_measure_config.h"

inline std::shared_ptr<zvacc::ZvMeasureConfig> short_measure_config(const ProbeEcho &echo) {
    auto c = std::make_shared<zvacc::ZvMeasureConfig>();
    c->addr = echo.addr(0) + ";" + echo.addr(1);
    c->interval = 100;
    c->quickTime = 500;
    c->time = 1000;
    c->pingTimeout = 300;
    c->delayRemindTime = 300;
    return c;
}
