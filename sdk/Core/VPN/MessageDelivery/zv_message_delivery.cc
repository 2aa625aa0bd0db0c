#include "sdk/Core/VPN/MessageDelivery/zv_message_delivery.h"

#include "platform/zv_app_group_channel.h"
#include "platform/zv_queue.h"
#include "platform/zv_tunnel_manager.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Utils/zv_logger.h"

namespace zvacc {

namespace {

std::mutex g_delivery_mu;
// Never destroyed: work still queued when the process exits may use it.
std::weak_ptr<ZvMessageDelivery> &g_delivery = *new std::weak_ptr<ZvMessageDelivery>();

ZvTunnel::VpnMsg notLaunched() { return ZvTunnel::error{-1, "vpn not luanch"}; }

// A reference to the channel. The last one joins the channel's thread, so a
// reference let go on that thread (the delivery freed from inside one of the
// channel's callbacks, or the channel replaced or stopped from there) goes on
// the global queue instead. Whether it is the last is never asked: another
// thread may let go of its reference at any moment.
struct ChannelRef {
    std::shared_ptr<ZvAppGroupChannel> channel;
    ChannelRef() = default;
    explicit ChannelRef(std::shared_ptr<ZvAppGroupChannel> c) : channel(std::move(c)) {}
    ChannelRef(const ChannelRef &) = delete;
    ChannelRef &operator=(const ChannelRef &) = delete;
    ~ChannelRef() {
        if (channel && channel->onOwnThread()) zvGlobalQueue().async([c = std::move(channel)] {});
    }
};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ZvMessageDelivery::ZvMessageDelivery() = default;

ZvMessageDelivery::~ZvMessageDelivery() {
    // The channel's listeners hold this delivery weakly; stopping them here
    // keeps a late message from finding it half gone.
    ChannelRef channel(std::move(wormhole_));
    if (channel.channel) {
        channel.channel->stopListening(kZvIpcMsgVpn);
        channel.channel->stopListening(kZvIpcMsgMeasure);
    }
}

std::shared_ptr<ZvMessageDelivery> ZvMessageDelivery::delivery() {
    std::lock_guard<std::mutex> lock(g_delivery_mu);
    return g_delivery.lock();
}

void ZvMessageDelivery::setDelivery(const std::shared_ptr<ZvMessageDelivery> &d) {
    std::lock_guard<std::mutex> lock(g_delivery_mu);
    g_delivery = d;
}

void ZvMessageDelivery::setVpnService(std::weak_ptr<ZvVpnDeliveryOwner> service) {
    std::lock_guard<std::mutex> lock(mu_);
    vpnService_ = std::move(service);
}

std::shared_ptr<ZvVpnDeliveryOwner> ZvMessageDelivery::vpnService() const {
    std::lock_guard<std::mutex> lock(mu_);
    return vpnService_.lock();
}

void ZvMessageDelivery::listeningMessages(const std::string &groupId) {
    ChannelRef old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Still listening to this group: every message passed since it began
        // is delivered, a session summary on its way among them.
        if (wormhole_ && listening_ && groupId_ == groupId) return;
        old.channel = wormhole_;
    }
    if (old.channel) {
        bool wasListening;
        {
            std::lock_guard<std::mutex> lock(mu_);
            wasListening = listening_;
        }
        // Another group: what the old channel holds goes out before it is
        // left. After a stop of the listeners it is not wanted.
        if (wasListening) old.channel->drain();
        old.channel->stopListening(kZvIpcMsgVpn);
        old.channel->stopListening(kZvIpcMsgMeasure);
        old.channel->clearAllMessageContents();
    }
    auto channel = std::make_shared<ZvAppGroupChannel>(groupId, kZvWormholeDirectory);
    std::weak_ptr<ZvMessageDelivery> weak = weak_from_this();
    channel->listen(kZvIpcMsgVpn, [weak](const std::string &bytes) {
        if (auto d = weak.lock()) d->onCoreMessage(bytes);
    });
    channel->listen(kZvIpcMsgMeasure, [weak](const std::string &bytes) {
        if (auto d = weak.lock()) d->onMeasureMessage(bytes);
    });
    ChannelRef replaced;
    std::lock_guard<std::mutex> lock(mu_);
    replaced.channel = std::exchange(wormhole_, std::move(channel));
    groupId_ = groupId;
    listening_ = true;
    // `old` and `replaced` go when this returns (after the lock).
}

void ZvMessageDelivery::stopListeningMessages() {
    ChannelRef ref;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ref.channel = wormhole_;
        listening_ = false;
    }
    if (!ref.channel) return;
    ref.channel->stopListening(kZvIpcMsgVpn);
    ref.channel->stopListening(kZvIpcMsgMeasure);
}

void ZvMessageDelivery::drainMessages() {
    ChannelRef ref;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ref.channel = wormhole_;
    }
    if (ref.channel) ref.channel->drain();
}

ZvTunnel::VpnMsg ZvMessageDelivery::replyFrom(const std::optional<std::string> &bytes,
                                              const std::optional<ZvTunnelError> &error) {
    // An error from the platform is a failed request, never a reply without
    // data, which a measurement start would take as started.
    if (error) return ZvTunnel::error{error->code, error->message};
    if (!bytes) return ZvTunnel::empty{};
    auto r = zv_vpn_msg_decode(*bytes);
    if (!r) return ZvTunnel::error{-1, r.error->localizedDescription()};
    return *r.value;
}

