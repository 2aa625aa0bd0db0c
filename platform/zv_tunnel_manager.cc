/*
 * Connects app-side managers and connections to whichever tunnel host zvTunnelHost() returns at
 * the time of each call. Managers load, save and remove configurations through that host. Once a
 * description is saved or loaded, the manager binds a fresh connection to it. The registry keeps
 * weak references to bound connections and, as a listener on the current host, fans each status
 * event out to every live connection with that description on the main queue. There publishStatus
 * stores the reason before the status and posts kZvVpnStatusDidChange.
 */
#include "platform/zv_tunnel_manager.h"

#include "platform/zv_notification_center.h"
#include "platform/zv_queue.h"

namespace zvacc {

// Indexes by the enum's integer value; anything outside 0..5, such as a cast of 7, reads as
// "unknown".
const char *zvVpnStatusName(ZvVpnStatus s) {
    static const char *names[] = {"invalid", "disconnected", "connecting", "connected", "reasserting",
                                  "disconnecting"};
    auto i = (size_t)s;
    return i < 6 ? names[i] : "unknown";
}

// Routes the host's status events to the live connections of a description.
struct ZvConnectionRegistry {
    std::mutex mu;
    // A multimap because several managers may bind the same description; two loads of one
    // configuration each bind their own connection.
    std::multimap<std::string, std::weak_ptr<ZvVpnConnection>> live;
    // Weak so that a replaced host is not kept alive here; add compares it with the current host.
    std::weak_ptr<ZvTunnelHost> listening;  // the host whose events come here

    static ZvConnectionRegistry &shared() {
        static auto *r = new ZvConnectionRegistry();  // lives for the process
        return *r;
    }

    void add(const std::shared_ptr<ZvVpnConnection> &c) {
        auto host = zvTunnelHost();
        std::lock_guard<std::mutex> lock(mu);
        // Entries whose connections were released are pruned only here, on each add.
        std::erase_if(live, [](auto &e) { return e.second.expired(); });
        live.emplace(c->description_, c);
        // One listener per host: after zvSetTunnelHost installs another host, the next add
        // registers on it, while the earlier host keeps its listener.
        if (host && listening.lock() != host) {
            listening = host;
            host->addStatusListener(
                [this](const std::string &d, ZvVpnStatus s, const std::string &reason) { deliver(d, s, reason); });
        }
    }

    void deliver(const std::string &description, ZvVpnStatus s, const std::string &reason) {
        std::vector<std::shared_ptr<ZvVpnConnection>> targets;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto [b, e] = live.equal_range(description);
            for (auto it = b; it != e; ++it)
                if (auto c = it->second.lock()) targets.push_back(c);
        }
        // Targets are gathered under the lock and dispatched after it is released, each publish on
        // the main queue.
        for (auto &c : targets) zvMainQueue().async([c, s, reason] { c->publishStatus(s, reason); });
    }
};

void ZvVpnConnection::publishStatus(ZvVpnStatus s, const std::string &reason) {
    // A repeated status returns here and keeps its earlier reason; disconnected followed by
    // disconnected with a new reason leaves the first reason.
    if (status_.load() == s) return;
    {
        // Before the status: an observer that sees the new status sees its reason.
        std::lock_guard<std::mutex> lock(reason_mu_);
        reason_ = reason;
    }
    // Only the call that actually changes the stored status posts the notification.
    if (status_.exchange(s) == s) return;
    ZvNotificationCenter::defaultCenter().post(kZvVpnStatusDidChange, this);
}

std::string ZvVpnConnection::endReason() const {
    std::lock_guard<std::mutex> lock(reason_mu_);
    return reason_;
}

// Uses the same code as kZvTunnelHostGone, the code a client gives when the daemon cannot be
// reached.
static ZvTunnelError noHost() { return {-1, kZvTunnelErrorDomain, "no tunnel host"}; }

std::optional<ZvTunnelError> ZvVpnConnection::startVPNTunnel(const ZvTunnelOptions &options) {
    auto host = zvTunnelHost();
    if (!host) return noHost();
    return host->start(description_, options);
}

void ZvVpnConnection::stopVPNTunnel() {
    if (auto host = zvTunnelHost()) host->stop(description_);
}

std::optional<ZvTunnelError> ZvVpnConnection::sendProviderMessage(const std::string &bytes,
                                                                  ReplyOutcome handler) {
    auto host = zvTunnelHost();
    if (!host) return noHost();
    return host->sendMessage(description_, bytes, std::move(handler));
}

std::optional<ZvTunnelError> ZvVpnConnection::sendProviderMessage(const std::string &bytes,
                                                                  ReplyHandler handler) {
    // The error is dropped; with an empty handler the reply is discarded, but a callback is still
    // passed on.
    return sendProviderMessage(bytes, ReplyOutcome([handler](std::optional<std::string> reply,
                                                             std::optional<ZvTunnelError>) {
                                   if (handler) handler(std::move(reply));
                               }));
}

