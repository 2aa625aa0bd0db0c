// ZvAccClient: the start with its conditions and launch checks, the network
// conditions and changes, the direct-mode switches and the forwarding of the
// host's setup calls.
#include <chrono>
#include <mutex>

#include "platform/zv_radio_tech.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Measure/zv_measure_manager.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"

namespace zvacc {

namespace {

// The bridge's receiver of engine lines: into the logger without prefix.
class NativeLogReciever : public ZvNativeLogDelegate {
  public:
    void log(const std::string &line) override {
        // Engine lines are dropped while the logger's level is below zero.
        if (ZvLogger::sLogLevel() < 0) return;
        ZvLogger::logFinal(line, 0);
    }
};

// The client as a network listener of one session; holds it weakly (the
// monitor holds listeners strongly).
class ClientNetworkListener : public ZvNetworkCallback {
  public:
    explicit ClientNetworkListener(std::weak_ptr<ZvAccClient> c) : client_(std::move(c)) {}
    void onNetworkChanged(int64_t state, const std::vector<ZvInterfaceInfo> &interfaces) override {
        // Passes itself as `from`, which onNetworkChanged compares with the current listener; once
        // the client is gone the report is dropped.
        if (auto c = client_.lock()) c->impl().onNetworkChanged(this, state, interfaces);
    }

  private:
    std::weak_ptr<ZvAccClient> client_;
};

// A host-supplied executor as a queue.
class ExecutorQueue : public ZvQueue {
  public:
    explicit ExecutorQueue(std::function<void(std::function<void()>)> exec)
        : exec_(std::move(exec)) {}
    // Every async call is handed straight to the host's executor, which decides the thread.
    void async(std::function<void()> fn) override { exec_(std::move(fn)); }
    // sync runs the function on the caller's thread, without going through the executor.
    void sync(std::function<void()> fn) override { fn(); }
    // The delay is ignored: the item goes to the executor at once.
    void asyncAfter(std::chrono::milliseconds, std::shared_ptr<ZvWorkItem> item) override {
        exec_([item] { item->perform(); });
    }
    // The queue cannot tell whether the caller runs on the executor's thread, so it always answers
    // false.
    bool isCurrent() const override { return false; }
    const std::string &label() const override { return label_; }

  private:
    std::function<void(std::function<void()>)> exec_;
    std::string label_ = "host";
};

// Guards the creation and reading of g_shared.
std::mutex g_shared_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvAccClient> &g_shared = *new std::shared_ptr<ZvAccClient>();

// Wall-clock seconds with fractions. start() uses this value as the stamp that tells one start
// apart from a later one.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string join(const std::vector<ZvInterfaceInfo> &list) {
    std::string s = "[";
    // Joins the descriptions in brackets with commas; for example, two interfaces give "[a, b]".
    for (size_t i = 0; i < list.size(); i++) s += (i ? ", " : "") + list[i].description();
    return s + "]";
}

}  // namespace

ZvAccClient::ZvAccClient() : impl_(std::make_unique<Impl>()) {}
ZvAccClient::~ZvAccClient() = default;

std::shared_ptr<ZvAccClient> ZvAccClient::Impl::createWithQueues(std::shared_ptr<ZvQueue> work,
                                                                 std::shared_ptr<ZvQueue> status) {
    // The impl's self is only a weak reference, so the client does not keep itself alive;
    // startWork and the listeners lock it when they need it.
    auto c = std::shared_ptr<ZvAccClient>(new ZvAccClient());
    c->impl_->self = c;
    c->impl_->workQueue = std::move(work);
    c->impl_->statusQueue = std::move(status);
    // A listener exists from creation on; listenForSession replaces it for each session.
    c->impl_->listener = std::make_shared<ClientNetworkListener>(c);
    // Every client made here installs a new log delegate in the engine bridge.
    ZvAccNative::setLogDelegate(std::make_shared<NativeLogReciever>());
    return c;
}

std::shared_ptr<ZvAccClient> ZvAccClient::create() {
    return Impl::createWithQueues(
        std::make_shared<ZvSerialQueue>("com.kestrune.zvacc.workqueue"),
        std::make_shared<ZvSerialQueue>("com.kestrune.zvacc.status.queue"));
}

