// The host's measure callbacks as lines ("start 1", "nopolicy 2 text", ...),
// in the order they came, safe to read while the service's thread adds.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zvacc/zv_acc_callbacks.h"

namespace zvacc::test {

class MeasureRecorder : public ZvMeasureCallback {
  public:
    // RTT reports come every probe round: recorded only when asked for.
    explicit MeasureRecorder(bool withRtt = false) : withRtt_(withRtt) {}

    void onStartZvAcc(int64_t code) override { add("start " + std::to_string(code)); }
    void onStopZvAcc(int64_t code, const std::string &msg) override {
        add("stop " + std::to_string(code) + " " + msg);
    }
    void onNoPolicy(int64_t code, const std::optional<std::string> &m) override {
        add("nopolicy " + std::to_string(code) + (m ? " " + *m : ""));
    }
    void onAccException(int64_t code, const std::string &msg) override {
        add("exception " + std::to_string(code) + " " + msg);
    }
    void onRttChanged(int64_t type, int64_t rtt) override {
        if (withRtt_) add("rtt " + std::to_string(type) + " " + std::to_string(rtt));
    }

    // What came since the last take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(seen_, {});
    }
    bool has(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::find(seen_.begin(), seen_.end(), line) != seen_.end();
    }
    bool hasPrefix(const std::string &prefix) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::any_of(seen_.begin(), seen_.end(),
                           [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    }

  private:
    void add(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(line);
    }
    const bool withRtt_;
    std::mutex mu_;
    std::vector<std::string> seen_;
};

}  // namespace zvacc::test
