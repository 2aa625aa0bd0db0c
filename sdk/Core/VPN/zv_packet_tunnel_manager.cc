/*
 * Runs the accelerator inside the packet-tunnel extension. startTunnel reads the configuration
 * from the start options, stores it with the provider and the session name, applies an optional
 * setup message, and hands network settings built from the route lists to the provider. App
 * requests arrive through handleAppMessage, which decodes them and lets carryOut answer each one
 * with an encoded reply. accConfig_, ipList_, registerParam_, packetTunnel_, session_ and
 * launched_ are shared under mu_ and read through accessors that return snapshots, while
 * measurement starts, stops and status changes are queued in order on measureQueue_.
 * DelegateWrapper turns native callbacks into channel messages to the app, and each stop path goes
 * through stopCore, which reports the session summary only for a tunnel that came up.
 */
#include "sdk/Core/VPN/zv_packet_tunnel_manager.h"

#include <nlohmann/json.hpp>

#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/Utils/zv_logger.h"
#include "zvacc/zv_acc_client.h"
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

namespace {

const char *kVpnNotStart = "vpn not start";

// Quotes text as a JSON string literal, so keys and values in log lines show their escapes;
// invalid UTF-8 is replaced instead of thrown.
std::string quoted(const std::string &s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char *tf(bool b) { return b ? "true" : "false"; }

// Null routes are skipped and separators go only between printed ones, so a list of route, null,
// route prints two descriptions joined by ", ".
std::string routesText(const std::vector<std::shared_ptr<Ipv4Route>> &routes) {
    std::string s = "[";
    bool first = true;
    for (auto &r : routes) {
        if (!r) continue;
        s += (first ? "" : ", ") + r->description();
        first = false;
    }
    return s + "]";
}

// "nil" for no list at all versus "Optional([])" for an empty one, so the log tells an unset list
// from an empty one.
std::string optionalRoutesText(const ZvIpList *l, bool white) {
    if (!l) return "nil";
    return "Optional(" + routesText(white ? l->whiteList : l->blackList) + ")";
}

std::string tunnelErrorText(const ZvTunnelError &e) {
    return "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" + e.message + "\"";
}

ZvTunnelError toTunnelError(const ZvError &e) {
    return ZvTunnelError{e.code(), e.domain(), e.localizedDescription()};
}

std::string encodeReply(const ZvTunnel::VpnMsg &m) { return zv_msg_encode(m); }

std::string errorReply(int64_t code, const std::string &msg) {
    return encodeReply(ZvTunnel::error{code, msg});
}

void setLogLevel(LogLevel level) {
    ZvLogger::setLogLevel(static_cast<int64_t>(level));
    ZvAccNative::setLogLevel(static_cast<int64_t>(level));
}

void addEvents(const std::vector<ZvSummaryInfo::EventInfo> &events) {
    for (auto &e : events) ZvSummaryInfoManager::shared().addEventInfo(e);
}

}  // namespace

// An empty map prints "[:]"; otherwise each entry prints as a quoted key, a colon and its value,
// in the map's iteration order.
std::string zvStartOptionsDescription(const ZvStartOptions &options) {
    if (options.empty()) return "[:]";
    std::string s = "[";
    bool first = true;
    for (auto &[key, value] : options) {
        s += (first ? "" : ", ") + quoted(key) + ": ";
        // Data may be the configuration with its token: its length alone.
        if (value.kind == ZvStartOptionValue::Kind::data)
            s += std::to_string(value.bytes.size()) + " bytes";
        else
            s += quoted(value.bytes);
        first = false;
    }
    return s + "]";
}

// Every entry becomes data, so all values are logged by length only and the config key passes
// startTunnel's data check.
ZvStartOptions zvStartOptionsFromTunnel(const ZvTunnelOptions &options) {
    ZvStartOptions out;
    for (auto &[key, bytes] : options) out[key] = {ZvStartOptionValue::Kind::data, bytes};
    return out;
}

// Only cases with values worth printing get details; the empty cases fall through to the bare
// name. Event lists print as counts.
std::string zvAppMsgLogDescription(const ZvTunnel::AppMsg &m) {
    using namespace ZvTunnel;
    std::string name = zv_msg_case_name(m);
    if (auto *s = std::get_if<syncAccSettingToVPN>(&m)) {
        // The registration parameters by their completeness only: no data key, no device id.
        return name + "(env: " + std::to_string(static_cast<int64_t>(s->env)) +
               ", logLevel: " + std::to_string(static_cast<int64_t>(s->logLevel)) +
               ", ipList: {whiteList: " + routesText(s->ipList.whiteList) +
               ", blackList: " + routesText(s->ipList.blackList) +
               "}, registerParam: {needRegister: " + tf(s->registerParam.needRegister()) +
               ", connectTimeout: " + std::to_string(s->registerParam.connectTimeout) +
               "}, eventInfos: " + std::to_string(s->eventInfos.size()) + ")";
    }
    if (auto *a = std::get_if<addSummaryInfosToVPN>(&m))
        return name + "(eventInfos: " + std::to_string(a->eventInfos.size()) + ")";
    if (auto *st = std::get_if<startMeasure>(&m))
        return name + "(" + (st->measureConfig ? st->measureConfig->description() : "nil") + ")";
    if (auto *c = std::get_if<changeLogLevel>(&m))
        return name + "(logLevel: " + std::to_string(static_cast<int64_t>(c->logLevel)) + ")";
    if (auto *u = std::get_if<updateDirect>(&m))
        return name + "(direct: " + tf(u->direct) + ", isUDP: " + tf(u->isUDP) + ")";
    return name;
}

// --- DelegateWrapper ---

void ZvPacketTunnelManagerImpl::DelegateWrapper::setup(const std::string &groupId) {
    // The channel is stored even when invalid; the warning is the only sign, and later sends still
    // go to it.
    auto ch = std::make_shared<ZvAppGroupChannel>(groupId, kZvWormholeDirectory);
    if (!ch->valid()) ZVLOG_W("no channel for group " + quoted(groupId));
    std::lock_guard<std::mutex> lock(mu_);
    wormhole_ = std::move(ch);
}

// Returns a copy of the shared pointer taken under the lock, so a sender keeps the channel alive
// even if setup replaces it mid-send.
std::shared_ptr<ZvAppGroupChannel> ZvPacketTunnelManagerImpl::DelegateWrapper::channel() {
    std::lock_guard<std::mutex> lock(mu_);
    return wormhole_;
}

// Before setup has run there is no channel, and the message is dropped without notice.
void ZvPacketTunnelManagerImpl::DelegateWrapper::sendMeasureMessage(const ZvWormhole::MeasureMsg &m) {
    if (auto ch = channel()) ch->passMessage(kZvIpcMsgMeasure, zv_msg_encode(m));
}

void ZvPacketTunnelManagerImpl::DelegateWrapper::sendCoreMessage(const ZvWormhole::VpnCoreMsg &m) {
    if (auto ch = channel()) ch->passMessage(kZvIpcMsgVpn, zv_msg_encode(m));
}

void ZvPacketTunnelManagerImpl::DelegateWrapper::log(const std::string &line) {
    ZvLogger::logFinal(line, 0);
}

void ZvPacketTunnelManagerImpl::DelegateWrapper::onStartZvAcc(int64_t code) {
    sendMeasureMessage(ZvWormhole::onStartZvAcc{code});
}

void ZvPacketTunnelManagerImpl::DelegateWrapper::onStopZvAcc(int64_t code, const std::string &msg) {
    sendMeasureMessage(ZvWormhole::onStopZvAcc{code, msg});
}

void ZvPacketTunnelManagerImpl::DelegateWrapper::onAccException(int64_t errorCode,
                                                            const std::string &msg) {
    sendMeasureMessage(ZvWormhole::onAccException{errorCode, msg});
}

void ZvPacketTunnelManagerImpl::DelegateWrapper::onRttChanged(int64_t type, int64_t rtt) {
    sendMeasureMessage(ZvWormhole::onRttChanged{type, rtt});
}

// --- manager ---

std::shared_ptr<ZvPacketTunnelManagerImpl> ZvPacketTunnelManagerImpl::create(
    std::shared_ptr<ZvQueue> measureQueue) {
    // The default queue is serial, which the rule in carryOut that a stop never overtakes a start
    // relies on.
    if (!measureQueue) measureQueue = std::make_shared<ZvSerialQueue>("com.kestrune.zvacc.vpn.measure");
    std::shared_ptr<ZvPacketTunnelManagerImpl> m(new ZvPacketTunnelManagerImpl(std::move(measureQueue)));
    ZvAccClient::shared()->setAccType(AccType::vpn);
    return m;
}

// measureTracker_ reads measureQueue_, which must already hold the moved queue when this
// initializer runs. registerParam_ starts as a default so callers of registerParam() can
// dereference it before any sync arrives.
ZvPacketTunnelManagerImpl::ZvPacketTunnelManagerImpl(std::shared_ptr<ZvQueue> measureQueue)
    : delegateWrapper_(std::make_shared<DelegateWrapper>()),
      measureQueue_(std::move(measureQueue)),
      measureTracker_(ZvMeasureTracker::create(measureQueue_)),
      registerParam_(std::make_shared<const ZvRegisterParam>()) {}

// Ends any measurement still running when the manager goes away.
ZvPacketTunnelManagerImpl::~ZvPacketTunnelManagerImpl() { measureTracker_->stopMeasure(); }

std::shared_ptr<ZvPacketTunnelManager> ZvPacketTunnelManager::create() {
    return ZvPacketTunnelManagerImpl::create();
}

ZvPacketTunnelManager::~ZvPacketTunnelManager() = default;

std::shared_ptr<const AccConfig> ZvPacketTunnelManagerImpl::accConfig() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accConfig_;
}

