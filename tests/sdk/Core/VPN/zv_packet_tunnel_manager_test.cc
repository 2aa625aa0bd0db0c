// The extension's tunnel manager against the in-process tunnel host: starts
// refused and accepted, the settings it asks for, every request before and
// after a start, the direct-mode switch, stops and escapes, and what reaches
// the app's channel. The measurement queue is a manual one, so the order of
// measurement starts and stops is the test's to see.
#include "sdk/Core/VPN/zv_packet_tunnel_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/zv_data_root.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/sdk_fixture.h"
#include "support/fake_tunnel_host.h"
#include "support/test_util.h"

namespace zvacc::test {
namespace {

using json = nlohmann::json;
// App-group id used for the configuration and the channel container. Cases delete this container
// to reset what the channel holds.
const char *kGroup = "group.tunnel.test";

// Reads every file of one channel directory, skipping names that start with a dot (which drops .
// and ..). The files are sorted by name, so message order follows name order. A missing directory
// gives an empty list.
std::vector<std::string> channelFiles(const std::string &identifier) {
    std::string dir = zv_app_group_container(kGroup) + "/" + kZvWormholeDirectory + "/" + identifier;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (auto *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto &n : names) {
        std::ifstream f(dir + "/" + n, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        out.push_back(ss.str());
    }
    return out;
}

// What the extension sent the app, as compact JSON texts in sending order.
std::vector<json> sent(const std::string &identifier) {
    std::vector<json> out;
    // Each file must hold exactly one JSON document; json::parse throws otherwise, and that fails
    // the calling test.
    for (auto &b : channelFiles(identifier)) out.push_back(json::parse(b));
    return out;
}
// The first member key of each message, which is its case name, since each message holds one case
// member.
std::vector<std::string> sentCases(const std::string &identifier) {
    std::vector<std::string> out;
    for (auto &j : sent(identifier)) out.push_back(j.begin().key());
    return out;
}

// Shared between the fixture and the provider's completion, and written under mu.
// vpnMessagesAtCompletion counts VPN-channel files at the instant the completion runs, which shows
// whether the app was told before the host was. stops counts stopTunnel calls from the host.
struct StartRecord {
    std::mutex mu;
    bool done = false;
    std::optional<ZvTunnelError> error;
    size_t vpnMessagesAtCompletion = 0;
    std::atomic<int> stops{0};
};

// The host's provider, written as a host writes one: every entry forwarded.
class Provider : public ZvPacketTunnelProvider {
  public:
    // r_ is not owned. It points at the fixture's record, which must outlive every provider the
    // host makes.
    Provider(std::shared_ptr<ZvPacketTunnelManagerImpl> m, StartRecord *r) : m_(std::move(m)), r_(r) {}
    void startTunnel(const ZvTunnelOptions &o, Completion done) override {
        // Wraps the host's completion so the outcome is recorded before the host hears it.
        m_->startTunnel(this, o, [r = r_, done](std::optional<ZvTunnelError> e) {
            {
                std::lock_guard<std::mutex> l(r->mu);
                r->done = true;
                r->error = e;
                // Counted under the lock and before done(e), so the number shows only what was
                // written before completion.
                r->vpnMessagesAtCompletion = channelFiles(kZvIpcMsgVpn).size();
            }
            done(e);
        });
    }
    void stopTunnel(std::function<void()> done) override {
        // Counted so the escape case can tell a host stop from a cancel, which never calls
        // stopTunnel.
        r_->stops++;
        m_->stopTunnel();
        done();
    }
    void handleAppMessage(const std::string &b, ReplyCompletion done) override {
        m_->handleAppMessage(b, done);
    }

  private:
    std::shared_ptr<ZvPacketTunnelManagerImpl> m_;
    StartRecord *r_;
};

// A log plugin that keeps every line written. At each flush it snapshots the lines into atFlush,
// so a case can check which lines were in before that flush.
class RecordingLogPlugin : public AccLogPlugin {
  public:
    std::atomic<int> flushes{0};
    void upLoadLogCacheIfNeed() override {}
    int64_t getLogLevel() override { return -1; }
    std::mutex mu;
    std::vector<std::string> lines;
    void writeLogWithMessage(const std::string &l) override {
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(l);
    }
    std::vector<std::string> atFlush;  // the lines it held at its last flush
    void flushLogCacheToFile() override {
        std::lock_guard<std::mutex> g(mu);
        atFlush = lines;
        flushes++;
    }
    void uploadLogFile() override {}
    void checkConfigWithIsWifi(bool) override {}
};

// Serializes an AccConfig for the start options. keepAlive and udpDirect drive the direct switch,
// and dns the resolver. Dereferencing toJson().value assumes serialization succeeds.
std::string configJson(bool keepAlive = false, bool udpDirect = false, std::string dns = "") {
    AccConfig c;
    c.groupId = kGroup;
    c.token = "tok-secret";
    c.keepAlive = keepAlive;
    c.udpDirect = udpDirect;
    c.dnsServerIp = std::move(dns);
    return *c.toJson().value;
}

ZvIpList lists(std::vector<std::pair<std::string, std::string>> white,
               std::vector<std::pair<std::string, std::string>> black) {
    ZvIpList l;
    for (auto &[ip, mask] : white) l.whiteList.push_back(std::make_shared<Ipv4Route>(ip, mask));
    for (auto &[ip, mask] : black) l.blackList.push_back(std::make_shared<Ipv4Route>(ip, mask));
    return l;
}

// With the data key, a measurement start registers first.
std::string syncBytes(const ZvIpList &l, bool withKey = true) {
    ZvTunnel::syncAccSettingToVPN s;
    s.logLevel = LogLevel::debug;
    s.ipList = l;
    // Registration parameters are data key, device id, and a connect timeout of 10. Without them,
    // registerParam keeps its default.
    if (withKey) s.registerParam = {"dk-secret", "dev-secret", 10};
    s.eventInfos = {ZvSummaryInfo::EventInfo(7001, "synced")};
    return zv_msg_encode(ZvTunnel::AppMsg{s});
}

// A startMeasure request whose settings carry only addr; every other measurement setting keeps its
// default.
std::string measureBytes() {
    auto c = std::make_shared<ZvMeasureConfig>();
    c->addr = "127.0.0.1:7000";
    return zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::startMeasure{c}});
}

// Expected replies: success, and the error a request gets before any accepted start.
const json kSuccess = json::parse(R"({"success":{}})");
const json kNotStarted = json::parse(R"({"error":{"code":-1,"msg":"vpn not start"}})");

class TunnelManagerTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        // Metric and summary singletons are reset so events and calls from earlier tests do not
        // leak into this one.
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
        ZvSummaryInfoManager::shared().resetForTesting();
        // A manual queue: measurement work runs only when a test calls runPending, so each test
        // controls when queued starts and stops happen.
        measureQueue = std::make_shared<ZvManualQueue>("measure");
        manager = ZvPacketTunnelManagerImpl::create(measureQueue);
        newHost();
    }
    // Ends the previous host, then makes one whose provider factory reads this->manager when it
    // creates a provider. A manager replaced later is therefore the one a new start uses.
    void newHost() {
        endHost();
        host = std::make_shared<FakeTunnelHost>(
            [this] { return std::make_unique<Provider>(manager, &record); });
        host->save({"vpn", "127.0.0.1", "ext", true}, [](auto) {});
    }
    // A tunnel still up is stopped first: its reader thread holds the host
    // (and so the provider, the manager and its channel) until the provider
    // ends.
    void endHost() {
        if (!host) return;
        host->stop("vpn");
        EXPECT_TRUE(eventually([&] {
            auto s = host->status("vpn");
            return s == ZvVpnStatus::disconnected || s == ZvVpnStatus::invalid;
        }, 10000));
        // Dropping the host last lets its provider, and through it the manager and channel, be
        // released.
        host.reset();
    }
    void TearDown() override {
        // The host goes first so no provider still holds the manager. The queue is then drained so
        // work left queued runs or is freed before the singletons are reset.
        endHost();
        manager.reset();
        measureQueue->runPending();
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
        ZvSummaryInfoManager::shared().resetForTesting();
        SdkFixture::TearDown();
    }

    // Starts the tunnel through the host; the start's completion.
    std::optional<ZvTunnelError> start(const ZvTunnelOptions &options) {
        {
            std::lock_guard<std::mutex> l(record.mu);
            record.done = false;
        }
        EXPECT_FALSE(host->start("vpn", options));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> l(record.mu);
            return record.done;
        }, 10000));
        std::lock_guard<std::mutex> l(record.mu);
        return record.error;
    }
    std::optional<ZvTunnelError> startWith(const std::string &config) {
        return start({{kZvTunnelConfigKey, config}});
    }
    // One request straight to the manager, the measurement queue run; its reply.
    std::optional<json> ask(const std::string &bytes) {
        std::optional<std::string> got;
        manager->handleAppMessage(bytes, [&](std::optional<std::string> r) { got = r; });
        measureQueue->runPending();
        if (!got) return std::nullopt;
        return json::parse(*got);
    }
    // A request through the host (answered on the provider's thread).
    std::optional<json> askHost(const std::string &bytes) {
        std::mutex mu;
        bool done = false;
        std::optional<std::string> got;
        EXPECT_FALSE(host->sendMessage("vpn", bytes, [&](std::optional<std::string> r, std::optional<ZvTunnelError>) {
            std::lock_guard<std::mutex> l(mu);
            got = r;
            done = true;
        }));
        EXPECT_TRUE(eventually([&] {
            measureQueue->runPending();
            std::lock_guard<std::mutex> l(mu);
            return done;
        }, 10000));
        std::lock_guard<std::mutex> l(mu);
        return got ? std::optional<json>(json::parse(*got)) : std::nullopt;
    }
    // The i-th network settings the host received, in order of the starts on this host.
    json settings(size_t i) {
        EXPECT_GT(host->settingsSeen.size(), i);
        return json::parse(host->settingsSeen.at(i));
    }
    // Consumes the captured system log lines while searching, so a later call sees only newer
    // lines.
    bool systemLogHas(const std::string &text) {
        for (auto &l : syslog.take())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<ZvManualQueue> measureQueue;
    std::shared_ptr<ZvPacketTunnelManagerImpl> manager;
    StartRecord record;
    std::shared_ptr<FakeTunnelHost> host;
};

