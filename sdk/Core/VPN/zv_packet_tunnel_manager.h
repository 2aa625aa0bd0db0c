// ZvPacketTunnelManagerImpl: the SDK inside the host's tunnel extension,
// behind the public ZvPacketTunnelManager (zvacc/zv_packet_tunnel_manager.h).
// The host's provider creates one and forwards its start, app-message and
// stop entries to it. The manager reads the configuration from the start options,
// has the tunnel host apply the network settings, opens the channel back to
// the app, answers the app's requests, runs measurement on request and
// relays its events, and reports the session summary and errors. It reads
// and writes no packets.
//
// Threads: the entries come from the provider's thread. Measurement start
// and stop run in arrival order on the tracker's own serial queue and reply
// from there. An escape cancels the tunnel on the callback queue, behind
// the measurement events raised before it; a stop waits for the log lines
// written so far before it flushes the log plug-in. The configuration, route
// lists and registration parameters are snapshots swapped under one mutex: a
// reader on another queue sees the old or the new value, never a
// half-changed one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/zv_app_group_channel.h"
#include "platform/zv_packet_tunnel_provider.h"
#include "platform/zv_queue.h"
#include "platform/zv_tunnel_settings.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "sdk/Measure/zv_measure_tracker.h"
#include "sdk/PublicCloud/zv_acc_register.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"
#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_acc_config.h"
#include "zvacc/zv_packet_tunnel_manager.h"

namespace zvacc {

// The resolver the tunnel uses when the configuration names none.
inline constexpr const char *kZvFallbackDnsServer = "1.1.1.1";

// One start-option value as the platform passes objects: data or text.
struct ZvStartOptionValue {
    enum class Kind { data, text };
    Kind kind = Kind::data;
    std::string bytes;
};
using ZvStartOptions = std::map<std::string, ZvStartOptionValue>;

// The platform's description of the options, data values by length only:
// `["config_key": 120 bytes, "note": "text"]`, `[:]` when empty.
std::string zvStartOptionsDescription(const ZvStartOptions &options);
// The options as the tunnel host passes them: every value is data.
ZvStartOptions zvStartOptionsFromTunnel(const ZvTunnelOptions &options);
// "messageType:" text of a request: its case and values, without the data
// key, the device id or any token.
std::string zvAppMsgLogDescription(const ZvTunnel::AppMsg &m);

class ZvPacketTunnelManagerImpl : public ZvPacketTunnelManager,
                                  public ZvMeasureTrackerDelegate,
                                  public std::enable_shared_from_this<ZvPacketTunnelManagerImpl> {
  public:
    static constexpr int64_t kMtu = 1500;

    // The extension's receiver of measurement events and native log lines,
    // and the only sender on the channel to the app.
    class DelegateWrapper : public ZvMeasureCallback, public ZvNativeLogDelegate {
      public:
        void setup(const std::string &groupId);
        void sendMeasureMessage(const ZvWormhole::MeasureMsg &m);
        void sendCoreMessage(const ZvWormhole::VpnCoreMsg &m);

        void log(const std::string &line) override;
        void onStartZvAcc(int64_t code) override;
        void onStopZvAcc(int64_t code, const std::string &msg) override;
        void onAccException(int64_t errorCode, const std::string &msg) override;
        void onRttChanged(int64_t type, int64_t rtt) override;

      private:
        std::shared_ptr<ZvAppGroupChannel> channel();
        std::mutex mu_;
        std::shared_ptr<ZvAppGroupChannel> wormhole_;
    };

    // measureQueue: the tracker's serial queue (tests pass a manual one).
    static std::shared_ptr<ZvPacketTunnelManagerImpl> create(
        std::shared_ptr<ZvQueue> measureQueue = nullptr);
    ~ZvPacketTunnelManagerImpl() override;

    // The provider is not owned: it owns the manager and outlives its use.
    void startTunnel(ZvPacketTunnelProvider *packetTunnel,
                     const std::optional<ZvStartOptions> &options, StartCompletion completion);
    void startTunnel(ZvPacketTunnelProvider *packetTunnel, const ZvTunnelOptions &options,
                     StartCompletion completion) override;
    void handleAppMessage(const std::string &bytes, ReplyCompletion completion) override;
    void stopTunnel() override;
    std::string getSdkVersion() const override;

    void setupLogDelegate(const std::shared_ptr<ZvLoggerDelegate> &delegate) override;
    void registerMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb) override;
    void unRegisterMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb) override;

    // Tracker delegate.
    bool accStatus() override;
    void accEscape(int64_t code, const std::string &msg) override;

    // Snapshots (tests and the demo's log lines).
    std::shared_ptr<const AccConfig> accConfig() const;
    std::shared_ptr<const ZvIpList> ipList() const;
    std::shared_ptr<const ZvRegisterParam> registerParam() const;
    std::shared_ptr<ZvMeasureTracker> measureTracker() const { return measureTracker_; }
    std::shared_ptr<DelegateWrapper> delegateWrapper() const { return delegateWrapper_; }

    // The settings of a start with this configuration and these lists.
    static ZvTunnelNetworkSettings getNetworkSettings(const AccConfig &config,
                                                      const ZvIpList *ipList);

  private:
    explicit ZvPacketTunnelManagerImpl(std::shared_ptr<ZvQueue> measureQueue);
    void carryOut(const ZvTunnel::AppMsg &msg, ReplyCompletion reply);
    void applySync(const ZvTunnel::syncAccSettingToVPN &m);
    void startMeasureWork(std::shared_ptr<ZvMeasureConfig> measureConfig,
                          std::function<void(const std::string &)> reply);
    void updateDirect(bool direct, bool isUDP);
    void reportSummaryInfo(const std::optional<ZvError> &error);
    void stopCore(const std::optional<ZvError> &error);
    void stopVpnBySelf(const ZvError &error);
    std::shared_ptr<ZvAccRegister> accRegister();

    std::shared_ptr<DelegateWrapper> delegateWrapper_;
    std::shared_ptr<ZvQueue> measureQueue_;
    std::shared_ptr<ZvMeasureTracker> measureTracker_;

    mutable std::mutex mu_;  // the snapshots below and the provider
    ZvPacketTunnelProvider *packetTunnel_ = nullptr;
    std::shared_ptr<const AccConfig> accConfig_;
    std::shared_ptr<const ZvIpList> ipList_;
    std::shared_ptr<const ZvRegisterParam> registerParam_;
    std::shared_ptr<ZvAccRegister> accRegister_;
    bool launched_ = false;  // the tunnel's settings applied; a stop reports its session
    std::optional<std::string> session_;  // the app's name for this session, put on its summary
};

}  // namespace zvacc