std::shared_ptr<ZvAccClient> ZvAccClient::shared() {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    // Made on the first call under the mutex; every later call returns the same client.
    if (!g_shared) g_shared = create();
    return g_shared;
}

// Unlike shared(), this never creates the client, so it is empty before the first shared().
std::shared_ptr<ZvAccClient> ZvAccClient::Impl::sharedIfMade() {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    return g_shared;
}

std::shared_ptr<ZvServiceProtocol> ZvAccClient::Impl::service() const {
    std::lock_guard<std::mutex> lock(mu);
    return currentService;
}

ZvRegisterParam ZvAccClient::Impl::param() const {
    std::lock_guard<std::mutex> lock(mu);
    return registerParam;
}

std::shared_ptr<ZvNetworkCallback> ZvAccClient::Impl::listenForSession() {
    std::lock_guard<std::mutex> lock(mu);
    // Forgets the interfaces seen last, so the new session's first report counts each present
    // interface as a change.
    mobileInterface.reset();
    wifiInterface.reset();
    // A fresh listener for each session: a report that still arrives from an earlier session's
    // listener no longer matches `listener` and is dropped.
    listener = std::make_shared<ClientNetworkListener>(self);
    listening = true;
    return listener;
}

std::shared_ptr<ZvNetworkCallback> ZvAccClient::Impl::endListening() {
    std::lock_guard<std::mutex> lock(mu);
    // Only the flag ends the session's reports; the listener stays stored and is returned to the
    // caller.
    listening = false;
    return listener;
}

std::shared_ptr<ZvNetworkCallback> ZvAccClient::Impl::networkListener() const {
    std::lock_guard<std::mutex> lock(mu);
    return listener;
}

AccType ZvAccClient::accType() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->accType;
}

void ZvAccClient::setAccType(AccType type) {
    ZVLOG_I("accType did set : " + description(type));
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->accType = type;
    auto self = impl_->self;
    // The service for each type is made once and kept, so switching back to a type reuses its
    // earlier service. Any other type leaves no current service, and verifyCondition then refuses
    // a start.
    if (type == AccType::socks5) {
        if (!impl_->socksService) {
            impl_->socksService = zv_seams().makeSocksService(impl_->workQueue, impl_->statusQueue);
            impl_->socksService->setOwner(self);
        }
        impl_->currentService = impl_->socksService;
    } else if (type == AccType::vpn) {
        if (!impl_->vpnService) {
            impl_->vpnService = zv_seams().makeVpnService(impl_->workQueue, impl_->statusQueue);
            impl_->vpnService->setOwner(self);
        }
        impl_->currentService = impl_->vpnService;
    } else {
        impl_->currentService = nullptr;
    }
}

std::shared_ptr<AccConfig> ZvAccClient::accConfig() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->accConfig;
}

void ZvAccClient::setAccConfig(std::shared_ptr<AccConfig> config) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->accConfig = std::move(config);
}

AccStatus ZvAccClient::status() const {
    auto svc = impl_->service();
    // With no current service the status is idle.
    return svc ? svc->status() : AccStatus::idle;
}

bool ZvAccClient::isStart() const {
    auto svc = impl_->service();
    return svc && svc->isStart();
}

void ZvAccClient::setupDatakey(const std::string &dataKey, const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->registerParam.dataKey = dataKey;
    impl_->registerParam.deviceId = deviceId;
}

void ZvAccClient::setupRegisterConnectTimeout(int64_t seconds) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->registerParam.connectTimeout = seconds;
}

// The engine keeps these settings; a refusal comes back with its reason.
static std::optional<ZvError> setting_result(int rc, ZvEngineApi &api) {
    // A code of zero or more is success. A negative code returns the engine's last error text, or
    // a fixed text when the engine gives none.
    if (rc >= 0) return std::nullopt;
    auto text = api.GetError();
    return ZvError::sdk(text.value_or("setting refused"), AccErrorType::configError);
}

std::optional<ZvError> ZvAccClient::setupRegisterEndpoints(RegEnv env, const std::string &first,
                                                           const std::string &second) {
    auto api = ZvEngineApi::current();
    return setting_result(
        api->ZvSetRegisterEndpoints(static_cast<int>(rawValue(env)), first.c_str(),
                                    second.c_str()),
        *api);
}