std::shared_ptr<const ZvIpList> ZvPacketTunnelManagerImpl::ipList() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ipList_;
}

std::shared_ptr<const ZvRegisterParam> ZvPacketTunnelManagerImpl::registerParam() const {
    std::lock_guard<std::mutex> lock(mu_);
    return registerParam_;
}

// Created lazily on first use, under the lock, so two concurrent first calls share one instance.
std::shared_ptr<ZvAccRegister> ZvPacketTunnelManagerImpl::accRegister() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!accRegister_) accRegister_ = std::make_shared<ZvAccRegister>();
    return accRegister_;
}

std::string ZvPacketTunnelManagerImpl::getSdkVersion() const { return kZvSdkVersion; }

void ZvPacketTunnelManagerImpl::setupLogDelegate(const std::shared_ptr<ZvLoggerDelegate> &delegate) {
    ZvLogger::setDelegate(delegate);
}

void ZvPacketTunnelManagerImpl::registerMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb) {
    ZvCallbackManager::measure().registerMeasureCallback(cb);
}

void ZvPacketTunnelManagerImpl::unRegisterMeasureCallback(
    const std::shared_ptr<ZvMeasureCallback> &cb) {
    ZvCallbackManager::measure().unRegisterMeasureCallback(cb);
}

void ZvPacketTunnelManagerImpl::startTunnel(ZvPacketTunnelProvider *packetTunnel,
                                        const ZvTunnelOptions &options,
                                        StartCompletion completion) {
    startTunnel(packetTunnel, std::optional<ZvStartOptions>(zvStartOptionsFromTunnel(options)),
                std::move(completion));
}