// Every malformed option set gets code -2 in kZvErrorDomain. Its message ends with a description
// of the options: text values are quoted, data values appear only as byte counts, and keys keep
// their order.
TEST_F(TunnelManagerTest, RefusedStartsStoreNothing) {
    using K = ZvStartOptionValue::Kind;
    // Parses as JSON but holds no configuration. Its description is its length, 22 bytes, never
    // its contents.
    std::string bad = R"({"token":"tok-secret"})";
    struct Case {
        const char *name;
        std::optional<ZvStartOptions> options;
        std::string description;
    } cases[] = {
        {"no options", std::nullopt, "[:]"},
        {"empty options", ZvStartOptions{}, "[:]"},
        {"no config key", ZvStartOptions{{"other", {K::data, configJson()}}},
         "[\"other\": " + std::to_string(configJson().size()) + " bytes]"},
        {"a text", ZvStartOptions{{"config_key", {K::text, "abc"}}}, "[\"config_key\": \"abc\"]"},
        {"data no configuration", ZvStartOptions{{"config_key", {K::data, bad}}},
         "[\"config_key\": 22 bytes]"},
        {"data not JSON", ZvStartOptions{{"config_key", {K::data, "[1,"}}, {"x", {K::text, "y"}}},
         "[\"config_key\": 3 bytes, \"x\": \"y\"]"},
    };
    // Never hosted: startTunnel is called directly. Refused starts must complete synchronously,
    // which is what ASSERT_TRUE(called) requires.
    Provider idle(manager, &record);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ZvTunnelError> got;
        bool called = false;
        manager->startTunnel(&idle, c.options, [&](std::optional<ZvTunnelError> e) {
            called = true;
            got = e;
        });
        ASSERT_TRUE(called);
        ASSERT_TRUE(got);
        std::string msg = "zv_acc: please check params: " + c.description;
        EXPECT_EQ(got->code, -2);
        EXPECT_EQ(got->domain, kZvErrorDomain);
        EXPECT_EQ(got->message, msg);
        EXPECT_FALSE(manager->accConfig());
        auto lines = syslog.take();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto &l) {
            return l.find("[Error]") != std::string::npos && l.find(msg) != std::string::npos;
        }));
        // No log line may contain the configuration's token.
        for (auto &l : lines) EXPECT_EQ(l.find("tok-secret"), std::string::npos) << l;
    }
    // After refused starts the manager still answers resumingFromVPN as not started, and nothing
    // was applied or sent to the app.
    EXPECT_EQ(ask(zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::resumingFromVPN{}})), kNotStarted);
    EXPECT_TRUE(host->settingsSeen.empty());
    EXPECT_TRUE(channelFiles(kZvIpcMsgVpn).empty());
}

