// ZvMessageDelivery: the app's end of the two paths to the packet-tunnel
// extension. Requests go out as provider messages on the connection of the
// VPN service's tunnel configuration and get one reply each; the extension's
// events arrive on the app-group channel and go to the host's callbacks or
// back to the service. One delivery per VPN service, which owns it; the
// process-wide ZvMessageDelivery::delivery() refers to it without owning it.
//
// Threads: requests from any thread; a reply's completion runs on the thread
// the platform answers on, or on the caller's when the request fails at once.
// Channel events run on the channel's thread, or on the caller's inside
// drainMessages().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_tunnel_types.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"

namespace zvacc {

class ZvAppGroupChannel;
class ZvQueue;
class ZvVpnConnection;

// What the delivery asks of the VPN service that owns it.
class ZvVpnDeliveryOwner {
  public:
    virtual ~ZvVpnDeliveryOwner() = default;
    // The connection of the tunnel configuration in use; none without one.
    virtual std::shared_ptr<ZvVpnConnection> tunnelConnection() = 0;
    virtual void coreStatusChanged(int64_t status, const std::optional<std::string> &msg) = 0;
    // The extension's error, kept for the next unexpected disconnect.
    virtual void handleVPNProcess(const ZvError &error) = 0;
    // True for the session of a start a stop already answered (with its own
    // summary): that session's summary from the extension is not passed on.
    virtual bool sessionAnswered(const std::string &session) = 0;
};

class ZvMessageDelivery : public std::enable_shared_from_this<ZvMessageDelivery> {
  public:
    using Reply = std::function<void(const ZvTunnel::VpnMsg &)>;

    ZvMessageDelivery();
    ~ZvMessageDelivery();
    ZvMessageDelivery(const ZvMessageDelivery &) = delete;
    ZvMessageDelivery &operator=(const ZvMessageDelivery &) = delete;

    // The delivery of the current VPN service; none once that is gone.
    static std::shared_ptr<ZvMessageDelivery> delivery();
    static void setDelivery(const std::shared_ptr<ZvMessageDelivery> &d);

    void setVpnService(std::weak_ptr<ZvVpnDeliveryOwner> service);
    std::shared_ptr<ZvVpnDeliveryOwner> vpnService() const;

    // Listens for the extension's core and measurement events on the group's
    // channel. A channel of that group still listening stays, and nothing it
    // holds is lost; otherwise a new one opens: a previous one still
    // listening delivers what it holds first, one whose listeners were
    // stopped is cleared.
    void listeningMessages(const std::string &groupId);
    // Stops both listeners; the channel stays.
    void stopListeningMessages();
    // Delivers, on this thread, the events the extension passed already.
    void drainMessages();

    // One request; the completion gets exactly one reply.
    void sendToVpn(const ZvTunnel::AppMsg &msg, Reply completion);
    // The running extension's configuration, or none.
    void resumingFromVPN(std::function<void(std::shared_ptr<AccConfig>)> completion);
    // True only when the extension answered success.
    void updateDirect(bool direct, bool isUDP, std::function<void(bool)> completion);
    static void changeLogLevelToVPN(LogLevel level);

    // Work run (on the global queue) once the extension reports the tunnel active.
    void addActionForAfterLaunched(std::function<void()> action);

    // The channel's entry points: one message's bytes under each identifier.
    void onCoreMessage(const std::string &bytes);
    void onMeasureMessage(const std::string &bytes);

    // The reply a sender gets for what the platform handed back.
    static ZvTunnel::VpnMsg replyFrom(const std::optional<std::string> &bytes,
                                      const std::optional<ZvTunnelError> &error);
    // A reply for log lines: its case and, for an error, code and text.
    static std::string describe(const ZvTunnel::VpnMsg &reply);

  private:
    mutable std::mutex mu_;  // the fields below
    std::weak_ptr<ZvVpnDeliveryOwner> vpnService_;
    std::shared_ptr<ZvAppGroupChannel> wormhole_;
    std::string groupId_;     // of wormhole_
    bool listening_ = false;  // wormhole_'s listeners installed
    std::vector<std::function<void()>> actionsForAfterLaunched_;
};

}  // namespace zvacc