void ZvPacketTunnelManagerImpl::startTunnel(ZvPacketTunnelProvider *packetTunnel,
                                        const std::optional<ZvStartOptions> &options,
                                        StartCompletion completion) {
    ZVLOG_I(std::string("startTunnel(") + kZvSdkVersion + ")");
    std::shared_ptr<AccConfig> config;
    // The configuration must come as data under the config key and parse; any other shape leaves
    // config null and fails the start with code -2, with the options logged by length.
    if (options && !options->empty()) {
        auto it = options->find(kZvTunnelConfigKey);
        if (it != options->end() && it->second.kind == ZvStartOptionValue::Kind::data) {
            auto r = AccConfig::fromJson(it->second.bytes);
            if (r) config = *r.value;
        }
    }
    if (!config) {
        std::string msg = std::string("zv_acc: please check params: ") +
                          zvStartOptionsDescription(options.value_or(ZvStartOptions{}));
        ZVLOG_E(msg);
        if (completion) completion(toTunnelError(ZvError::sdk(msg, -2)));
        return;
    }
    ZVLOG_D(config->description());
    ZvAccNative::setLogDelegate(delegateWrapper_);
    std::optional<std::string> session;
    // options is present here, since config could only come from it. A session name is kept only
    // when it is 1 to kZvTunnelSessionMax bytes long; an empty or longer one is dropped, not
    // truncated.
    if (auto it = options->find(kZvTunnelSessionKey); it != options->end() && !it->second.bytes.empty() &&
                                                       it->second.bytes.size() <= kZvTunnelSessionMax)
        session = it->second.bytes;
    {
        // Config, provider and session are set together, so a reader never sees one of them from
        // this start without the others.
        std::lock_guard<std::mutex> lock(mu_);
        accConfig_ = config;
        packetTunnel_ = packetTunnel;
        session_ = session;
    }
    // setup replaces the channel, so messages sent from here on go to this configuration's group.
    delegateWrapper_->setup(config->groupId);

    // A cold start carries the app's sync: its lists shape these settings.
    if (auto it = options->find(kZvTunnelSyncKey); it != options->end()) {
        // An unreadable sync, or one holding another case, still lets the tunnel start, with
        // whatever lists and parameters were already held.
        std::optional<ZvTunnel::syncAccSettingToVPN> sync;
        if (it->second.kind == ZvStartOptionValue::Kind::data) {
            auto r = zv_app_msg_decode(it->second.bytes);
            if (r && std::holds_alternative<ZvTunnel::syncAccSettingToVPN>(*r.value))
                sync = std::get<ZvTunnel::syncAccSettingToVPN>(*r.value);
        }
        if (sync) applySync(*sync);
        else ZVLOG_W("sync in the start options unreadable, starting without it");
    }

    // Read after applySync so the settings use the synced route lists; with no sync ever applied,
    // lists is null and all traffic is routed.
    auto lists = ipList();
    auto settings = getNetworkSettings(*config, lists.get());
    // The null-provider check comes after all state is stored, so a start without a provider still
    // records config, session and any sync.
    if (!packetTunnel) {
        if (completion) completion(ZvTunnelError{-1, kZvTunnelErrorDomain, "no provider"});
        return;
    }
    // The callback holds both weakly: if the manager or the wrapper is gone by then, its part is
    // skipped, but the completion still runs.
    std::weak_ptr<DelegateWrapper> wrapper = delegateWrapper_;
    std::weak_ptr<ZvPacketTunnelManagerImpl> weak = shared_from_this();
    packetTunnel->setTunnelNetworkSettings(
        settings, [wrapper, weak, completion](std::optional<ZvTunnelError> error) {
            if (error) {
                ZVLOG_E("tunnel network setting error: " + tunnelErrorText(*error));
                // The start's completion reaches only the tunnel host: the app
                // hears the reason here, before the failed start ends the tunnel.
                if (auto w = wrapper.lock())
                    w->sendCoreMessage(ZvWormhole::error{error->code, error->domain, error->message});
                if (completion) completion(error);
                return;
            }
            ZVLOG_D("tunnel network setting success");
            if (auto self = weak.lock()) {
                std::lock_guard<std::mutex> lock(self->mu_);
                // launched_ marks that a session exists to report; stopCore reads and clears it.
                self->launched_ = true;
            }
            // The session summary counts from here: the tunnel carries traffic.
            ZvSummaryInfoManager::shared().recordTunnelLaunched();
            if (completion) completion(std::nullopt);
            if (auto w = wrapper.lock()) w->sendCoreMessage(ZvWormhole::vpnIsActivated{});
        });
}