// A start refused by the tunnel host tells the app why before it completes:
// the completion reaches only the host.
TEST_F(TunnelManagerTest, AcceptedStartCompletesBeforeActivationAndFailureSendsTheHostsReason) {
    // One case where settings apply and one where the host refuses them with its own reason.
    struct Case {
        std::optional<std::string> refuse;
    } cases[] = {{std::nullopt}, {"included route 0: bad"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.refuse.value_or("applied"));
        newHost();
        host->refuseSettings = c.refuse;
        auto err = startWith(configJson());
        if (c.refuse) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message, *c.refuse);
            ASSERT_TRUE(eventually([&] { return host->status("vpn") == ZvVpnStatus::disconnected; }, 10000));
            newHost();  // joins the provider's thread: its settings completion has ended
            // 1 means the error message was already in the VPN channel when the completion ran.
            EXPECT_EQ(record.vpnMessagesAtCompletion, 1u);
            auto msgs = sent(kZvIpcMsgVpn);
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0]["error"]["code"], err->code);
            EXPECT_EQ(msgs[0]["error"]["domain"], err->domain);
            EXPECT_EQ(msgs[0]["error"]["msg"], *c.refuse);
            // The configuration and the channel stay for later requests.
            auto r = ask(zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::resumingFromVPN{}}));
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)["resumedFromVPN"]["config"]["groupId"], kGroup);
        } else {
            EXPECT_FALSE(err);
            // A later round trip on the provider's thread: the completion has run to its end.
            EXPECT_EQ(askHost(R"({"changeLogLevel":{"logLevel":4}})"), kSuccess);
            // 0 means vpnIsActivated was written after the completion, not before.
            EXPECT_EQ(record.vpnMessagesAtCompletion, 0u);
            EXPECT_EQ(sentCases(kZvIpcMsgVpn), std::vector<std::string>{"vpnIsActivated"});
            json s = settings(0);
            EXPECT_EQ(s["includedRoutes"], json::parse(R"([{"destination":"0.0.0.0","mask":"0.0.0.0"}])"));
            EXPECT_EQ(s["dnsServers"], json::parse(R"(["1.1.1.1"])"));
            EXPECT_EQ(s["mtu"], 1500);
        }
        endHost();
        // Clears the channel files so the next case counts its messages from zero.
        std::filesystem::remove_all(zv_app_group_container(kGroup));
    }
}

