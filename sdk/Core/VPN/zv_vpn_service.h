// ZvVpnService: acceleration in VPN mode, on the app side. It carries no
// traffic: it finds or creates the tunnel configuration named by the
// configuration's vpnName, hands the extension its settings, starts the
// tunnel and turns the tunnel's status into the shared acceleration status.
// It talks to the extension only through its ZvMessageDelivery.
//
// Threads: start on the client's work queue; the tunnel-status observer on
// the main queue; completions of configuration calls and replies on the
// platform's threads. The fields below sit under one mutex that is never
// held across a platform call or a status change. The extension's reported
// error is written and read on the main queue only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/MessageDelivery/zv_message_delivery.h"
#include "sdk/Core/zv_service.h"

namespace zvacc {

// User-defaults key of the last start's configuration name.
inline constexpr const char *kZvVpnNameKey = "kr_zv_vpn_name";

class ZvVpnService : public ZvVpnServiceBase, public ZvVpnDeliveryOwner {
  public:
    // The service with its delivery, which becomes ZvMessageDelivery::delivery().
    static std::shared_ptr<ZvVpnService> create(std::shared_ptr<ZvQueue> workQueue,
                                                std::shared_ptr<ZvQueue> statusQueue);
    ~ZvVpnService() override;

    void reset(std::shared_ptr<AccConfig> config, bool willStart) override;
    // Never fails: every outcome arrives through the status machine.
    std::optional<ZvError> start(std::shared_ptr<AccConfig> config,
                                 std::shared_ptr<ZvAccClient> context) override;
    // start() for the client's start of that status generation: a stop or a
    // later start ends it even when it came before start() took over.
    std::optional<ZvError> startFor(uint64_t generation, std::shared_ptr<AccConfig> config,
                                    std::shared_ptr<ZvAccClient> context) override;
    void stop() override;
    void updateDirect(bool direct, bool isUDP, std::function<void(bool)> completion) override;
    // Waits for the reply up to the direct-switch bound; false on the main queue.
    bool updateDirect(bool direct, bool isUDP) override;
    void resume(std::function<void(std::shared_ptr<AccConfig>)> completion) override;
    void getVpnStatus(std::function<void(int64_t)> completion) override;
    void addEventInfo(const ZvSummaryInfo::EventInfo &eventInfo) override;
    void changeLogLevelToVPN(LogLevel level) override;

    std::shared_ptr<ZvVpnConnection> tunnelConnection() override;
    void coreStatusChanged(int64_t status, const std::optional<std::string> &msg) override;
    void handleVPNProcess(const ZvError &error) override;
    bool sessionAnswered(const std::string &session) override;

    const std::shared_ptr<ZvMessageDelivery> &delivery() const { return delivery_; }

    // The route lists of a start: the configuration's own, the measured
    // addresses (map values) and the probe hosts ("host:port;..."), each as a
    // /32 route into the tunnel. Empties the configuration's lists.
    static ZvIpList cutIpList(AccConfig &config, const std::map<std::string, std::string> &detectIpMap,
                              const std::string &probeAddrs);

    // How long a start waits for a running tunnel to stop, and the
    // synchronous direct switch for its reply.
    struct Bounds {
        std::chrono::milliseconds stopWait{3000};
        std::chrono::milliseconds directWait{3000};
    };
    void setBoundsForTesting(Bounds b);
    // Runs on a failure's thread after its checks, right before the change
    // to idle it guards: a stop and a new start there must not be ended.
    void setBeforeFailureForTesting(std::function<void()> hook);

  protected:
    ZvVpnService(std::shared_ptr<ZvQueue> workQueue, std::shared_ptr<ZvQueue> statusQueue);
    void cancelPendingStart() override;

  private:
    using Manager = std::shared_ptr<ZvTunnelProviderManager>;
    std::shared_ptr<ZvVpnService> self();
    std::optional<std::string> currentVpnName();
    // mManager when it carries the name.
    Manager cachedManager(const std::string &name);
    // `done` gets the configuration, or none with the tunnel host's reason
    // (empty when it gave none).
    void loadAndSetupManager(std::shared_ptr<AccConfig> config, std::function<void(Manager, std::string)> done);
    void loadProviderManager(const std::string &name,
                             std::function<void(Manager, std::optional<ZvTunnelError>)> done);
    // `told`: the status generation the start's outcome is for (every change
    // it makes is transformStatusFor it); `noManager`: why there is no
    // configuration.
    void startTunnel(Manager manager, std::shared_ptr<AccConfig> config, ZvIpList ipList,
                     ZvRegisterParam param, uint64_t generation, uint64_t told, const std::string &noManager);
    // The observer hears the tunnel for the start of that generation only.
    void addVPNObserver(const std::string &groupId, const Manager &manager, uint64_t generation, uint64_t told);
    // False once a stop or a later start has ended the start of that generation.
    bool current(uint64_t generation);
    bool currentLocked(uint64_t generation);
    // current(), and if so the tunnel about to start is this session's.
    bool launching(uint64_t generation, const std::string &session);
    // A new name for a tunnel's session.
    std::string nextSession();
    void removeVPNObserver();
    void receiveVPNNotification(const std::shared_ptr<ZvVpnConnection> &connection, uint64_t generation,
                                uint64_t told);
    // `ended`: the tunnel host's reason for the disconnect, empty when none.
    void reportDisconnect(uint64_t observer, const std::string &ended, uint64_t told);
    void beforeFailure();
    void finishDirect(bool ok, bool direct, bool isUDP, const std::shared_ptr<AccConfig> &config);

    std::shared_ptr<ZvMessageDelivery> delivery_;

    mutable std::mutex mu_;
    uint64_t notifyObserver_ = 0;  // 0: none
    std::shared_ptr<std::atomic<bool>> observerAlive_;  // false once that observer is replaced
    Manager mManager_;
    std::optional<ZvError> coreStatusError_;  // main queue only
    ZvVpnStatus lastStatus_ = ZvVpnStatus::invalid;
    bool nameLoaded_ = false;
    std::optional<std::string> currentVpnName_;
    uint64_t startGeneration_ = 0;  // a later start or a stop makes an earlier start's steps stale
    // The status generation startFor was given, taken by the start it calls
    // (0: none); and the one of the current start (0: a start of its own).
    uint64_t statusGenerationGiven_ = 0;
    uint64_t startStatusGeneration_ = 0;
    // Events the start options carried; they leave the pending list once the tunnel connected.
    std::vector<ZvSummaryInfo::EventInfo> startCarried_;
    Bounds bounds_;
    std::function<void()> beforeFailure_;
    // The session of the tunnel the current start launched, with the status
    // generation of that start; and the sessions whose start a stop
    // answered (the newest few), whose summaries the app has given already.
    std::string launchSession_;
    uint64_t launchStatusGeneration_ = 0;
    static constexpr size_t kAnsweredSessionsKept = 16;  // far more than stops a summary can lag behind
    std::deque<std::string> answeredSessions_;
    uint64_t sessionCount_ = 0;
    uint64_t sessionSalt_ = 0;
};

}  // namespace zvacc