ZvTunnelNetworkSettings ZvPacketTunnelManagerImpl::getNetworkSettings(const AccConfig &config,
                                                                  const ZvIpList *ipList) {
    ZVLOG_D("blackList: " + optionalRoutesText(ipList, false) +
            ", whiteList: " + optionalRoutesText(ipList, true));
    ZvTunnelNetworkSettings s;
    // Fixed loopback remote address and a /30 local address; only the routes and DNS depend on the
    // configuration and lists.
    s.tunnelRemoteAddress = "127.0.0.1";
    s.mtu = kMtu;
    s.addresses = {"10.0.0.1"};
    s.subnetMasks = {"255.255.255.252"};
    // Taken as given: the tunnel host refuses what it cannot apply.
    if (ipList)
        for (auto &r : ipList->whiteList)
            if (r) s.includedRoutes.push_back({r->ip(), r->mask()});
    // With no usable whitelist route, the default route is used: all traffic enters the tunnel,
    // minus the blacklist.
    if (s.includedRoutes.empty()) s.includedRoutes.push_back(ZvIPv4Route::defaultRoute());
    if (ipList)
        for (auto &r : ipList->blackList)
            if (r) s.excludedRoutes.push_back({r->ip(), r->mask()});
    s.dnsServers = {config.dnsServerIp.empty() ? std::string(kZvFallbackDnsServer)
                                               : config.dnsServerIp};
    return s;
}