// Settings come from the given lists alone. A white list becomes the included routes, in order, or
// the default route when it is empty or absent. A black list becomes the excluded routes. An empty
// dns falls back to the default resolver.
TEST_F(TunnelManagerTest, SettingsFromListsAndResolver) {
    using R = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *name;
        std::optional<ZvIpList> lists;
        std::string dns;
        R included, excluded;
        std::string resolver;
    } cases[] = {
        {"no lists", std::nullopt, "", {{"0.0.0.0", "0.0.0.0"}}, {}, "1.1.1.1"},
        {"empty lists", lists({}, {}), "", {{"0.0.0.0", "0.0.0.0"}}, {}, "1.1.1.1"},
        {"white two in order", lists({{"10.9.0.0", "255.255.0.0"}, {"1.2.3.4", "255.255.255.255"}}, {}),
         "", {{"10.9.0.0", "255.255.0.0"}, {"1.2.3.4", "255.255.255.255"}}, {}, "1.1.1.1"},
        {"black only", lists({}, {{"5.6.7.8", "255.255.255.255"}, {"9.9.0.0", "255.255.0.0"}}), "9.9.9.9",
         {{"0.0.0.0", "0.0.0.0"}}, {{"5.6.7.8", "255.255.255.255"}, {"9.9.0.0", "255.255.0.0"}}, "9.9.9.9"},
        // Unchecked: the tunnel host is the one to refuse.
        {"as given", lists({{"300.1.1.1", "255.0.255.0"}}, {}), "not-an-address",
         {{"300.1.1.1", "255.0.255.0"}}, {}, "not-an-address"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        AccConfig config;
        config.dnsServerIp = c.dns;
        // The configuration's own lists are not read.
        config.whiteList = {std::make_shared<Ipv4Route>("7.7.7.7")};
        // A null pointer stands for no lists, not for empty ones; both yield the default route.
        auto s = ZvPacketTunnelManagerImpl::getNetworkSettings(config, c.lists ? &*c.lists : nullptr);
        R inc, exc;
        for (auto &r : s.includedRoutes) inc.push_back({r.destinationAddress, r.destinationSubnetMask});
        for (auto &r : s.excludedRoutes) exc.push_back({r.destinationAddress, r.destinationSubnetMask});
        EXPECT_EQ(inc, c.included);
        EXPECT_EQ(exc, c.excluded);
        EXPECT_EQ(s.dnsServers, std::vector<std::string>{c.resolver});
        EXPECT_EQ(s.tunnelRemoteAddress, "127.0.0.1");
        EXPECT_EQ(s.mtu, 1500);
        EXPECT_EQ(s.addresses, std::vector<std::string>{"10.0.0.1"});
        EXPECT_EQ(s.subnetMasks, std::vector<std::string>{"255.255.255.252"});
    }
}

// Lists from a sync reach the host: at the next start of the same manager,
// or at this start when the sync comes in the start options.
TEST_F(TunnelManagerTest, SyncListsReachTheSettings) {
    auto white = lists({{"10.9.0.0", "255.255.0.0"}}, {{"10.9.1.0", "255.255.255.0"}});
    const json whiteJson = json::parse(R"([{"destination":"10.9.0.0","mask":"255.255.0.0"}])");
    const json blackJson = json::parse(R"([{"destination":"10.9.1.0","mask":"255.255.255.0"}])");
    const json defaultJson = json::parse(R"([{"destination":"0.0.0.0","mask":"0.0.0.0"}])");
    struct Case {
        const char *name;
        std::optional<std::string> syncKey;  // in the start options
        bool syncBefore;                     // sent to the manager before the start
        json included, excluded;
        bool warned;
    } cases[] = {
        {"no sync", std::nullopt, false, defaultJson, json::array(), false},
        {"sync message before", std::nullopt, true, whiteJson, blackJson, false},
        {"sync in the options", syncBytes(white), false, whiteJson, blackJson, false},
        {"unreadable sync", std::string("{\"syncAccSettingToVPN\":"), false, defaultJson, json::array(), true},
        {"another case", std::string(R"({"stopMeasure":{}})"), false, defaultJson, json::array(), true},
    };
    // The host stays across cases, so each start appends one entry to settingsSeen, and n follows
    // that index.
    size_t n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager per case, so a sync from an earlier case does not carry over. The host's
        // factory picks it up at the next start.
        manager = ZvPacketTunnelManagerImpl::create(measureQueue);
        if (c.syncBefore) {
            EXPECT_EQ(ask(syncBytes(white)), kSuccess);
        }
        ZvTunnelOptions options{{kZvTunnelConfigKey, configJson()}};
        if (c.syncKey) options[kZvTunnelSyncKey] = *c.syncKey;
        // Drains the log so the Warn check sees only this start's lines.
        syslog.take();
        EXPECT_FALSE(start(options));
        json s = settings(n++);
        EXPECT_EQ(s["includedRoutes"], c.included);
        EXPECT_EQ(s["excludedRoutes"], c.excluded);
        // An unreadable sync or a sync key holding another case is warned about and ignored, while
        // the start still succeeds with the default routes.
        EXPECT_EQ(systemLogHas("[Warn]"), c.warned);
        // An applied sync also sets the global log level, the registration parameters, and appends
        // its event, 7001, to the summary events.
        if (c.syncKey && !c.warned) {
            EXPECT_EQ(ZvLogger::sLogLevel(), static_cast<int64_t>(LogLevel::debug));
            EXPECT_EQ(manager->registerParam()->deviceId, "dev-secret");
            auto events = ZvSummaryInfoManager::shared().getEventInfos();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().event, 7001);
        }
        // Stops before the next case, so each case's start is a fresh one on the same host.
        host->stop("vpn");
        ASSERT_TRUE(eventually([&] { return host->status("vpn") == ZvVpnStatus::disconnected; }, 10000));
    }
}

