// zv_tunnel_manager: the app side of tunnel providers. A manager holds one
// configuration of this app (protocol, description, enabled) and its
// connection; configurations live in the tunnel host (zv_tunnel_host.h).
// Each status change of a connection is posted once as kZvVpnStatusDidChange
// on zvMainQueue(), with the connection as object and its status already
// updated. Managers and connections are shared objects; any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_tunnel_host.h"
#include "platform/zv_tunnel_types.h"

namespace zvacc {

// The tunnel connection and provider session of one configuration.
class ZvVpnConnection : public std::enable_shared_from_this<ZvVpnConnection> {
  public:
    using ReplyHandler = std::function<void(std::optional<std::string>)>;
    // With the error that kept a reply from coming (extension ended, no
    // reply in time); then the reply is none.
    using ReplyOutcome = std::function<void(std::optional<std::string>, std::optional<ZvTunnelError>)>;
    virtual ~ZvVpnConnection() = default;

    virtual ZvVpnStatus status() const { return status_.load(); }
    // Why the tunnel ended by itself, as the tunnel host told it with the
    // change to the current status (its extension exited or was killed, the
    // host went away); empty when none was told. Read on the main queue.
    std::string endReason() const;
    // Starts the provider with the options, or fails at once.
    virtual std::optional<ZvTunnelError> startVPNTunnel(const ZvTunnelOptions &options);
    // Asks for the stop; returns at once.
    virtual void stopVPNTunnel();
    // Fails at once when the message cannot be sent; otherwise the handler
    // runs exactly once, with the reply or none.
    virtual std::optional<ZvTunnelError> sendProviderMessage(const std::string &bytes,
                                                             ReplyOutcome handler);
    std::optional<ZvTunnelError> sendProviderMessage(const std::string &bytes, ReplyHandler handler);

    // Objects attached to this connection for its lifetime, by key address.
    std::shared_ptr<void> associatedObject(const void *key) const;
    void setAssociatedObject(const void *key, std::shared_ptr<void> value);

    const std::string &description() const { return description_; }

  protected:
    ZvVpnConnection() = default;
    // Stores a new status with its reason and, when the status changed, posts
    // the notification; to be called on the main queue.
    void publishStatus(ZvVpnStatus s, const std::string &reason = "");

  private:
    friend class ZvTunnelProviderManager;
    friend struct ZvConnectionRegistry;
    std::string description_;
    std::atomic<ZvVpnStatus> status_{ZvVpnStatus::invalid};
    mutable std::mutex reason_mu_;
    std::string reason_;  // with the current status
    mutable std::mutex assoc_mu_;
    std::map<const void *, std::shared_ptr<void>> assoc_;
};

struct ZvTunnelProviderProtocol {
    std::string serverAddress;
    std::optional<std::string> providerBundleIdentifier;
    std::string debugDescription() const;
};

class ZvTunnelProviderManager : public std::enable_shared_from_this<ZvTunnelProviderManager> {
  public:
    using Done = std::function<void(std::optional<ZvTunnelError>)>;
    using Loaded = std::function<void(std::vector<std::shared_ptr<ZvTunnelProviderManager>>,
                                      std::optional<ZvTunnelError>)>;

    // A new, unsaved configuration.
    static std::shared_ptr<ZvTunnelProviderManager> create();
    // This app's configurations (possibly none), or an error.
    static void loadAllFromPreferences(Loaded done);

    std::shared_ptr<ZvTunnelProviderProtocol> protocolConfiguration;
    std::optional<std::string> localizedDescription;
    bool enabled = false;

    void saveToPreferences(Done done);
    void loadFromPreferences(Done done);
    void removeFromPreferences(Done done);
    std::shared_ptr<ZvVpnConnection> connection() const { return connection_; }

  private:
    ZvTunnelProviderManager() = default;
    void bindConnection();
    std::shared_ptr<ZvVpnConnection> connection_;
};

}  // namespace zvacc