void ZvPacketTunnelManagerImpl::handleAppMessage(const std::string &bytes,
                                             ReplyCompletion completion) {
    auto r = zv_app_msg_decode(bytes);
    // A decode failure is still answered: the reply is an encoded error carrying the decoder's
    // code and text, so the app gets a VpnMsg either way.
    if (!r) {
        ZVLOG_E(r.error->description());
        if (completion) completion(errorReply(r.error->code(), r.error->localizedDescription()));
        return;
    }
    ZvLogger::systemLog("messageType:" + zvAppMsgLogDescription(*r.value));
    carryOut(*r.value, std::move(completion));
}

// The log level is applied first. Lists and parameters are swapped for new immutable snapshots, so
// holders of the old ones are unaffected, and events are passed one by one to the summary manager.
void ZvPacketTunnelManagerImpl::applySync(const ZvTunnel::syncAccSettingToVPN &m) {
    setLogLevel(m.logLevel);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ipList_ = std::make_shared<const ZvIpList>(m.ipList);
        registerParam_ = std::make_shared<const ZvRegisterParam>(m.registerParam);
    }
    addEvents(m.eventInfos);
}

void ZvPacketTunnelManagerImpl::carryOut(const ZvTunnel::AppMsg &msg, ReplyCompletion completion) {
    using namespace ZvTunnel;
    // Each branch replies at most once through this wrapper, which tolerates an empty completion;
    // startMeasure and stopMeasure reply later, from the measure queue.
    auto reply = [completion](const std::string &b) {
        if (completion) completion(b);
    };
    const std::string success = encodeReply(ZvTunnel::success{});
    if (auto *s = std::get_if<syncAccSettingToVPN>(&msg)) {
        applySync(*s);
        reply(success);
    } else if (auto *a = std::get_if<addSummaryInfosToVPN>(&msg)) {
        addEvents(a->eventInfos);
        reply(success);
    } else if (auto *st = std::get_if<startMeasure>(&msg)) {
        if (!accConfig()) return reply(errorReply(-1, kVpnNotStart));
        std::weak_ptr<ZvPacketTunnelManagerImpl> weak = shared_from_this();
        // The work runs on the serial queue; if the manager is gone by then, the app gets no
        // reply.
        measureQueue_->async([weak, cfg = st->measureConfig, reply] {
            if (auto self = weak.lock()) self->startMeasureWork(cfg, reply);
        });
    } else if (std::holds_alternative<stopMeasure>(msg)) {
        // Behind any start still queued: a stop never overtakes a start. The
        // tracker owns its queue, so the queued block holds it weakly.
        std::weak_ptr<ZvMeasureTracker> tracker = measureTracker_;
        measureQueue_->async([tracker, reply, success] {
            if (auto t = tracker.lock()) t->stopMeasure();
            reply(success);
        });
    } else if (auto *c = std::get_if<changeLogLevel>(&msg)) {
        setLogLevel(c->logLevel);
        reply(success);
    } else if (auto *u = std::get_if<ZvTunnel::updateDirect>(&msg)) {
        if (!accConfig()) return reply(errorReply(-1, kVpnNotStart));
        updateDirect(u->direct, u->isUDP);
        reply(success);
    } else if (std::holds_alternative<resumingFromVPN>(msg)) {
        auto c = accConfig();
        if (!c) return reply(errorReply(-1, kVpnNotStart));
        // The reply carries a copy of the current configuration, including any direct flags
        // changed by updateDirect.
        reply(encodeReply(resumedFromVPN{std::make_shared<AccConfig>(*c)}));
    }
}

