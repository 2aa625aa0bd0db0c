// ZvSocksService: acceleration in SOCKS5 mode. A start turns the
// configuration into the bridge's settings, starts the engine core and the
// local SOCKS5 proxy through its bridge (blocking the work queue until the
// engine connected or failed), and lets the engine's status reports decide
// the outcome. As the bridge's delegate it receives the engine's status
// reports and statistics on the engine's threads; statistics become per-path
// records for the host.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "sdk/Core/zv_service.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"

namespace zvacc {

class ZvSocksService : public ZvServiceProtocol, public ZvAccNativeDelegate {
  public:
    ZvSocksService(std::shared_ptr<ZvQueue> workQueue, std::shared_ptr<ZvQueue> statusQueue);

    // Fails only with -25 (the proxy plug-in answered port 0); every other
    // outcome arrives through the status machine.
    std::optional<ZvError> start(std::shared_ptr<AccConfig> config,
                                 std::shared_ptr<ZvAccClient> context) override;
    // Ends only as start `generation`: a start that was stopped meanwhile
    // leaves the status alone whatever the engine answered.
    std::optional<ZvError> startFor(uint64_t generation, std::shared_ptr<AccConfig> config,
                                    std::shared_ptr<ZvAccClient> context) override;
    // The engine's start gives up at once (it holds the work queue).
    void cancelPendingStart() override;
    void stop() override;
    void updateDirect(bool direct, bool isUDP, std::function<void(bool)> completion) override;
    bool updateDirect(bool direct, bool isUDP) override;
    // The bridge, created with this service as its delegate on first use.
    std::shared_ptr<ZvAccNative> native() override;

    void report(const std::string &data) override;
    void status(int64_t code, const std::optional<std::string> &msg) override;

    // The last engine error (report above 100) since the current start began.
    std::optional<ZvError> coreError() const;

  private:
    // Apart: creating the bridge calls into the engine, which may meanwhile
    // report on another thread, and a report only ever takes mu_.
    std::mutex native_mu_;
    std::shared_ptr<ZvAccNative> native_;
    // The start whose session runs: only its engine's 106 ends it.
    std::atomic<uint64_t> runningGeneration_{0};
    mutable std::mutex mu_;  // coreError: engine threads and the work queue
    std::optional<ZvError> coreError_;
};

}  // namespace zvacc