std::optional<ZvError> ZvAccClient::setupRegisterCaFile(const std::string &path) {
    auto api = ZvEngineApi::current();
    return setting_result(api->ZvSetRegisterCaFile(path.c_str()), *api);
}

void ZvAccClient::setupLogDelegate(const std::shared_ptr<ZvLoggerDelegate> &delegate) {
    ZvLogger::setDelegate(delegate);
}

void ZvAccClient::setupLogLevel(LogLevel level) {
    ZvLogger::setLogLevel(rawValue(level));
    ZvAccNative::setLogLevel(ZvLogger::sLogLevel());
    std::shared_ptr<ZvVpnServiceBase> vpn;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        // Only a VPN-type client forwards the level to the extension, and only once its service is
        // at launched or later; the engine gets the new level in every case.
        if (impl_->accType == AccType::vpn) vpn = impl_->vpnService;
    }
    if (vpn && vpn->status() >= AccStatus::launched) vpn->changeLogLevelToVPN(level);
}

void ZvAccClient::setupCallbackQueue(std::function<void(std::function<void()>)> executor) {
    // An empty executor leaves the callback queue as it was.
    if (!executor) return;
    ZvCallbackManager::setCallbackQueue(std::make_shared<ExecutorQueue>(std::move(executor)));
}

void ZvAccClient::registerAccCallback(const std::shared_ptr<AccCallback> &cb) {
    ZvCallbackManager::acc().registerAccCallback(cb);
}
void ZvAccClient::unRegisterAccCallback(const std::shared_ptr<AccCallback> &cb) {
    ZvCallbackManager::acc().unRegisterAccCallback(cb);
}
void ZvAccClient::registerMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb) {
    ZvCallbackManager::measure().registerMeasureCallback(cb);
}
void ZvAccClient::unRegisterMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb) {
    ZvCallbackManager::measure().unRegisterMeasureCallback(cb);
}

void ZvAccClient::registerWithMode(AccMode mode,
                                   std::function<void(std::optional<ZvError>)> completion) {
    // The queued work holds the client only weakly; if the client is gone when the work runs,
    // nothing happens and the completion is never called.
    std::weak_ptr<ZvAccClient> weak = weak_from_this();
    impl_->workQueue->async([weak, mode, completion] {
        auto self = weak.lock();
        if (!self) return;
        auto param = self->impl_->param();
        // When needRegister() is false, the completion gets a configuration error that asks for
        // setupDatakey.
        if (!param.needRegister()) {
            if (completion)
                completion(ZvError::sdk("please call ZvAccClient.shared.setupDatakey first",
                                        AccErrorType::configError));
            return;
        }
        auto r = zv_seams().registerFlow(param, mode);
        // r tests true on success, and the completion then gets no error; otherwise it gets r's
        // error.
        if (completion) completion(r ? std::nullopt : r.error);
    });
}

// Copies the type, service and parameters once under the lock and checks without it, in this
// order: a type with a service, an idle status, a ping interval of at least 1, a group id in VPN
// mode, and in signed-key mode the three extra keys. The first check that fails is returned.
std::optional<ZvError> ZvAccClient::Impl::verifyCondition(const AccConfig &config) {
    AccType type;
    std::shared_ptr<ZvServiceProtocol> svc;
    ZvRegisterParam p;
    {
        std::lock_guard<std::mutex> lock(mu);
        type = accType;
        svc = currentService;
        p = registerParam;
    }
    if (type == AccType::unowned || !svc)
        return ZvError::sdk("ZvAccClient.shared.accType not set", AccErrorType::configError);
    if (svc->status() != AccStatus::idle)
        return ZvError::sdk("current status is " + description(svc->status()),
                            AccErrorType::statusNotIdle);
    if (config.pingInterval < 1)
        return ZvError::sdk("PingInterval invalid", AccErrorType::configError);
    if (type == AccType::vpn && config.groupId.empty())
        return ZvError::sdk("groupId is empty", AccErrorType::configError);
    if (p.serverMode() == ServerMode::signedKey) {
        auto &extra = config.extraParams();
        for (const char *key :
             {AccConfig::KEY_SECRET_KEY_ID, AccConfig::KEY_CIPHERTEXT, AccConfig::KEY_SIGNTURE})
            if (!extra.count(key))
                return ZvError::sdk(std::string(key) + " is empty", AccErrorType::configError);
    }
    return std::nullopt;
}

