// The host's link-measurement settings (ZvMeasureConfig) and their escape
// and reminder options (ZvAdditionalOptions). Plain value holders shared by
// reference between host and SDK: the SDK neither copies nor changes them,
// and nothing here locks. Each has one JSON form (strict decoding: a missing
// required key or a value of the wrong type fails the whole object).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZVACC_API ZvAdditionalOptions {
  public:
    // Consecutive losses on the acceleration path.
    class ZVACC_API PacketLossEscape {
      public:
        explicit PacketLossEscape(int64_t packetLossCount) : packetLossCount(packetLossCount) {}
        int64_t packetLossCount;
        std::string description() const;  // {packetLossCount:3}
    };
    // Consecutive RTTs above rttThreshold (ms) on the acceleration path.
    class ZVACC_API MaxRttEscape {
      public:
        MaxRttEscape(int64_t maxRttCount, int64_t rttThreshold)
            : maxRttCount(maxRttCount), rttThreshold(rttThreshold) {}
        int64_t maxRttCount;
        int64_t rttThreshold;
        std::string description() const;
    };
    // Primary-window comparison with the master link; rttDiffThreshold in percent.
    class ZVACC_API RttExceptionEscape {
      public:
        RttExceptionEscape(int64_t detectWindowTime, int64_t accBenchmarkRtt,
                           int64_t rttDiffThreshold)
            : detectWindowTime(detectWindowTime),
              accBenchmarkRtt(accBenchmarkRtt),
              rttDiffThreshold(rttDiffThreshold) {}
        int64_t detectWindowTime;
        int64_t accBenchmarkRtt;
        int64_t rttDiffThreshold;
        std::string description() const;
    };
    // Secondary-window reminder; both rates in percent.
    class ZVACC_API StopAccRemind {
      public:
        StopAccRemind(int64_t detectWindowTime, int64_t rttDiffRate, int64_t jitterRate)
            : detectWindowTime(detectWindowTime),
              rttDiffRate(rttDiffRate),
              jitterRate(jitterRate) {}
        int64_t detectWindowTime;
        int64_t rttDiffRate;
        int64_t jitterRate;
        std::string description() const;
    };

    ZvAdditionalOptions() = default;  // all four absent
    std::shared_ptr<PacketLossEscape> packetLossEscape;
    std::shared_ptr<MaxRttEscape> maxRttEscape;
    std::shared_ptr<RttExceptionEscape> rttExceptionEscape;
    std::shared_ptr<StopAccRemind> stopAccRemind;

    // Present options only; none present gives "{}".
    ZvResult<std::string> toJson() const;
    static ZvResult<std::shared_ptr<ZvAdditionalOptions>> fromJson(const std::string &json);
    // {packetLossEscape:nil, maxRttEscape:Optional({...}), ...}
    std::string description() const;
};

class ZVACC_API ZvMeasureConfig {
  public:
    ZvMeasureConfig() = default;

    std::optional<std::string> addr;  // "host:port;host:port"
    int64_t time = 30000;
    int64_t rtt = 90;
    int64_t loss = 5;  // percent
    int64_t jitter = 15;
    int64_t quickTime = 10000;
    int64_t quickRtt = 100;
    int64_t interval = 1000;
    // 2 or 3; the host may store any integer, which a start then refuses.
    AccMode mode = AccMode::redundant;
    int64_t delayRemindTime = 10000;
    int64_t pingTimeout = 1000;
    bool disableQuickDetect = false;
    // Present (even empty) makes the measurement enhanced.
    std::shared_ptr<ZvAdditionalOptions> additionalOptions;
    bool disableSlaveLossDetect = false;

    ZvResult<std::string> toJson() const;
    // Every key but "addr" and "additionalOptions" is required; "mode" is 2 or 3.
    static ZvResult<std::shared_ptr<ZvMeasureConfig>> fromJson(const std::string &json);
    // Fifteen lines, for log lines; disableSlaveLossDetect is not printed.
    std::string description() const;
};

}  // namespace zvacc