// Before a start, sync, events, stopMeasure and changeLogLevel succeed, while startMeasure,
// updateDirect and resumingFromVPN get the not-started error. A bad key count gets the same error
// both before and after.
TEST_F(TunnelManagerTest, RequestsBeforeAndAfterAStart) {
    struct Case {
        std::string bytes;
        std::optional<json> before, after;  // after: nullopt means "checked below"
    } cases[] = {
        {syncBytes(lists({}, {}), false), kSuccess, kSuccess},
        {zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::addSummaryInfosToVPN{{ZvSummaryInfo::EventInfo(5, "e")}}}),
         kSuccess, kSuccess},
        {measureBytes(), kNotStarted, kSuccess},
        {R"({"stopMeasure":{}})", kSuccess, kSuccess},
        {R"({"changeLogLevel":{"logLevel":3}})", kSuccess, kSuccess},
        {R"({"updateDirect":{"direct":true,"isUDP":false}})", kNotStarted, kSuccess},
        {R"({"resumingFromVPN":{}})", kNotStarted, std::nullopt},
        {R"({"stopMeasure":{},"startMeasure":{}})",
         json{{"error", {{"code", 4864}, {"msg", "Invalid number of keys found, expected one."}}}},
         json{{"error", {{"code", 4864}, {"msg", "Invalid number of keys found, expected one."}}}}},
    };
    for (auto &c : cases) EXPECT_EQ(ask(c.bytes), c.before) << c.bytes;
    // Nothing asked before the start reached the measurement service.
    EXPECT_TRUE(engine->metricCalls("StartZvMetricService").empty());
    ASSERT_FALSE(startWith(configJson()));
    for (auto &c : cases) {
        auto r = ask(c.bytes);
        if (c.after) {
            EXPECT_EQ(r, c.after) << c.bytes;
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)["resumedFromVPN"]["config"]["groupId"], kGroup);
        }
    }
    // The table's measurement requests end with stopMeasure after startMeasure, so the tracker
    // finishes disabled after exactly one service start.
    EXPECT_FALSE(manager->measureTracker()->isEnabled());  // started, then stopped in order
    EXPECT_EQ(engine->metricCalls("StartZvMetricService").size(), 1u);
    // Complete registration parameters: the start registers first, and its failure is the reply.
    EXPECT_EQ(ask(syncBytes(lists({}, {}))), kSuccess);
    // With full registration parameters the start registers first. The registration failure, -26,
    // becomes the reply, and the metric service is not started again.
    EXPECT_EQ(ask(measureBytes()), (json{{"error", {{"code", -26}, {"msg", "no connected network"}}}}));
    EXPECT_EQ(engine->metricCalls("StartZvMetricService").size(), 1u);
}

// Starts and stops of measurement run in arrival order, each after the one before.
TEST_F(TunnelManagerTest, MeasureStartsAndStopsKeepArrivalOrder) {
    struct Case {
        std::vector<std::string> requests;
        bool running;
    } cases[] = {
        {{"start", "stop"}, false},
        {{"stop", "start"}, true},
        {{"start", "stop", "start"}, true},
        {{"start", "start", "stop"}, false},
    };
    ASSERT_FALSE(startWith(configJson()));
    for (auto &c : cases) {
        std::vector<std::string> replies;
        std::mutex mu;
        // Each request only queues its work; replies are collected with their request names to
        // check order.
        for (auto &r : c.requests)
            manager->handleAppMessage(r == "start" ? measureBytes() : R"({"stopMeasure":{}})",
                                      [&, r](std::optional<std::string> b) {
                                          std::lock_guard<std::mutex> l(mu);
                                          replies.push_back(r + " " + json::parse(*b).begin().key());
                                      });
        EXPECT_TRUE(replies.empty());  // nothing ran before the queue did
        measureQueue->runPending();
        std::vector<std::string> want;
        // Each request is answered with success, in arrival order.
        for (auto &r : c.requests) want.push_back(r + " success");
        EXPECT_EQ(replies, want);
        // The final running state is set by the last request in the list.
        EXPECT_EQ(manager->measureTracker()->isEnabled(), c.running);
        // Stopped and drained between cases so each case starts from an idle tracker.
        manager->measureTracker()->stopMeasure();
        measureQueue->runPending();
    }
}