// Tells whether this start's work may go on. It is false when a later start has replaced the
// stamp, or when the service no longer treats the generation as current after a stop or another
// start.
bool ZvAccClient::Impl::statusIsOnLaunching(const std::shared_ptr<ZvServiceProtocol> &svc,
                                            double startTime, uint64_t generation) {
    double last;
    {
        std::lock_guard<std::mutex> lock(mu);
        last = lastStartTime;
    }
    if (last != startTime) {
        ZVLOG_W("already restart");
        return false;
    }
    if (!svc->startIsCurrent(generation)) {
        ZVLOG_D("maybe stop by user: " + description(svc->status()));
        return false;
    }
    return true;
}

void ZvAccClient::start(const std::shared_ptr<AccConfig> &config) {
    // This stamp is compared at each step of startWork.
    double startTime = now_seconds();
    ZVLOG_I("start engine: " + getSdkVersion() + " accType:" + description(accType()) +
            " time: " + std::to_string(startTime));
    ZvAccNative::setLogLevel(ZvLogger::sLogLevel());
    std::optional<ZvError> error;
    if (!config)
        error = ZvError::sdk("AccConfig is absent", AccErrorType::configError);
    else
        error = impl_->verifyCondition(*config);
    if (error) {
        ZVLOG_E("condition error: " + error->localizedDescription());
        ZvCallbackManager::acc().notifyAccFail(*error);
        return;
    }
    auto svc = impl_->service();
    AccStatus found = AccStatus::idle;
    // beginStart gives a generation only when it moved the service into this start; otherwise it
    // gives none and sets `found` to the status it met.
    auto generation = svc->beginStart(config, &found);
    if (!generation) {
        // Another start (or a resumed tunnel) changed the status first: this
        // start is answered too, as one that met that status before it.
        ZVLOG_W("change " + description(found) + " to launching fail");
        ZvCallbackManager::acc().notifyAccFail(
            ZvError::sdk("current status is " + description(found), AccErrorType::statusNotIdle));
        return;
    }
    // reset runs only after the start has its generation, with willStart set.
    svc->reset(config, true);
    {
        // For example, a last stamp of 100.0 with a new reading of 100.0 gives 100.000001, so the
        // older start's statusIsOnLaunching sees a different stamp and stops.
        std::lock_guard<std::mutex> lock(impl_->mu);
        // Two starts within one clock tick still get distinct stamps.
        if (startTime <= impl_->lastStartTime) startTime = impl_->lastStartTime + 1e-6;
        impl_->lastStartTime = startTime;
    }
    std::weak_ptr<ZvAccClient> weak = weak_from_this();
    // The generation is captured by value, and startWork checks it together with the stamp.
    impl_->workQueue->async([weak, svc, config, startTime, gen = *generation] {
        if (auto self = weak.lock()) self->impl_->startWork(svc, config, startTime, gen);
    });
}