void ZvPacketTunnelManagerImpl::startMeasureWork(std::shared_ptr<ZvMeasureConfig> measureConfig,
                                             std::function<void(const std::string &)> reply) {
    // Registers the wrapper so that measurement callbacks are forwarded to the app as MeasureMsg.
    ZvCallbackManager::measure().registerMeasureCallback(delegateWrapper_);
    auto param = registerParam();
    std::optional<ZvError> error;
    if (!measureConfig) {
        error = ZvError::sdk("ZvMeasureConfig is missing", -2);
    } else if (param->needRegister()) {
        // Registration runs only when the parameters call for it, and a failure ends the start
        // with the register error.
        auto r = accRegister()->register_(*param, measureConfig->mode, true);
        if (!r) error = r.error;
    }
    if (!error) {
        // A start that fails without setting error gets code 4, "measurement did not start", so
        // the reply still carries a reason.
        if (measureTracker_->startMeasure(measureConfig, shared_from_this(), *param, &error))
            return reply(encodeReply(ZvTunnel::success{}));
        if (!error) error = ZvError::sdk("measurement did not start", 4);
    }
    reply(errorReply(error->code(), error->localizedDescription()));
}

void ZvPacketTunnelManagerImpl::updateDirect(bool direct, bool isUDP) {
    std::shared_ptr<const AccConfig> old = accConfig();
    if (!old) return;
    // The session boundary moves only for keepAlive tunnels and only when UDP's direct flag
    // actually changes. Example: with keepAlive and udpDirect false, {direct:true, isUDP:true}
    // reports the summary, queues the launched status and sets udpDirect; TCP changes and repeats
    // update the config alone.
    if (old->keepAlive && isUDP && old->udpDirect != direct) {
        // UDP going direct ends the accelerated session (its summary goes
        // out); coming back starts the next one.
        if (direct)
            reportSummaryInfo(std::nullopt);
        else
            ZvSummaryInfoManager::shared().recordTunnelLaunched();
        // On the tracker's queue, where its other events run.
        AccStatus status = direct ? AccStatus::launched : AccStatus::started;
        std::weak_ptr<ZvMeasureTracker> tracker = measureTracker_;
        measureQueue_->async([tracker, status] {
            if (auto t = tracker.lock()) t->handleStatusChange(status);
        });
    }
    // A changed copy: a reader holding the old snapshot never sees it change.
    auto changed = std::make_shared<AccConfig>(*old);
    (isUDP ? changed->udpDirect : changed->tcpDirect) = direct;
    std::lock_guard<std::mutex> lock(mu_);
    accConfig_ = std::move(changed);
}