// Rows: with keepAlive, UDP turning direct sends one summary and tells the tracker not
// accelerating. Turning back tells it accelerating, without a summary. A repeated value, TCP
// alone, or keepAlive off only stores the flags.
TEST_F(TunnelManagerTest, DirectSwitch) {
    struct Case {
        bool keepAlive, udpDirect, direct, isUDP;
        bool summary;
        std::optional<bool> accStatusAfter;  // the tracker's view; none: not told
        bool udpAfter, tcpAfter;
    } cases[] = {
        {true, false, true, true, true, false, true, false},
        {true, true, false, true, false, true, false, false},
        {true, true, true, true, false, std::nullopt, true, false},     // no change
        {true, false, true, false, false, std::nullopt, false, true},   // TCP only stores
        {false, false, true, true, false, std::nullopt, true, false},   // keepAlive off
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.keepAlive << c.udpDirect << c.direct << c.isUDP);
        Provider idle(manager, &record);
        std::optional<ZvTunnelError> err{ZvTunnelError{}};
        manager->startTunnel(&idle, ZvTunnelOptions{{kZvTunnelConfigKey, configJson(c.keepAlive, c.udpDirect)}},
                             [&](auto e) { err = e; });
        ASSERT_EQ(ask(measureBytes()), kSuccess);
        bool statusBefore = manager->measureTracker()->accStatus();
        // Held across the switch to show that the switch replaces the configuration rather than
        // changing the object readers hold.
        auto snapshot = manager->accConfig();
        size_t summaries = sent(kZvIpcMsgVpn).size();
        json body = {{"updateDirect", {{"direct", c.direct}, {"isUDP", c.isUDP}}}};
        EXPECT_EQ(ask(body.dump()), kSuccess);
        // Counts only messages written by this switch, measured against the count taken before it.
        EXPECT_EQ(sent(kZvIpcMsgVpn).size() - summaries, c.summary ? 1u : 0u);
        if (c.summary) {
            auto cases = sentCases(kZvIpcMsgVpn);
            ASSERT_FALSE(cases.empty());
            EXPECT_EQ(cases.back(), "onSummaryInfoUpdate");
        }
        EXPECT_EQ(manager->measureTracker()->accStatus(), c.accStatusAfter.value_or(statusBefore));
        EXPECT_EQ(manager->accConfig()->udpDirect, c.udpAfter);
        EXPECT_EQ(manager->accConfig()->tcpDirect, c.tcpAfter);
        // The reader's snapshot did not change under it.
        EXPECT_EQ(snapshot->udpDirect, c.udpDirect);
        EXPECT_FALSE(snapshot->tcpDirect);
        manager->measureTracker()->stopMeasure();
        measureQueue->runPending();
    }
}

// Each case uses a fresh manager and host, an empty channel, and one pending event (42), so
// whether a summary was sent shows in that event's removal.
TEST_F(TunnelManagerTest, StopTunnel) {
    auto plugin = std::make_shared<RecordingLogPlugin>();
    AccPluginManager::shared().setLogPlugin(plugin);
    struct Case {
        const char *name;
        std::optional<std::string> config;  // none: no accepted start
        bool cameUp;                        // its settings applied (else no tunnel host took them)
        bool summary;
    } cases[] = {
        {"no start", std::nullopt, false, false},
        {"a start whose tunnel never came up", configJson(), false, false},
        {"plain", configJson(), true, true},
        {"keepAlive and udpDirect", configJson(true, true), true, false},
        {"keepAlive alone", configJson(true, false), true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        manager = ZvPacketTunnelManagerImpl::create(measureQueue);
        newHost();
        std::filesystem::remove_all(zv_app_group_container(kGroup));
        ZvSummaryInfoManager::shared().addEventInfo(ZvSummaryInfo::EventInfo(42, "pending"));
        Provider idle(manager, &record);
        if (c.config) {
            if (c.cameUp) {
                ASSERT_FALSE(startWith(*c.config));
            } else {
                manager->startTunnel(&idle, ZvTunnelOptions{{kZvTunnelConfigKey, *c.config}}, [](auto) {});
            }
            ASSERT_EQ(ask(measureBytes()), kSuccess);
            ASSERT_TRUE(manager->measureTracker()->isEnabled());
        }
        // The flush clears lines that were already pending, so the lines checked afterwards belong
        // to the stop alone. The count taken before that flush lets the check require exactly one
        // more flush, from the stop.
        int flushes = plugin->flushes;
        ZvLogger::flush();
        {
            std::lock_guard<std::mutex> g(plugin->mu);
            plugin->lines.clear();
        }
        manager->stopTunnel();
        measureQueue->runPending();
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> g(plugin->mu);
            lines = plugin->atFlush;
        }
        // The stop's own lines, the tracker's last among them, were in before the flush.
        auto has = [&](const std::string &t) {
            return std::any_of(lines.begin(), lines.end(), [&](auto &l) { return l.find(t) != std::string::npos; });
        };
        EXPECT_TRUE(has("stopTunnel"));
        EXPECT_TRUE(has("error: nil"));
        // The doStop line appears only when a configuration was accepted.
        EXPECT_EQ(has("[doStop] mode: "), c.config.has_value());
        EXPECT_EQ(plugin->flushes.load(), flushes + 1);
        EXPECT_FALSE(manager->measureTracker()->isEnabled());
        // Accelerating by its configuration alone, whether the tunnel came up or not.
        EXPECT_EQ(manager->accStatus(), c.config && *c.config != configJson(true, true));
        auto cases_ = sentCases(kZvIpcMsgVpn);
        // A start that never came up told the app why; a stop adds no error.
        EXPECT_EQ(std::count(cases_.begin(), cases_.end(), "error"), c.config && !c.cameUp ? 1 : 0);
        EXPECT_EQ(std::count(cases_.begin(), cases_.end(), "onSummaryInfoUpdate"), c.summary ? 1 : 0);
        // A summary reported takes the pending events with it.
        EXPECT_EQ(ZvSummaryInfoManager::shared().getEventInfos().empty(), c.summary);
        ZvSummaryInfoManager::shared().resetForTesting();
    }
}