void ZvAccClient::Impl::startWork(std::shared_ptr<ZvServiceProtocol> svc,
                                  std::shared_ptr<AccConfig> config, double startTime,
                                  uint64_t generation) {
    // Checks are repeated after each step that may take long: reading the plugin's level, and
    // registering below.
    if (!statusIsOnLaunching(svc, startTime, generation)) return;
    if (auto plugin = AccPluginManager::shared().getLogPlugin()) {
        int64_t level = plugin->getLogLevel();
        // The plugin's level is applied only when it maps to a LogLevel.
        if (logLevelFromRaw(level)) ZvLogger::setLogLevel(level);
        if (!statusIsOnLaunching(svc, startTime, generation)) return;
    }
    // A start stopped meanwhile has had its answer (the stop's idle).
    auto fail = [&](const ZvError &e) {
        // Through transformStatusFor, a failure changes only this start's generation, so a stop or
        // a newer start is never overwritten by it.
        svc->transformStatusFor(generation, AccStatus::idle, 2, e);
    };
    // With no conditions given, the value 0 is used, which checkNetworkState passes at once.
    auto conditions = config->networkConditions ? *config->networkConditions : NetworkConditions(0);
    if (auto e = checkNetworkState(conditions)) return fail(*e);
    ZvRegisterParam p = param();
    // The service gets a deep copy with the server mode, token and node filled in; the host's
    // config stays as it was given and is the one stored in accConfig.
    auto copy = config->deepCopy();
    if (!copy) return fail(*copy.error);
    auto privateCopy = *copy.value;
    privateCopy->serverMode = p.serverMode();
    if (p.needRegister()) {
        auto r = zv_seams().registerFlow(p, privateCopy->accMode);
        if (!r) return fail(*r.error);
        privateCopy->token = r.value->token;
        // A node the host gave takes priority; the registration's node is used only when none was
        // given.
        if (!(privateCopy->node && privateCopy->node->isGiven()) && r.value->node)
            privateCopy->node =
                std::make_shared<AccNode>(r.value->node->ipList, r.value->node->port);
    }
    // Registration may have taken long, so the start is checked again before the service is
    // touched.
    if (!statusIsOnLaunching(svc, startTime, generation)) return;
    {
        std::lock_guard<std::mutex> lock(mu);
        // accConfig is stored only while the start is still current; checkNetworkWhenUpdateDirect
        // reads it as the sign of a launch.
        accConfig = config;
    }
    // An error from startFor ends this generation with idle, like the other failures.
    if (auto e = svc->startFor(generation, privateCopy, self.lock())) fail(*e);
}

void ZvAccClient::stop() {
    ZVLOG_I("accType: " + description(accType()));
    // Does nothing when no type is set.
    if (auto svc = impl_->service()) svc->stop();
}

void ZvAccClient::resumeVpn() {
    ZVLOG_I("accType: " + description(accType()));
    std::shared_ptr<ZvVpnServiceBase> vpn;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->accType == AccType::vpn) vpn = impl_->vpnService;
    }
    if (!vpn) return;
    std::weak_ptr<ZvAccClient> weak = weak_from_this();
    // The config the service recovers replaces accConfig; if the client is gone by then, it is
    // dropped.
    vpn->resume([weak](std::shared_ptr<AccConfig> config) {
        if (auto self = weak.lock()) self->setAccConfig(std::move(config));
    });
}

void ZvAccClient::getVpnStatus(std::function<void(int64_t)> completion) {
    ZVLOG_I("accType: " + description(accType()));
    std::shared_ptr<ZvVpnServiceBase> vpn;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->accType == AccType::vpn) vpn = impl_->vpnService;
    }
    if (!vpn) {
        // Outside VPN mode the answer is 0, given at once on the calling thread; the VPN service's
        // answer goes through runback instead.
        if (completion) completion(0);
        return;
    }
    vpn->getVpnStatus([completion](int64_t status) {
        if (completion) ZvCallbackManager::runback([completion, status] { completion(status); });
    });
}

std::optional<ZvError> ZvAccClient::Impl::checkNetworkState(const NetworkConditions &conditions) {
    // A value of 0 requires nothing.
    if (conditions.rawValue == 0) return std::nullopt;
    int64_t state = ZvNetworkMonitor::shared()->currentState();
    // Checked in the order Wi-Fi, SIM, mobile data, and the first unmet condition is returned; for
    // example, Wi-Fi and mobile both required with neither present reports Wi-Fi.
    if (conditions.contains(*NetworkConditions::MUST_WIFI_ACTIVE()) && !(state & kZvNetworkWifi))
        return ZvError::sdk("WiFi is not available", AccErrorType::networkConditionUnmet);
    if (conditions.contains(*NetworkConditions::MUST_SIM_CARD_READY())) {
        auto radio = ZvRadioTechnology::current()->serviceCurrentRadioAccessTechnology();
        // An absent or empty radio technology counts as no SIM.
        if (!radio || radio->empty())
            return ZvError::sdk("sim is not inserted or the phone is in airplane mode",
                                AccErrorType::networkConditionUnmet);
    }
    if (conditions.contains(*NetworkConditions::MUST_MOBILE_DATA_ENABLE()) &&
        !(state & kZvNetworkCellular))
        return ZvError::sdk("4G/5G is not available", AccErrorType::networkConditionUnmet);
    return std::nullopt;
}