std::shared_ptr<void> ZvVpnConnection::associatedObject(const void *key) const {
    std::lock_guard<std::mutex> lock(assoc_mu_);
    auto it = assoc_.find(key);
    return it == assoc_.end() ? nullptr : it->second;
}

void ZvVpnConnection::setAssociatedObject(const void *key, std::shared_ptr<void> value) {
    std::lock_guard<std::mutex> lock(assoc_mu_);
    assoc_[key] = std::move(value);
}

std::string ZvTunnelProviderProtocol::debugDescription() const {
    return "{serverAddress = " + serverAddress +
           ", providerBundleIdentifier = " + providerBundleIdentifier.value_or("(null)") + "}";
}

namespace {
// ZvVpnConnection's constructor is protected, so make_shared needs this derived type.
struct PlainConnection : ZvVpnConnection {};
}  // namespace

std::shared_ptr<ZvTunnelProviderManager> ZvTunnelProviderManager::create() {
    std::shared_ptr<ZvTunnelProviderManager> m(new ZvTunnelProviderManager());
    m->connection_ = std::make_shared<PlainConnection>();
    return m;
}

// The connection follows the saved description from now on.
void ZvTunnelProviderManager::bindConnection() {
    std::string d = localizedDescription.value_or("");
    // The same non-empty description keeps the current connection and its observers; an empty one
    // always gets a new connection.
    if (connection_->description_ == d && !d.empty()) return;
    connection_ = std::make_shared<PlainConnection>();
    connection_->description_ = d;
    // Seeds the status with a blocking host query before registering, so later events are compared
    // against it.
    if (auto host = zvTunnelHost()) connection_->status_ = host->status(d);
    ZvConnectionRegistry::shared().add(connection_);
}

void ZvTunnelProviderManager::loadAllFromPreferences(Loaded done) {
    auto host = zvTunnelHost();
    // Without a host, done runs at once on the caller's thread; otherwise it runs on the host's
    // callback thread.
    if (!host) return done({}, noHost());
    host->loadAll([done](std::vector<ZvTunnelConfiguration> configs, std::optional<ZvTunnelError> err) {
        std::vector<std::shared_ptr<ZvTunnelProviderManager>> out;
        if (!err)
            for (auto &c : configs) {
                auto m = create();
                auto p = std::make_shared<ZvTunnelProviderProtocol>();
                p->serverAddress = c.serverAddress;
                // An empty identifier becomes absent, the reverse of value_or("") in
                // saveToPreferences.
                if (!c.providerBundleIdentifier.empty()) p->providerBundleIdentifier = c.providerBundleIdentifier;
                m->protocolConfiguration = p;
                m->localizedDescription = c.description;
                m->enabled = c.enabled;
                m->bindConnection();
                out.push_back(m);
            }
        done(std::move(out), err);
    });
}

void ZvTunnelProviderManager::saveToPreferences(Done done) {
    auto host = zvTunnelHost();
    if (!host) return done(noHost());
    if (!localizedDescription || localizedDescription->empty() || !protocolConfiguration)
        return done(ZvTunnelError{1, kZvTunnelErrorDomain, "configuration invalid"});
    ZvTunnelConfiguration c{*localizedDescription, protocolConfiguration->serverAddress,
                            protocolConfiguration->providerBundleIdentifier.value_or(""), enabled};
    auto self = shared_from_this();
    host->save(c, [self, done](std::optional<ZvTunnelError> err) {
        // Rebinds only after the host accepted the save, so the connection follows the stored
        // description.
        if (!err) self->bindConnection();
        done(err);
    });
}

void ZvTunnelProviderManager::loadFromPreferences(Done done) {
    auto self = shared_from_this();
    loadAllFromPreferences([self, done](auto all, std::optional<ZvTunnelError> err) {
        if (err) return done(err);
        // A manager whose description was never set matches nothing, because loaded descriptions
        // are always set, even when empty; it gets the stale error.
        for (auto &m : all)
            if (m->localizedDescription == self->localizedDescription) {
                self->protocolConfiguration = m->protocolConfiguration;
                self->enabled = m->enabled;
                self->bindConnection();
                return done(std::nullopt);
            }
        done(ZvTunnelError{2, kZvTunnelErrorDomain, "configuration stale"});
    });
}

void ZvTunnelProviderManager::removeFromPreferences(Done done) {
    auto host = zvTunnelHost();
    if (!host) return done(noHost());
    // An unset description is sent as the empty string, and the bound connection is left as it is.
    host->remove(localizedDescription.value_or(""), std::move(done));
}

}  // namespace zvacc