std::string ZvMessageDelivery::describe(const ZvTunnel::VpnMsg &reply) {
    if (auto *e = std::get_if<ZvTunnel::error>(&reply))
        return "error(code: " + std::to_string(e->code) + ", msg: " + e->msg + ")";
    if (auto *r = std::get_if<ZvTunnel::resumedFromVPN>(&reply))
        return std::string("resumedFromVPN(config: ") +
               (r->config ? r->config->description() : "nil") + ")";
    return zv_msg_case_name(reply);
}

void ZvMessageDelivery::sendToVpn(const ZvTunnel::AppMsg &msg, Reply completion) {
    auto answer = [&completion](const ZvTunnel::VpnMsg &m) {
        if (completion) completion(m);
    };
    auto service = vpnService();
    auto connection = service ? service->tunnelConnection() : nullptr;
    if (!connection) return answer(notLaunched());
    std::string bytes = zv_msg_encode(msg);
    // Writing never fails, but a configuration with a value that has no JSON
    // form is written as null: the extension could not read it either.
    if (auto check = zv_app_msg_decode(bytes); !check)
        return answer(ZvTunnel::error{-1, check.error->localizedDescription()});
    auto failed = connection->sendProviderMessage(
        bytes, ZvVpnConnection::ReplyOutcome(
                   [completion](std::optional<std::string> reply, std::optional<ZvTunnelError> error) {
                       if (completion) completion(replyFrom(reply, error));
                   }));
    if (failed) answer(ZvTunnel::error{failed->code, failed->message});
}

void ZvMessageDelivery::resumingFromVPN(std::function<void(std::shared_ptr<AccConfig>)> completion) {
    sendToVpn(ZvTunnel::resumingFromVPN{}, [completion](const ZvTunnel::VpnMsg &reply) {
        if (auto *r = std::get_if<ZvTunnel::resumedFromVPN>(&reply)) {
            if (completion) completion(r->config);
            return;
        }
        if (completion) completion(nullptr);
        ZVLOG_D(std::string("resumingFromVPN failure: vpn not luanched"));
    });
}

void ZvMessageDelivery::updateDirect(bool direct, bool isUDP, std::function<void(bool)> completion) {
    sendToVpn(ZvTunnel::updateDirect{direct, isUDP}, [completion](const ZvTunnel::VpnMsg &reply) {
        if (completion) completion(std::holds_alternative<ZvTunnel::success>(reply));
    });
}

void ZvMessageDelivery::changeLogLevelToVPN(LogLevel level) {
    auto d = delivery();
    if (!d) {
        ZVLOG_D("changeLogLevelToVPN: " + describe(notLaunched()));
        return;
    }
    d->sendToVpn(ZvTunnel::changeLogLevel{level}, [](const ZvTunnel::VpnMsg &reply) {
        ZVLOG_D("changeLogLevelToVPN: " + describe(reply));
    });
}

void ZvMessageDelivery::addActionForAfterLaunched(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mu_);
    actionsForAfterLaunched_.push_back(std::move(action));
}

void ZvMessageDelivery::onCoreMessage(const std::string &bytes) {
    auto decoded = zv_vpn_core_msg_decode(bytes);
    if (!decoded) return;  // not for us; dropped without a word
    std::visit(Overloaded{
                   [](const ZvWormhole::reportDataCommon &m) {
                       ZvCallbackManager::acc().notifyAccDataUpdate(m.accInfo);
                   },
                   [this](const ZvWormhole::status &m) {
                       if (auto s = vpnService()) s->coreStatusChanged(m.status, m.msg);
                   },
                   [this](const ZvWormhole::onSummaryInfoUpdate &m) {
                       if (m.session) {
                           auto s = vpnService();
                           if (s && s->sessionAnswered(*m.session)) {
                               ZVLOG_I("summary of session " + *m.session + " dropped: its start was stopped");
                               return;
                           }
                       }
                       ZvCallbackManager::acc().notifySummaryInfoUpdate(m.summaryInfo);
                   },
                   [this](const ZvWormhole::error &m) {
                       if (auto s = vpnService())
                           s->handleVPNProcess(ZvError(m.domain, m.code, m.msg, std::nullopt));
                   },
                   [this](const ZvWormhole::vpnIsActivated &) {
                       std::vector<std::function<void()>> actions;
                       {
                           std::lock_guard<std::mutex> lock(mu_);
                           actions.swap(actionsForAfterLaunched_);
                       }
                       for (auto &a : actions) zvGlobalQueue().async(a);
                   },
               },
               *decoded.value);
}

void ZvMessageDelivery::onMeasureMessage(const std::string &bytes) {
    auto decoded = zv_measure_msg_decode(bytes);
    if (!decoded) return;
    auto &measure = ZvCallbackManager::measure();
    std::visit(Overloaded{
                   [&](const ZvWormhole::onStartZvAcc &m) { measure.notifyStartZvAcc(m.code); },
                   [&](const ZvWormhole::onStopZvAcc &m) { measure.notifyStopZvAcc(m.code, m.msg); },
                   [&](const ZvWormhole::onAccException &m) {
                       measure.notifyAccException(m.errorCode, m.msg);
                   },
                   [&](const ZvWormhole::onRttChanged &m) { measure.notifyRttUpdate(m.type, m.rtt); },
                   [](const ZvWormhole::onRegisterCompletion &) {},
               },
               *decoded.value);
}

}  // namespace zvacc