void ZvAccClient::Impl::onNetworkChanged(const ZvNetworkCallback *from, int64_t,
                                         const std::vector<ZvInterfaceInfo> &interfaces) {
    ZVLOG_I("client.itfs: " + join(interfaces));
    std::optional<ZvInterfaceInfo> wifi, mobile;
    for (auto &i : interfaces) {
        // Only the first interface of each type is kept.
        if (i.type == ZvInterfaceType::wifi && !wifi) wifi = i;
        if (i.type == ZvInterfaceType::mobile && !mobile) mobile = i;
    }
    auto svc = service();
    // Reports that come before launch are only logged.
    if (!svc || svc->status() < AccStatus::launched) return;
    std::weak_ptr<ZvNetworkCallback> session;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Told to a session that has ended (under way when it was unregistered).
        if (!listening || listener.get() != from) return;
        session = listener;
    }
    // Told in turn with the session's status changes, so that none of it
    // comes after the change that ends the session.
    const uint64_t start = svc->generation();
    std::weak_ptr<ZvAccClient> client = self;
    std::weak_ptr<ZvServiceProtocol> service = svc;
    // The client and the service are held weakly, and the change is dropped if either is gone.
    svc->tellInTurn([client, service, session, start, wifi, mobile] {
        auto c = client.lock();
        auto s = service.lock();
        if (c && s) c->impl().tellNetworkChange(*s, session, start, wifi, mobile);
    });
}

void ZvAccClient::Impl::tellNetworkChange(const ZvServiceProtocol &svc,
                                          const std::weak_ptr<ZvNetworkCallback> &session,
                                          uint64_t start,
                                          const std::optional<ZvInterfaceInfo> &wifi,
                                          const std::optional<ZvInterfaceInfo> &mobile) {
    // Asked before each callback: a stop decided meanwhile (from inside the
    // previous callback too) ends the rest of the change.
    auto runs = [&] {
        if (svc.status() < AccStatus::launched || svc.generation() != start) return false;
        std::lock_guard<std::mutex> lock(mu);
        return listening && listener == session.lock();
    };
    if (!runs()) return;
    std::optional<ZvInterfaceInfo> oldWifi, oldMobile;
    {
        std::lock_guard<std::mutex> lock(mu);
        // The new interfaces are stored even when no callback follows, so the next report is
        // compared against them.
        oldWifi = std::exchange(wifiInterface, wifi);
        oldMobile = std::exchange(mobileInterface, mobile);
    }
    auto &acc = ZvCallbackManager::acc();
    // One callback for each type whose interface changed; for example, losing Wi-Fi gives (wifi,
    // false, "").
    if (wifi != oldWifi && runs())
        acc.notifyNetworkStateChanged(ZvInterfaceType::wifi, wifi.has_value(),
                                      wifi ? wifi->address : "");
    if (mobile != oldMobile && runs())
        acc.notifyNetworkStateChanged(ZvInterfaceType::mobile, mobile.has_value(),
                                      mobile ? mobile->address : "");
}

bool ZvAccClient::Impl::checkNetworkWhenUpdateDirect(bool direct,
                                                     const NetworkConditions &conditions) {
    bool launched;
    {
        std::lock_guard<std::mutex> lock(mu);
        // A stored accConfig stands for a launched acceleration; startWork sets it.
        launched = accConfig != nullptr;
    }
    if (!launched) {
        ZVLOG_W("warning: acc not luanch");
        return false;
    }
    // Going direct needs no network, while leaving direct checks the conditions; for example,
    // MUST_WIFI_ACTIVE without Wi-Fi refuses the switch.
    if (!direct) {
        if (auto e = checkNetworkState(conditions)) {
            ZVLOG_W(e->description());
            return false;
        }
    }
    return true;
}

void ZvAccClient::Impl::updateDirectAsync(bool direct, bool isUDP,
                                          const std::shared_ptr<NetworkConditions> &conditions,
                                          std::function<void(bool)> completion) {
    // Every answer goes through runback, the early false ones included.
    auto deliver = [completion](bool ok) {
        if (completion) ZvCallbackManager::runback([completion, ok] { completion(ok); });
    };
    auto svc = service();
    ZVLOG_I(std::string("direct: ") + (direct ? "true" : "false") +
            " accType: " + description(svc ? svc->accType() : AccType::unowned));
    if (!svc) {
        ZVLOG_W("warning: accType not set");
        return deliver(false);
    }
    if (!checkNetworkWhenUpdateDirect(direct, conditions ? *conditions : NetworkConditions(0)))
        return deliver(false);
    // The service's switch runs on the work queue, and its result reaches deliver.
    workQueue->async([svc, direct, isUDP, deliver] { svc->updateDirect(direct, isUDP, deliver); });
}