// A connected tunnel's summary counts as accelerated from the moment its
// settings applied until its stop; with keepAlive, UDP going direct ends
// one session and coming back starts the next. The extension runs no
// measurement here: no measurement summary is asked for and no error line
// is written for it.
TEST_F(TunnelManagerTest, SummaryOfAConnectedTunnel) {
    // A controllable clock gives exact session times. For example, start at 1000 and end at 4500
    // yields connectTime 3500.
    struct Case {
        const char *name;
        bool keepAlive;
        // (startTime, endTime) of each summary the app gets
        std::vector<std::pair<int64_t, int64_t>> sessions;
        // The app's session name in the start options, and the one each summary carries.
        std::optional<std::string> given, carried;
    } cases[] = {
        {"plain", false, {{1000, 4500}}, std::nullopt, std::nullopt},
        {"UDP direct and back", true, {{1000, 2000}, {3000, 4500}}, "s7", "s7"},
        {"a session name too long is not carried", false, {{1000, 4500}}, std::string(65, 'n'), std::nullopt},
        {"an empty session name is not carried", false, {{1000, 4500}}, "", std::nullopt},
    };
    std::atomic<int64_t> now{0};
    ZvSummaryInfoManager::shared().setClockForTesting([&] { return now.load(); });
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(zv_app_group_container(kGroup));
        newHost();
        syslog.take();
        engine->calls.clear();
        // The session starts when settings apply at this clock value.
        now = 1000;
        ZvTunnelOptions options{{kZvTunnelConfigKey, configJson(c.keepAlive)}};
        if (c.given) options[kZvTunnelSessionKey] = *c.given;
        ASSERT_FALSE(start(options));
        if (c.keepAlive) {
            // With keepAlive, going direct at 2000 closes the first session as 1000 to 2000.
            // Returning at 3000 opens the second, which endHost closes at 4500.
            now = 2000;
            ASSERT_EQ(askHost(zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::updateDirect{true, true}})), kSuccess);
            now = 3000;
            ASSERT_EQ(askHost(zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::updateDirect{false, true}})), kSuccess);
        }
        now = 4500;
        endHost();
        std::vector<std::pair<int64_t, int64_t>> sessions;
        for (auto &m : sent(kZvIpcMsgVpn)) {
            if (m.begin().key() != "onSummaryInfoUpdate") continue;
            // The summary travels as JSON inside a string, so it is parsed a second time here.
            json j = json::parse(m["onSummaryInfoUpdate"]["summaryInfo"].get<std::string>());
            EXPECT_EQ(j["isAccSuccess"], true);
            EXPECT_EQ(j["accType"], "vpn");
            EXPECT_EQ(j["connectTime"], j["endTime"].get<int64_t>() - j["startTime"].get<int64_t>());
            sessions.push_back({j["startTime"].get<int64_t>(), j["endTime"].get<int64_t>()});
            auto &msg = m["onSummaryInfoUpdate"];
            EXPECT_EQ(msg.contains("session") ? std::optional<std::string>(msg["session"]) : std::nullopt, c.carried);
        }
        EXPECT_EQ(sessions, c.sessions);
        // No measurement ran, so no measurement summary may be requested from the engine.
        EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "GetZvMetricSummary(2)"), 0);
        ZvLogger::flush();
        EXPECT_FALSE(systemLogHas("getSummaryInfo failed"));
    }
}

// The app sees vpnIsActivated, then the escape's error, then a summary, except with keepAlive and
// udpDirect both on, where no summary follows.
TEST_F(TunnelManagerTest, EscapeTellsTheAppThenCancels) {
    struct Case {
        bool keepAlive, udpDirect;
        std::vector<std::string> vpnCases;
    } cases[] = {
        {false, false, {"vpnIsActivated", "error", "onSummaryInfoUpdate"}},
        {true, true, {"vpnIsActivated", "error"}},
    };
    for (auto &c : cases) {
        std::filesystem::remove_all(zv_app_group_container(kGroup));
        // The host is reused across cases, so the stop count is reset per case.
        record.stops = 0;
        ASSERT_FALSE(startWith(configJson(c.keepAlive, c.udpDirect)));
        ASSERT_EQ(askHost(measureBytes()), kSuccess);
        // As the tracker escapes: the exception event is raised, then the escape.
        ZvCallbackManager::measure().notifyAccException(-6, "probes silent");
        manager->accEscape(-6, "probes silent");
        // The event has not reached the app yet, so the tunnel still serves.
        EXPECT_EQ(askHost(zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::stopMeasure{}})), kSuccess);
        // Still connected: the escape's cancel waits for the exception event to be delivered.
        EXPECT_EQ(host->status("vpn"), ZvVpnStatus::connected);
        callbacks->runPending();
        ASSERT_TRUE(eventually([&] { return host->status("vpn") == ZvVpnStatus::disconnected; }, 10000));
        EXPECT_EQ(sentCases(kZvIpcMsgMeasure), std::vector<std::string>{"onAccException"});
        EXPECT_EQ(record.stops.load(), 0);  // cancelled, not stopped
        EXPECT_EQ(sentCases(kZvIpcMsgVpn), c.vpnCases);
        auto msgs = sent(kZvIpcMsgVpn);
        // The second VPN message carries the escape's code, the error domain, and its text.
        EXPECT_EQ(msgs.at(1), json::parse(R"({"error":{"code":-6,"domain":"com.kestrune.zvacc","msg":"probes silent"}})"));
        EXPECT_FALSE(manager->measureTracker()->isEnabled());
    }
}

