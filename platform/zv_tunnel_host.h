// zv_tunnel_host: what the app-side tunnel objects ask of the tunnel host.
// ZvTunnelHostClient talks to the zv-tunnel-hostd daemon over its UNIX socket;
// tests install an in-process host with zvSetTunnelHost(). Completions and
// status events run on the host's own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_tunnel_types.h"

namespace zvacc {

class ZvTunnelHost {
  public:
    using Done = std::function<void(std::optional<ZvTunnelError>)>;
    using Loaded = std::function<void(std::vector<ZvTunnelConfiguration>, std::optional<ZvTunnelError>)>;
    // The reply, or none; with an error when none came because the
    // extension ended, the deadline passed or the host went away.
    using Reply = std::function<void(std::optional<std::string>, std::optional<ZvTunnelError>)>;
    // Status of the named configuration's tunnel after each change, and why
    // it ended when it ended by itself (its extension exited, the host went
    // away); empty when the host told no reason.
    using StatusListener =
        std::function<void(const std::string &description, ZvVpnStatus, const std::string &reason)>;

    virtual ~ZvTunnelHost() = default;
    virtual void loadAll(Loaded done) = 0;
    virtual void save(const ZvTunnelConfiguration &config, Done done) = 0;
    virtual void remove(const std::string &description, Done done) = 0;
    // Fails at once (options over the cap, no such configuration, no host).
    virtual std::optional<ZvTunnelError> start(const std::string &description,
                                               const ZvTunnelOptions &options) = 0;
    virtual void stop(const std::string &description) = 0;
    // Fails at once when no extension runs; otherwise `reply` runs exactly once.
    virtual std::optional<ZvTunnelError> sendMessage(const std::string &description,
                                                     const std::string &bytes, Reply reply) = 0;
    virtual ZvVpnStatus status(const std::string &description) = 0;
    // Adds a listener; it stays for the host's life.
    virtual void addStatusListener(StatusListener fn) = 0;
};

// The host the app-side objects use: the one set, else a client of the daemon
// at $ZV_TUNNEL_HOST_SOCKET (default /run/zv-tunnel-hostd.sock).
std::shared_ptr<ZvTunnelHost> zvTunnelHost();
void zvSetTunnelHost(std::shared_ptr<ZvTunnelHost> host);

// Largest start options (all keys and values) and provider message.
inline constexpr size_t kZvTunnelDataMax = 1u << 20;

// Longest reason of a status event taken from the host.
inline constexpr size_t kZvTunnelReasonMax = 512;

// Reply deadline of provider messages, default and settable.
inline constexpr int64_t kZvDefaultReplyDeadlineMs = 30000;

class ZvTunnelHostClient : public ZvTunnelHost {
  public:
    explicit ZvTunnelHostClient(std::string socketPath);
    ~ZvTunnelHostClient() override;
    void loadAll(Loaded done) override;
    void save(const ZvTunnelConfiguration &config, Done done) override;
    void remove(const std::string &description, Done done) override;
    std::optional<ZvTunnelError> start(const std::string &description,
                                       const ZvTunnelOptions &options) override;
    void stop(const std::string &description) override;
    std::optional<ZvTunnelError> sendMessage(const std::string &description, const std::string &bytes,
                                             Reply reply) override;
    ZvVpnStatus status(const std::string &description) override;
    void addStatusListener(StatusListener fn) override;
    // Reply deadline for later messages (the host enforces it).
    void setReplyDeadline(int64_t ms) { reply_deadline_ms_ = ms; }

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    int64_t reply_deadline_ms_ = kZvDefaultReplyDeadlineMs;
};

}  // namespace zvacc
