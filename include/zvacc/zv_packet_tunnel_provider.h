// zv_packet_tunnel_provider: the base of a host's tunnel extension. The
// extension derives from ZvPacketTunnelProvider and calls run() from its
// main(): the tunnel host (zv-tunnel-hostd) started the process with one end
// of a socketpair in $ZV_TUNNEL_FD and sends it the start, stop and app
// messages. The entries run on run()'s thread, one at a time;
// completions may be called from any thread, each once. run() returns when
// the stop completed, the tunnel was cancelled or the host went away.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zvacc/zv_export.h"
#include "zvacc/zv_tunnel_types.h"

namespace zvacc {

class ZVACC_API ZvPacketTunnelProvider {
  public:
    using Completion = std::function<void(std::optional<ZvTunnelError>)>;
    using ReplyCompletion = std::function<void(std::optional<std::string>)>;

    virtual ~ZvPacketTunnelProvider();

    virtual void startTunnel(const ZvTunnelOptions &options, Completion completion) = 0;
    virtual void stopTunnel(std::function<void()> completion) = 0;
    // Default: no reply.
    virtual void handleAppMessage(const std::string &bytes, ReplyCompletion completion);

    // Asks the host to apply the settings (none: remove them); the completion
    // gets the host's error, if any.
    void setTunnelNetworkSettings(const std::optional<ZvTunnelNetworkSettings> &settings, Completion completion);
    // Ends the tunnel without calling stopTunnel.
    void cancelTunnelWithError(const std::optional<ZvTunnelError> &error);
    // The tunnel's packets: a TUN descriptor the host hands over with the
    // first settings it applied (IPv4 packets, no header), owned by the
    // provider; -1 before that and with a host that hands none over.
    int packetFlow() const;

    // Serves the host on $ZV_TUNNEL_FD; 0 after a stop or cancel, 1 when the
    // descriptor is missing or the host broke the frames.
    int run();
    // Serves the host on a given descriptor (tests).
    int run(int fd);

  private:
    struct Link;
    std::shared_ptr<Link> link_;
};

}  // namespace zvacc