// Measurement events reach the app's channel as they reach the wrapper.
TEST_F(TunnelManagerTest, MeasureEventsGoToTheChannel) {
    ASSERT_FALSE(startWith(configJson()));
    ASSERT_EQ(askHost(measureBytes()), kSuccess);
    callbacks->runPending();  // the wrapper's registration
    auto &m = ZvCallbackManager::measure();
    // Four events are relayed one by one to the measure channel in the same order, each in its own
    // case form. onAccException's code goes under errorCode.
    m.notifyStartZvAcc(1);
    m.notifyStopZvAcc(2, "stop");
    m.notifyAccException(-6, "escape");
    m.notifyRttUpdate(1, 42);
    m.notifyNoPolicy(3, std::nullopt);  // not relayed
    callbacks->runPending();
    std::vector<json> want = {
        json::parse(R"({"onStartZvAcc":{"code":1}})"),
        json::parse(R"({"onStopZvAcc":{"code":2,"msg":"stop"}})"),
        json::parse(R"({"onAccException":{"errorCode":-6,"msg":"escape"}})"),
        json::parse(R"({"onRttChanged":{"type":1,"rtt":42}})"),
    };
    EXPECT_EQ(sent(kZvIpcMsgMeasure), want);
}

// The system log's "messageType:" line names the request without secrets.
TEST_F(TunnelManagerTest, MessageTypeLineHoldsNoSecret) {
    // Registration parameters with secret values, which the log line must not reveal.
    ZvTunnel::syncAccSettingToVPN s;
    s.registerParam = {"dk-secret", "dev-secret", 10};
    struct Case {
        std::string bytes, prefix;
    } cases[] = {
        {zv_msg_encode(ZvTunnel::AppMsg{s}), "messageType:syncAccSettingToVPN"},
        {measureBytes(), "messageType:startMeasure"},
        {R"({"updateDirect":{"direct":true,"isUDP":true}})", "messageType:updateDirect(direct: true, isUDP: true)"},
    };
    for (auto &c : cases) {
        syslog.take();
        ask(c.bytes);
        auto lines = syslog.take();
        // rfind(prefix, 0) == 0 tests whether the line starts with the prefix.
        auto it = std::find_if(lines.begin(), lines.end(), [](auto &l) { return l.rfind("messageType:", 0) == 0; });
        ASSERT_NE(it, lines.end()) << c.prefix;
        // updateDirect's line also shows both of its flags; the others show the case name only.
        EXPECT_EQ(it->rfind(c.prefix, 0), 0u) << *it;
        for (auto &l : lines) {
            EXPECT_EQ(l.find("dk-secret"), std::string::npos) << l;
            EXPECT_EQ(l.find("dev-secret"), std::string::npos) << l;
        }
    }
}

}  // namespace
}  // namespace zvacc::test

namespace zvacc::test {
namespace {

// The tracker owns its queue: work left queued when the manager goes must
// not keep the tracker (and so the queue) alive.
TEST_F(TunnelManagerTest, QueuedTrackerWorkKeepsNothingAlive) {
    // Each request leaves tracker work queued with keepAlive on. pendingCount checks that the
    // queue really holds work, so the expiry checks are not trivially true.
    const char *requests[] = {R"({"stopMeasure":{}})", R"({"updateDirect":{"direct":true,"isUDP":true}})"};
    for (const char *r : requests) {
        SCOPED_TRACE(r);
        auto queue = std::make_shared<ZvManualQueue>("left");
        auto m = ZvPacketTunnelManagerImpl::create(queue);
        {
            Provider idle(m, &record);
            m->startTunnel(&idle, ZvTunnelOptions{{kZvTunnelConfigKey, configJson(true, false)}}, [](auto) {});
        }
        // A null reply completion: nothing waits for an answer, only the queued work matters.
        m->handleAppMessage(r, nullptr);
        ASSERT_GT(queue->pendingCount(), 0u);
        std::weak_ptr<ZvMeasureTracker> tracker = m->measureTracker();
        std::weak_ptr<ZvQueue> q = queue;
        m.reset();
        queue.reset();
        // Once the manager and the local queue handle are dropped, queued closures must hold
        // neither the tracker nor, through it, the queue.
        EXPECT_TRUE(tracker.expired());
        EXPECT_TRUE(q.expired());
    }
}

}  // namespace
}  // namespace zvacc::test