void ZvPacketTunnelManagerImpl::reportSummaryInfo(const std::optional<ZvError> &error) {
    auto config = accConfig();
    if (!config) return;
    auto param = registerParam();
    auto text = ZvSummaryInfoManager::shared().reportSummaryInfo(AccType::vpn, config->accMode,
                                                                param->deviceId, false, error);
    std::optional<std::string> session;
    {
        std::lock_guard<std::mutex> lock(mu_);
        session = session_;
    }
    // The app hears of a summary only when one was produced; the session name read under the lock
    // goes along unchanged.
    if (text) delegateWrapper_->sendCoreMessage(ZvWormhole::onSummaryInfoUpdate{*text, session});
}

void ZvPacketTunnelManagerImpl::stopTunnel() {
    ZVLOG_I("stopTunnel");
    stopCore(std::nullopt);
}

void ZvPacketTunnelManagerImpl::stopCore(const std::optional<ZvError> &error) {
    ZVLOG_I("error: " + (error ? "Optional(" + error->description() + ")" : std::string("nil")));
    // The error goes to the app first, ahead of the summary and the measurement stop.
    if (error)
        delegateWrapper_->sendCoreMessage(
            ZvWormhole::error{error->code(), error->domain(), error->localizedDescription()});
    // Without a tunnel that came up there is no session to report: the app
    // reports a start that ended before.
    auto config = accConfig();
    bool launched;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // exchange reads and clears the flag in one step under the lock, so repeated stops report
        // the session at most once.
        launched = std::exchange(launched_, false);
    }
    // While UDP is direct under keepAlive, updateDirect has already reported the session, so it is
    // not reported again here.
    if (config && launched && !(config->keepAlive && config->udpDirect)) reportSummaryInfo(error);
    measureTracker_->stopMeasure();
    if (auto plugin = AccPluginManager::shared().getLogPlugin()) {
        // Lines reach the plug-in on the log queue: the ones written so far,
        // this stop's own among them, go in before the flush.
        ZvLogger::flush();
        plugin->flushLogCacheToFile();
    }
}

void ZvPacketTunnelManagerImpl::stopVpnBySelf(const ZvError &error) {
    ZVLOG_E("stopVpn error:" + error.description());
    stopCore(error);
    // Behind the measurement events already raised, the escape's own
    // exception among them: the app hears them before the tunnel ends,
    // and with it, possibly, this process.
    std::weak_ptr<ZvPacketTunnelManagerImpl> weak = shared_from_this();
    ZvCallbackManager::runback([weak, e = toTunnelError(error)] {
        auto self = weak.lock();
        if (!self) return;
        // The provider pointer is read under the lock when the block runs; a start without a
        // provider leaves it null, and then nothing is cancelled.
        ZvPacketTunnelProvider *provider;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            provider = self->packetTunnel_;
        }
        if (provider) provider->cancelTunnelWithError(e);
    });
}

// Accelerating means a tunnel has been started and is not in keepAlive UDP-direct mode, the same
// condition stopCore uses to decide whether to report.
bool ZvPacketTunnelManagerImpl::accStatus() {
    auto config = accConfig();
    return config && !(config->keepAlive && config->udpDirect);
}

// An escape ends the tunnel as a self-stop whose error carries the given code and message.
void ZvPacketTunnelManagerImpl::accEscape(int64_t code, const std::string &msg) {
    stopVpnBySelf(ZvError::sdk(msg, code));
}

}  // namespace zvacc