bool ZvAccClient::Impl::updateDirectSync(bool direct, bool isUDP,
                                         const std::shared_ptr<NetworkConditions> &conditions) {
    auto svc = service();
    ZVLOG_I(std::string("direct: ") + (direct ? "true" : "false") +
            " accType: " + description(svc ? svc->accType() : AccType::unowned));
    if (!svc) {
        ZVLOG_W("warning: accType not set");
        return false;
    }
    if (!checkNetworkWhenUpdateDirect(direct, conditions ? *conditions : NetworkConditions(0)))
        return false;
    // Blocks the caller until the service replies; the VPN service limits that wait and answers
    // false on the main queue.
    return svc->updateDirect(direct, isUDP);
}

void ZvAccClient::updateUDPDirect(bool direct, const std::shared_ptr<NetworkConditions> &conditions,
                                  std::function<void(bool)> completion) {
    // The UDP and TCP variants differ only in isUDP.
    impl_->updateDirectAsync(direct, true, conditions, std::move(completion));
}
bool ZvAccClient::updateUDPDirect(bool direct,
                                  const std::shared_ptr<NetworkConditions> &conditions) {
    return impl_->updateDirectSync(direct, true, conditions);
}
void ZvAccClient::updateTCPDirect(bool direct, const std::shared_ptr<NetworkConditions> &conditions,
                                  std::function<void(bool)> completion) {
    impl_->updateDirectAsync(direct, false, conditions, std::move(completion));
}
bool ZvAccClient::updateTCPDirect(bool direct,
                                  const std::shared_ptr<NetworkConditions> &conditions) {
    return impl_->updateDirectSync(direct, false, conditions);
}

void ZvAccClient::startMeasure(const std::shared_ptr<ZvMeasureConfig> &measureConfig) {
    ZVLOG_I("accType: " + description(accType()));
    // With no type set, the measure callback gets the no-policy error and nothing is measured.
    if (accType() == AccType::unowned) {
        ZvCallbackManager::measure().notifyNoPolicy(rawValue(AccErrorType::accTypeNotSet),
                                                    "ZvAccClient.accType not set!");
        return;
    }
    // When no measure seam is set, the callback gets a common error instead.
    if (zv_seams().startMeasure)
        zv_seams().startMeasure(*this, measureConfig);
    else
        ZvCallbackManager::measure().notifyNoPolicy(rawValue(AccErrorType::commonError),
                                                    "measure service unavailable");
}

void ZvAccClient::stopMeasure() {
    ZVLOG_I("accType: " + description(accType()));
    if (zv_seams().stopMeasure) zv_seams().stopMeasure(*this);
}

std::shared_ptr<ZvMeasureManager> ZvAccClient::Impl::measureManager() {
    // call_once makes the manager at most once, even when several first calls race.
    std::call_once(measureOnce, [this] {
        if (!measure) measure = ZvMeasureManager::create(self);
    });
    return measure;
}

void ZvAccClient::addEventInfo(int64_t event, const std::string &msg) {
    ZVLOG_I("event: " + std::to_string(event) + " msg: " + msg +
            " > accType: " + description(accType()));
    ZvSummaryInfo::EventInfo info(event, msg);
    // Every event goes to the seams' addEventInfo; a started VPN service also gets it, to pass on
    // to the extension.
    zv_seams().addEventInfo(info);
    std::shared_ptr<ZvVpnServiceBase> vpn;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->accType == AccType::vpn) vpn = impl_->vpnService;
    }
    if (vpn && vpn->isStart()) vpn->addEventInfo(info);
}

std::string ZvAccClient::getSdkVersion() {
    ZVLOG_I("accType: " + description(accType()));
    // Returns the built-in version constant; the log line is its only side effect.
    return kZvSdkVersion;
}

}  // namespace zvacc
