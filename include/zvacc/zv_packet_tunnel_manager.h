// ZvPacketTunnelManager: the SDK inside the host's tunnel extension. The
// host's provider (a ZvPacketTunnelProvider) creates one and forwards its
// start, app-message and stop entries to it, in that order:
//
//     class Provider : public zvacc::ZvPacketTunnelProvider {
//         std::shared_ptr<zvacc::ZvPacketTunnelManager> m_ = zvacc::ZvPacketTunnelManager::create();
//         void startTunnel(const zvacc::ZvTunnelOptions &o, Completion done) override {
//             m_->startTunnel(this, o, done);
//         }
//         void stopTunnel(std::function<void()> done) override { m_->stopTunnel(); done(); }
//         void handleAppMessage(const std::string &b, ReplyCompletion done) override {
//             m_->handleAppMessage(b, done);
//         }
//     };
//
// The manager reads the configuration from the start option "config_key",
// has the tunnel host apply the network settings, opens the channel back to
// the app, answers the app's requests, runs measurement on request and
// relays its events, and reports the session summary and errors. It reads
// and writes no packets: those are the provider's (packetFlow()).
//
// Threads: the entries come from the provider's thread; completions and
// replies may come from the SDK's queues.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_export.h"
#include "zvacc/zv_packet_tunnel_provider.h"
#include "zvacc/zv_tunnel_types.h"

namespace zvacc {

class ZVACC_API ZvPacketTunnelManager {
  public:
    using StartCompletion = std::function<void(std::optional<ZvTunnelError>)>;
    using ReplyCompletion = std::function<void(std::optional<std::string>)>;

    // Sets the process's acceleration type to VPN: one per extension process.
    static std::shared_ptr<ZvPacketTunnelManager> create();
    virtual ~ZvPacketTunnelManager();

    // The provider is not owned: it owns the manager and outlives its use.
    virtual void startTunnel(ZvPacketTunnelProvider *packetTunnel, const ZvTunnelOptions &options,
                             StartCompletion completion) = 0;
    virtual void handleAppMessage(const std::string &bytes, ReplyCompletion completion) = 0;
    virtual void stopTunnel() = 0;
    virtual std::string getSdkVersion() const = 0;

    // The SDK's log lines inside the extension; none clears it.
    virtual void setupLogDelegate(const std::shared_ptr<ZvLoggerDelegate> &delegate) = 0;
    // Held weakly; hears the same measurement events the app is sent.
    virtual void registerMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb) = 0;
    virtual void unRegisterMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb) = 0;

  protected:
    ZvPacketTunnelManager() = default;
};

}  // namespace zvacc
