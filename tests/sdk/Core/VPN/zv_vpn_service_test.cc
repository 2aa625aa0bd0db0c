// VPN mode through ZvAccClient against the in-process tunnel host and a
// scripted extension: the route lists, finding or creating the tunnel
// configuration, what a start hands the extension, the tunnel status as the
// shared status, stop, resume, the status query, the direct switches and
// the summary events.
#include "sdk/Core/VPN/zv_vpn_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "sdk/Core/VPN/vpn_fixture.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/ZvNative/Metric/zv_metric_native.h"

namespace zvacc::test {
namespace {

using V = std::vector<std::string>;
using namespace std::chrono_literals;

std::string routes(const std::vector<std::shared_ptr<Ipv4Route>> &list) {
    std::string s;
    for (auto &r : list) s += r->description();
    return s;
}

TEST(VpnRouteLists, HostListsMeasuredAddressesAndProbeHosts) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> detect;
        std::string probes;
        std::string white;
    } cases[] = {
        {"nothing measured: the host's own lists", {}, "", "[10.9.0.0/255.255.0.0]"},
        {"a measured address adds its value, never its key", {{"7.7.7.7", "5.6.7.8"}}, "",
         "[10.9.0.0/255.255.0.0][5.6.7.8/255.255.255.255]"},
        {"host:port gives the host", {}, "1.2.3.4:8000", "[10.9.0.0/255.255.0.0][1.2.3.4/255.255.255.255]"},
        {"empty entries and an entry of colons add nothing", {}, ";;1.2.3.4:1;::;;2.2.2.2:2;",
         "[10.9.0.0/255.255.0.0][1.2.3.4/255.255.255.255][2.2.2.2/255.255.255.255]"},
        {"an entry without a colon is a route as a whole", {}, "3.3.3.3", "[10.9.0.0/255.255.0.0][3.3.3.3/255.255.255.255]"},
        {"a leading colon is dropped", {}, ":4.4.4.4:9", "[10.9.0.0/255.255.0.0][4.4.4.4/255.255.255.255]"},
        {"duplicates stay, measured before probes", {{"a", "1.2.3.4"}}, "1.2.3.4:1",
         "[10.9.0.0/255.255.0.0][1.2.3.4/255.255.255.255][1.2.3.4/255.255.255.255]"},
    };
    for (auto &c : cases) {
        AccConfig config;
        config.whiteList = {std::make_shared<Ipv4Route>("10.9.0.0", "255.255.0.0")};
        config.blackList = {std::make_shared<Ipv4Route>("192.168.0.0", "255.255.0.0")};
        auto lists = ZvVpnService::cutIpList(config, c.detect, c.probes);
        EXPECT_EQ(routes(lists.whiteList), c.white) << c.name;
        EXPECT_EQ(routes(lists.blackList), "[192.168.0.0/255.255.0.0]") << c.name;
        EXPECT_TRUE(config.whiteList.empty() && config.blackList.empty()) << c.name;
    }
}

class VpnServiceTest : public VpnFixture {
  protected:
    void SetUp() override {
        VpnFixture::SetUp();
        ZvSummaryInfoManager::shared().resetForTesting();
        client = newClient();
        service = serviceOf(client);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> l(ext->mu);
            for (auto &done : ext->heldStops) done();
            ext->heldStops.clear();
        }
        service.reset();
        client.reset();
        ZvSummaryInfoManager::shared().resetForTesting();
        VpnFixture::TearDown();
    }
    // A client in VPN mode, as a (new) app process makes it.
    std::shared_ptr<ZvAccClient> newClient() {
        auto c = ZvAccClient::Impl::createWithQueues(std::make_shared<ZvSerialQueue>("vpn-work"),
                                                     std::make_shared<ZvSerialQueue>("vpn-status"));
        c->setAccType(AccType::vpn);
        return c;
    }
    static std::shared_ptr<ZvVpnService> serviceOf(const std::shared_ptr<ZvAccClient> &c) {
        return std::dynamic_pointer_cast<ZvVpnService>(c->impl().service());
    }
    std::shared_ptr<AccConfig> config() {
        auto c = std::make_shared<AccConfig>();
        c->vpnName = "zv-test";
        c->vpnTargetBundleId = "com.example.tunnel";
        c->groupId = "group.vpn";
        c->whiteList = {std::make_shared<Ipv4Route>("10.9.0.0", "255.255.0.0")};
        c->blackList = {std::make_shared<Ipv4Route>("192.168.0.0", "255.255.0.0")};
        for (auto k : {AccConfig::KEY_SECRET_KEY_ID, AccConfig::KEY_CIPHERTEXT, AccConfig::KEY_SIGNTURE})
            c->setString("v", k);
        return c;
    }
    // Waits until the status is s and every queue involved is quiet.
    bool settles(AccStatus s, const std::shared_ptr<ZvAccClient> &c = nullptr) {
        auto cl = c ? c : client;
        bool ok = eventually([&] {
            zvMainQueue().sync([] {});
            return cl->status() == s;
        }, 10000);
        zvMainQueue().sync([] {});
        cl->impl().workQueue->sync([] {});
        zvMainQueue().sync([] {});
        return ok;
    }
    // Host callbacks about the status, in order; waits for at least n (a
    // status is stored before its callbacks are queued).
    V statusEvents(size_t n = 0) {
        V out;
        eventually([&] {
            for (auto &e : events())
                if (e.rfind("status", 0) == 0 || e.rfind("fail", 0) == 0) out.push_back(e);
            return out.size() >= n;
        }, 10000);
        return out;
    }
    std::shared_ptr<ZvVpnConnection> connection(const std::string &name = "zv-test") {
        std::promise<std::shared_ptr<ZvVpnConnection>> p;
        ZvTunnelProviderManager::loadAllFromPreferences([&](auto all, auto) {
            std::shared_ptr<ZvVpnConnection> c;
            for (auto &m : all)
                if (m->localizedDescription == name) c = m->connection();
            p.set_value(c);
        });
        return p.get_future().get();
    }
    // Waits until the tunnel's status, as the host has it and as the service's
    // own connection has been told it, passes the test. A freshly loaded
    // connection reads the host at once, while the service's hears of it
    // through the host's events a little later; a start before that would
    // still find the tunnel running.
    bool tunnelSeen(const std::function<bool(const std::shared_ptr<ZvVpnConnection> &)> &ok) {
        return eventually([&] {
            zvMainQueue().sync([] {});
            auto s = serviceOf(client);
            auto own = s ? s->tunnelConnection() : nullptr;
            return ok(connection()) && (!own || ok(own));
        }, 10000);
    }
    // Waits until the named configuration exists and its tunnel's status is s.
    bool tunnelReaches(ZvVpnStatus s) {
        return tunnelSeen([s](auto &c) { return c && c->status() == s; });
    }
    // Waits until the start says it waits for the old tunnel to end.
    bool startWaitsForTheOldTunnel() {
        return eventually([&] {
            for (auto &l : syslog.take())
                if (l.find("vpn has been started early, will restart") != std::string::npos) return true;
            return false;
        }, 10000);
    }
    void replyToEverything(const std::string &bytes) { ext->replyWith(bytes); }
    static std::vector<int64_t> pendingEvents() {
        std::vector<int64_t> out;
        for (auto &e : ZvSummaryInfoManager::shared().getEventInfos()) out.push_back(e.event);
        return out;
    }

    std::shared_ptr<ZvAccClient> client;
    std::shared_ptr<ZvVpnService> service;
    bool failLoads = false;
};


// Each is -3 "create vpn error", with the tunnel host's error as its reason
// (the recorder shows the reason where there is one).
TEST_F(VpnServiceTest, EachFailureToFindOrCreateTheConfiguration) {
    struct Case {
        const char *name;
        int failLoadAt;
        bool failSave;
        const char *reason;
    } cases[] = {
        {"loading all fails", 1, false, "com.kestrune.zvacc.tunnel 3 load refused"},
        {"saving fails", 0, true, "com.kestrune.zvacc.tunnel 4 save refused"},
        {"loading again after the save fails", 2, false, "com.kestrune.zvacc.tunnel 3 load refused"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failLoadAt) host->failLoadIn(c.failLoadAt);
        if (c.failSave) host->failSave = ZvTunnelError{4, kZvTunnelErrorDomain, "save refused"};
        auto fresh = newClient();
        fresh->start(config());
        EXPECT_TRUE(settles(AccStatus::idle, fresh));
        EXPECT_EQ(statusEvents(3),
                  (V{"status 1 0 1", "status 0 2 1", std::string("fail -3 ") + c.reason}));
        EXPECT_EQ(std::get<std::string>(*store->object(kZvVpnNameKey)), "zv-test");
        EXPECT_TRUE(ext->starts.empty());
        host->failSave.reset();
    }
}

// The first start: the configuration is made, the extension gets the host's
// lists plus the measured /32 routes with the options (no extension was
// there for the message), and the tunnel's connection makes the status.
TEST_F(VpnServiceTest, FirstStartHandsTheExtensionItsSettings) {
    struct Case {
        bool keepAlive, udpDirect;
        AccStatus want;
    } cases[] = {{false, false, AccStatus::started},
                 {true, false, AccStatus::started},
                 {false, true, AccStatus::started},
                 {true, true, AccStatus::launched}};
    zv_seams().detectIpMap = [] { return std::map<std::string, std::string>{{"wifi", "5.6.7.8"}}; };
    zv_seams().probeAddrs = [] { return std::string("1.2.3.4:8000;"); };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.keepAlive) + std::to_string(c.udpDirect));
        client->addEventInfo(11, "before");
        ZvMetricNative::setEnableSocks(true);
        auto cfg = config();
        cfg->keepAlive = c.keepAlive;
        cfg->udpDirect = c.udpDirect;
        client->start(cfg);
        ASSERT_TRUE(settles(c.want));
        EXPECT_EQ(statusEvents(2), (V{"status 1 0 1", "status " + std::to_string(rawValue(c.want)) + " 0 1"}));
        EXPECT_FALSE(ZvMetricNative::enableSocks());

        ZvTunnelOptions options;
        {
            std::lock_guard<std::mutex> l(ext->mu);
            ASSERT_EQ(ext->starts.size(), 1u);
            options = ext->starts[0];
            ext->starts.clear();
        }
        auto sent = AccConfig::fromJson(options.at(kZvTunnelConfigKey));
        ASSERT_TRUE(sent);
        EXPECT_EQ((*sent.value)->vpnName, "zv-test");
        EXPECT_TRUE((*sent.value)->whiteList.empty() && (*sent.value)->blackList.empty());
        auto sync = zv_app_msg_decode(options.at(kZvTunnelSyncKey));
        ASSERT_TRUE(sync);
        auto &s = std::get<ZvTunnel::syncAccSettingToVPN>(*sync.value);
        EXPECT_EQ(routes(s.ipList.whiteList),
                  "[10.9.0.0/255.255.0.0][5.6.7.8/255.255.255.255][1.2.3.4/255.255.255.255]");
        EXPECT_EQ(routes(s.ipList.blackList), "[192.168.0.0/255.255.0.0]");
        ASSERT_EQ(s.eventInfos.size(), 1u);
        EXPECT_EQ(s.eventInfos[0].msg, "before");
        // They reached an extension with the options: no longer pending.
        EXPECT_TRUE(pendingEvents().empty());
        EXPECT_TRUE(ext->takeMessages().empty());  // no extension ran for the message
        EXPECT_EQ(std::get<std::string>(*store->object(kZvVpnNameKey)), "zv-test");

        client->stop();
        ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnected));
        EXPECT_EQ(statusEvents(1), V{"status 0 1 1"});
    }
}

// A start while another run's tunnel is up: the running extension gets the
// message (and the events with it), the tunnel stops and starts again with
// options that carry no events a second time.
TEST_F(VpnServiceTest, StartWhileConnectedSyncsStopsAndStartsAgain) {
    auto other = savedManager("zv-test");
    ASSERT_FALSE(other->connection()->startVPNTunnel({}));
    ASSERT_TRUE(reaches(other->connection(), ZvVpnStatus::connected));
    replyToEverything(R"({"success":{}})");
    client->addEventInfo(21, "noted");
    client->start(config());
    ASSERT_TRUE(settles(AccStatus::started));
    auto messages = ext->takeMessages();
    ASSERT_EQ(messages.size(), 1u);
    auto first = zv_app_msg_decode(messages[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<ZvTunnel::syncAccSettingToVPN>(*first.value).eventInfos.size(), 1u);
    std::lock_guard<std::mutex> l(ext->mu);
    ASSERT_EQ(ext->starts.size(), 2u);
    auto again = zv_app_msg_decode(ext->starts[1].at(kZvTunnelSyncKey));
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::get<ZvTunnel::syncAccSettingToVPN>(*again.value).eventInfos.empty());
    EXPECT_TRUE(pendingEvents().empty());
}

// A tunnel start that fails reports it, and the next start is not refused.
// The failure's reason is the tunnel host's, with the provider looked up.
TEST_F(VpnServiceTest, ATunnelStartThatFailsEndsTheStart) {
    struct Case {
        const char *name;
        std::function<void(AccConfig &)> arrange;
        const char *reason;
    } cases[] = {
        {"options over the host's limit", [](AccConfig &c) { c.setString(std::string(1 << 20, 'a'), "big"); },
         "com.kestrune.zvacc.tunnel -2 start options too large (provider com.example.tunnel)"},
        {"the running tunnel does not stop within the bound",
         [this](AccConfig &) {
             auto other = savedManager("zv-test");
             ASSERT_FALSE(other->connection()->startVPNTunnel({}));
             ASSERT_TRUE(reaches(other->connection(), ZvVpnStatus::connected));
             std::lock_guard<std::mutex> l(ext->mu);
             ext->holdStop = true;
             service->setBoundsForTesting({50ms, 50ms});
         },
         "com.kestrune.zvacc.tunnel 1 tunnel already running (provider com.example.tunnel)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        c.arrange(*cfg);
        client->start(cfg);
        ASSERT_TRUE(settles(AccStatus::idle));
        EXPECT_EQ(statusEvents(3), (V{"status 1 0 1", "status 0 2 1", std::string("fail -3 ") + c.reason}));
        client->start(config());
        EXPECT_EQ(statusEvents(1).front(), "status 1 0 1");
        ASSERT_TRUE(eventually([&] { return client->status() != AccStatus::launching; }, 10000));
        {
            std::lock_guard<std::mutex> l(ext->mu);
            ext->holdStop = false;
            for (auto &done : ext->heldStops) done();
            ext->heldStops.clear();
        }
        client->stop();
        ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnected));
        settles(AccStatus::idle);
        events();
    }
}

// A failure checked for its start and then made: a stop and a new start
// coming between the check and the change leave the new start alone, which
// goes on to its own tunnel. The stop is the old start's answer.
TEST_F(VpnServiceTest, AFailureCheckedBeforeAStopAndANewStartIsNotTheNewStarts) {
    struct Case {
        const char *name;
        std::function<void(AccConfig &)> arrange;     // before the first start
        std::function<void()> fail;                   // once it started; none: the start fails
        V before;                                     // what the first start told before its failure
    } cases[] = {
        {"the configuration cannot be loaded", [this](AccConfig &) { host->failLoadIn(1); }, nullptr,
         {"status 1 0 1"}},
        {"the tunnel host refuses the tunnel",
         [](AccConfig &c) { c.setString(std::string(1 << 20, 'a'), "big"); }, nullptr, {"status 1 0 1"}},
        {"the tunnel disconnects", [](AccConfig &) {},
         [this] { savedManager("zv-test")->connection()->stopVPNTunnel(); }, {"status 1 0 1", "status 3 0 1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto once = std::make_shared<std::atomic<bool>>(false);
        service->setBeforeFailureForTesting([this, once] {
            if (once->exchange(true)) return;
            client->stop();
            client->start(config());
        });
        auto cfg = config();
        c.arrange(*cfg);
        client->start(cfg);
        if (c.fail) {
            ASSERT_TRUE(settles(AccStatus::started));
            c.fail();
        }
        ASSERT_TRUE(eventually([&] { return once->load(); }, 10000));
        EXPECT_TRUE(settles(AccStatus::started));
        V want = c.before;
        for (auto e : {"status 0 1 1", "status 1 0 1", "status 3 0 1"}) want.push_back(e);
        EXPECT_EQ(statusEvents(want.size()), want);
        service->setBeforeFailureForTesting(nullptr);
        client->stop();
        ASSERT_TRUE(tunnelSeen([](auto &t) { return !t || t->status() == ZvVpnStatus::disconnected; }));
        settles(AccStatus::idle);
        events();
    }
}

// A stop while a start waits for a tunnel to go down answers that start:
// idle at once, and when the wait ends no tunnel comes up and nothing more
// is heard. The tunnel waited for is this run's, left disconnecting by the
// stop before, or another run's, still connected.
TEST_F(VpnServiceTest, AStopWhileTheStartWaitsForTheOldTunnelEndsIt) {
    auto holdStops = [this](bool hold) {
        std::lock_guard<std::mutex> l(ext->mu);
        ext->holdStop = hold;
        if (hold) return;
        for (auto &done : ext->heldStops) done();
        ext->heldStops.clear();
    };
    struct Case {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"this run's tunnel, stopping",
         [&] {
             client->start(config());
             ASSERT_TRUE(settles(AccStatus::started));
             holdStops(true);
             client->stop();
             ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnecting));
         }},
        {"another run's tunnel, connected",
         [&] {
             auto other = savedManager("zv-test");
             ASSERT_FALSE(other->connection()->startVPNTunnel({}));
             ASSERT_TRUE(reaches(other->connection(), ZvVpnStatus::connected));
             holdStops(true);
         }},
    };
    // Bounded far beyond the test: the wait ends when the held stop is let go.
    service->setBoundsForTesting({std::chrono::milliseconds(120000), std::chrono::milliseconds(3000)});
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        settles(AccStatus::idle);
        events();
        size_t starts;
        {
            std::lock_guard<std::mutex> l(ext->mu);
            starts = ext->starts.size();
        }
        syslog.take();
        client->start(config());
        ASSERT_TRUE(startWaitsForTheOldTunnel());
        client->stop();
        EXPECT_EQ(client->status(), AccStatus::idle);
        holdStops(false);
        ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnected));
        // The start's step has run to its end on the work queue.
        settles(AccStatus::idle);
        EXPECT_EQ(connection()->status(), ZvVpnStatus::disconnected);
        EXPECT_EQ(statusEvents(2), (V{"status 1 0 1", "status 0 1 1"}));
        std::lock_guard<std::mutex> l(ext->mu);
        EXPECT_EQ(ext->starts.size(), starts);
    }
}

// A stop between the client's check and the service taking the start over
// ends that start too: no tunnel comes of it, also when another start is
// launching by the time its step runs, and that start gets its own tunnel.
TEST_F(VpnServiceTest, AStopBeforeTheServiceTakesTheStartEndsIt) {
    auto stopped = service->beginStart();
    ASSERT_TRUE(stopped);
    client->stop();
    auto next = service->beginStart();  // the next start, launching
    ASSERT_TRUE(next);
    syslog.take();
    EXPECT_FALSE(service->startFor(*stopped, config(), client));
    ASSERT_TRUE(eventually([&] {
        for (auto &l : syslog.take())
            if (l.find("start stopped before its tunnel") != std::string::npos) return true;
        return false;
    }, 10000));
    {
        std::lock_guard<std::mutex> l(ext->mu);
        EXPECT_TRUE(ext->starts.empty());
    }
    EXPECT_EQ(client->status(), AccStatus::launching);
    EXPECT_FALSE(service->startFor(*next, config(), client));
    ASSERT_TRUE(settles(AccStatus::started));
    EXPECT_EQ(statusEvents(4), (V{"status 1 0 1", "status 0 1 1", "status 1 0 1", "status 3 0 1"}));
    std::lock_guard<std::mutex> l(ext->mu);
    EXPECT_EQ(ext->starts.size(), 1u);
}

// The summary the ended session's extension passes while the next start
// waits for its tunnel to go down reaches the host, once.
TEST_F(VpnServiceTest, ARestartKeepsTheEndedSessionsSummary) {
    client->start(config());
    ASSERT_TRUE(settles(AccStatus::started));
    {
        std::lock_guard<std::mutex> l(ext->mu);
        ext->holdStop = true;
    }
    client->stop();
    ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnecting));
    settles(AccStatus::idle);
    events();
    syslog.take();
    client->start(config());
    ASSERT_TRUE(startWaitsForTheOldTunnel());
    // As the extension does in its stop: the summary, then stopped.
    passFromExtension("group.vpn", kZvIpcMsgVpn, R"({"onSummaryInfoUpdate":{"summaryInfo":"{\"session\":1}"}})");
    {
        std::lock_guard<std::mutex> l(ext->mu);
        ext->holdStop = false;
        for (auto &done : ext->heldStops) done();
        ext->heldStops.clear();
    }
    ASSERT_TRUE(settles(AccStatus::started));
    V summaries;
    EXPECT_TRUE(eventually([&] {
        for (auto &e : events())
            if (e.rfind("summary ", 0) == 0) summaries.push_back(e);
        return !summaries.empty();
    }, 10000));
    service->delivery()->drainMessages();
    for (auto &e : events())
        if (e.rfind("summary ", 0) == 0) summaries.push_back(e);
    EXPECT_EQ(summaries, V{"summary {\"session\":1}"});
}

// One summary per start: a start stopped while its tunnel came up has the
// stop's (the app's own), and the summary that tunnel's extension sends on
// its stop is not passed on; a session that connected has its extension's.
// A summary naming no session, or another one, is passed on as it comes.
TEST_F(VpnServiceTest, EachStartHasOneSummary) {
    struct Case {
        const char *name;
        bool connects;
        const char *extensionSession;  // "own": the start's session; null: none named
        size_t summaries;              // the host gets, after the stop
        bool appsOwn;                  // one of them the app's own
    } cases[] = {
        {"stopped while its tunnel comes up", false, "own", 1, true},
        {"stopped while its tunnel comes up, another session's summary", false, "other", 2, true},
        {"stopped while its tunnel comes up, a summary naming no session", false, nullptr, 2, true},
        {"connected, then stopped", true, "own", 1, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before;
        {
            std::lock_guard<std::mutex> l(ext->mu);
            ext->holdStart = !c.connects;
            before = ext->starts.size();
        }
        events();
        client->start(config());
        if (c.connects) {
            ASSERT_TRUE(settles(AccStatus::started));
        } else {
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> l(ext->mu);
                return ext->starts.size() > before;
            }, 10000));
        }
        std::string session;
        {
            std::lock_guard<std::mutex> l(ext->mu);
            ext->holdStart = false;
            auto &options = ext->starts.back();
            ASSERT_TRUE(options.count(kZvTunnelSessionKey));
            session = options.at(kZvTunnelSessionKey);
        }
        client->stop();
        ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnected));
        settles(AccStatus::idle);
        // As the extension does in its stop.
        nlohmann::json msg = {{"summaryInfo", R"({"isAccSuccess":true})"}};
        if (c.extensionSession)
            msg["session"] = std::string(c.extensionSession) == "own" ? session : c.extensionSession;
        passFromExtension("group.vpn", kZvIpcMsgVpn, nlohmann::json{{"onSummaryInfoUpdate", msg}}.dump());
        service->delivery()->drainMessages();
        V summaries;
        for (auto &e : events())
            if (e.rfind("summary ", 0) == 0) summaries.push_back(e);
        EXPECT_EQ(summaries.size(), c.summaries) << testing::PrintToString(summaries);
        size_t own = std::count_if(summaries.begin(), summaries.end(), [](const std::string &e) {
            return e.find(R"("isAccSuccess":false)") != std::string::npos;
        });
        EXPECT_EQ(own, c.appsOwn ? 1u : 0u) << testing::PrintToString(summaries);
    }
}

// A start stopped at once, before the client took its configuration, has
// the app's summary, made with its own mode: in a fresh app too, and after
// a session of another mode.
TEST_F(VpnServiceTest, AStartStoppedAtOnceHasASummaryOfItsOwnMode) {
    struct Case {
        const char *name;
        bool sessionBefore;
    } cases[] = {
        {"a fresh app's first start", false},
        {"after a session of another mode", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sessionBefore) {
            auto first = config();
            first->accMode = AccMode::redundant;
            client->start(first);
            ASSERT_TRUE(settles(AccStatus::started));
            client->stop();
            ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnected));
            ASSERT_TRUE(settles(AccStatus::idle));
        }
        events();
        // The work queue held: the start's work has not begun when the stop comes.
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        client->impl().workQueue->async([held] { held.wait(); });
        auto cfg = config();
        cfg->accMode = AccMode::fastSwitching;
        client->start(cfg);
        client->stop();
        release.set_value();
        ASSERT_TRUE(settles(AccStatus::idle));
        V summaries;
        eventually([&] {
            for (auto &e : events())
                if (e.rfind("summary ", 0) == 0) summaries.push_back(e);
            return !summaries.empty();
        }, 10000);
        EXPECT_EQ(summaries.size(), 1u) << testing::PrintToString(summaries);
        if (summaries.empty()) continue;
        EXPECT_NE(summaries[0].find(R"("accType":"vpn")"), std::string::npos) << summaries[0];
        EXPECT_NE(summaries[0].find(R"("accMode":3)"), std::string::npos) << summaries[0];
    }
}

// What each tunnel status does to the shared status, and the extension's
// error kept for one disconnect.
TEST_F(VpnServiceTest, TunnelStatusBecomesTheSharedStatus) {
    auto extensionError = [this] {
        passFromExtension("group.vpn", kZvIpcMsgVpn, R"({"error":{"code":-9,"domain":"ext","msg":"core stopped"}})");
    };
    // The extension cancels its tunnel when it gets the next message.
    auto cancel = [this] {
        ext->setAnswer([](ZvPacketTunnelProvider &p, const std::string &, ZvPacketTunnelProvider::ReplyCompletion) {
            p.cancelTunnelWithError(ZvTunnelError{-9, "ext", "core stopped"});
        });
        service->delivery()->sendToVpn(ZvTunnel::stopMeasure{}, nullptr);
    };
    struct Case {
        const char *name;
        bool holdStart;
        std::function<void()> act;
        V want;
    } cases[] = {
        {"removed while started", false, [this] { host->remove("zv-test", [](auto) {}); },
         {"status 0 2 1", "fail -5 [status]invalid"}},
        {"removed while launching", true, [this] { host->remove("zv-test", [](auto) {}); },
         {"status 0 2 1", "fail -3 [status]invalid"}},
        {"the extension ends without a word", false, cancel, {"status 0 2 1", "fail -3 [status] connection fail"}},
        {"the extension reports its error, then ends", false,
         [&] {
             extensionError();
             cancel();
         },
         {"status 0 2 1", "fail -9 core stopped"}},
        {"two reports: the later one counts", false,
         [&] {
             passFromExtension("group.vpn", kZvIpcMsgVpn, R"({"error":{"code":-8,"domain":"ext","msg":"first"}})");
             extensionError();
             cancel();
         },
         {"status 0 2 1", "fail -9 core stopped"}},
        // As when the disconnect's drain on the main queue takes in the
        // later report while the earlier one, passed on the channel's
        // thread, still waits in that queue.
        {"two reports: the later one taken in on the main queue", false,
         [&] {
             zvMainQueue().sync([&] {
                 std::thread([&] { service->handleVPNProcess(ZvError("ext", -8, "first", std::nullopt)); }).join();
                 service->handleVPNProcess(ZvError("ext", -9, "core stopped", std::nullopt));
             });
             cancel();
         },
         {"status 0 2 1", "fail -9 core stopped"}},
        {"the report was used once", false, cancel, {"status 0 2 1", "fail -3 [status] connection fail"}},
        // The extension passes on what the tunnel host refused it: a
        // connection failure whose reason is the host's.
        {"the tunnel host's refusal, then the start fails", true,
         [&] {
             passFromExtension("group.vpn", kZvIpcMsgVpn,
                               R"({"error":{"code":106,"domain":"com.kestrune.zvacc.tunnel","msg":"another tunnel holds the network settings"}})");
             host->stop("zv-test");
         },
         {"status 0 2 1", "fail -3 com.kestrune.zvacc.tunnel 106 another tunnel holds the network settings"}},
        {"a stop is silent", false, [this] { client->stop(); }, {"status 0 1 1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> l(ext->mu);
            ext->holdStart = c.holdStart;
        }
        ext->setAnswer(nullptr);
        client->start(config());
        if (c.holdStart)
            ASSERT_TRUE(tunnelReaches(ZvVpnStatus::connecting));
        else
            ASSERT_TRUE(settles(AccStatus::started));
        statusEvents(c.holdStart ? 1 : 2);
        c.act();
        ASSERT_TRUE(settles(AccStatus::idle));
        ASSERT_TRUE(tunnelSeen([](auto &conn) {
            return !conn || conn->status() == ZvVpnStatus::disconnected || conn->status() == ZvVpnStatus::invalid;
        }));
        settles(AccStatus::idle);
        EXPECT_EQ(statusEvents(c.want.size()), c.want);
    }
}

// Another app run finds the same tunnel by the stored name: the status
// query, the resume to the extension's configuration, and the stop.
TEST_F(VpnServiceTest, ALaterRunQueriesResumesAndStops) {
    client->start(config());
    ASSERT_TRUE(settles(AccStatus::started));
    statusEvents(2);
    auto running = std::make_shared<AccConfig>();
    running->vpnName = "zv-test";
    running->groupId = "group.vpn";
    running->keepAlive = running->udpDirect = true;
    replyToEverything(zv_msg_encode(ZvTunnel::VpnMsg(ZvTunnel::resumedFromVPN{running})));

    // The first run ends; its tunnel keeps running.
    service.reset();
    client.reset();
    auto later = client = newClient();
    auto query = [&] {
        std::promise<int64_t> p;
        later->getVpnStatus([&](int64_t s) { p.set_value(s); });
        callbacks->runPending();
        auto f = p.get_future();
        while (f.wait_for(10ms) != std::future_status::ready) callbacks->runPending();
        return f.get();
    };
    EXPECT_EQ(query(), 3);
    later->resumeVpn();
    ASSERT_TRUE(settles(AccStatus::launched, later));
    EXPECT_EQ(statusEvents(2), (V{"status 1 0 1", "status 2 0 1"}));
    EXPECT_TRUE(later->accConfig() && later->accConfig()->udpDirect);
    // Not idle: nothing happens.
    later->resumeVpn();
    later->stop();
    ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnected));
    EXPECT_TRUE(eventually([&] { return query() == 1; }, 10000));
    settles(AccStatus::idle, later);
    EXPECT_EQ(statusEvents(1), (V{"status 0 1 1"}));
}

TEST_F(VpnServiceTest, ResumeWithoutSomethingToResume) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int64_t status;  // what the query answers
    } cases[] = {
        {"no stored name", [] {}, 0},
        {"no configuration of that name", [this] { store->set(kZvVpnNameKey, std::string("gone")); }, 0},
        {"the configuration loads with an error",
         [this] {
             store->set(kZvVpnNameKey, std::string("zv-test"));
             savedManager("zv-test");
             failLoads = true;
         },
         0},
        {"no extension answers",
         [this] {
             store->set(kZvVpnNameKey, std::string("zv-test"));
             savedManager("zv-test");
         },
         1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto fresh = newClient();
        auto svc = serviceOf(fresh);
        if (failLoads) host->failLoadIn(1);
        std::promise<int64_t> status;
        svc->getVpnStatus([&](int64_t s) { status.set_value(s); });
        EXPECT_EQ(status.get_future().get(), c.status);
        if (failLoads) host->failLoadIn(1);
        int completions = 0;
        std::promise<void> done;
        svc->resume([&](std::shared_ptr<AccConfig> cfg) {
            EXPECT_EQ(cfg, nullptr);
            completions++;
            done.set_value();
        });
        ASSERT_TRUE(settles(AccStatus::idle, fresh));
        if (c.status) done.get_future().wait();
        EXPECT_EQ(completions, c.status ? 1 : 0);
        EXPECT_EQ(statusEvents(2), (V{"status 1 0 1", "status 0 1 1"}));
        failLoads = false;
        store->remove(kZvVpnNameKey);
    }
}

// Both forms of the direct switch, from each state.
TEST_F(VpnServiceTest, DirectSwitches) {
    struct Case {
        const char *name;
        bool started, keepAlive, isUDP, direct;
        const char *reply;  // nullptr: not sent
        bool want;
        AccStatus after;
    } cases[] = {
        {"not launched", false, false, true, true, nullptr, false, AccStatus::idle},
        {"the value held already", true, false, true, false, nullptr, true, AccStatus::started},
        {"UDP on with keepAlive: launched", true, true, true, true, R"({"success":{}})", true, AccStatus::launched},
        {"UDP on without keepAlive: started", true, false, true, true, R"({"success":{}})", true, AccStatus::started},
        {"TCP changes no status", true, true, false, true, R"({"success":{}})", true, AccStatus::started},
        {"the extension refuses", true, true, true, true, R"({"error":{"code":-1,"msg":"vpn not start"}})", false,
         AccStatus::started},
        {"a reply without data", true, true, true, true, "", false, AccStatus::started},
    };
    for (bool sync : {false, true}) {
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sync ? " (waiting)" : ""));
            if (c.started) {
                auto cfg = config();
                cfg->keepAlive = c.keepAlive;
                client->start(cfg);
                ASSERT_TRUE(settles(AccStatus::started));
                ext->takeMessages();
                statusEvents(2);
            }
            if (c.reply && *c.reply) replyToEverything(c.reply);
            else ext->replyWith(std::nullopt);
            bool got;
            if (sync) {
                got = service->updateDirect(c.direct, c.isUDP);
            } else {
                std::promise<bool> p;
                service->updateDirect(c.direct, c.isUDP, [&](bool ok) { p.set_value(ok); });
                got = p.get_future().get();
            }
            EXPECT_EQ(got, c.want);
            settles(c.after);
            EXPECT_EQ(client->status(), c.after);
            auto sent = ext->takeMessages();
            V wantSent;
            if (c.reply) wantSent = {zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::updateDirect{c.direct, c.isUDP}))};
            EXPECT_EQ(sent, wantSent);
            if (c.want && c.reply) {
                auto cfg = service->accConfig();
                EXPECT_EQ(c.isUDP ? cfg->udpDirect : cfg->tcpDirect, c.direct);
            }
            client->stop();
            settles(AccStatus::idle);
            if (c.started) {
                ASSERT_TRUE(tunnelReaches(ZvVpnStatus::disconnected));
            }
            events();
        }
    }
}

// The waiting switch: bounded, and a late reply still counts; never on the
// main queue.
TEST_F(VpnServiceTest, TheWaitingSwitchIsBounded) {
    service->setBoundsForTesting({3000ms, 50ms});
    auto cfg = config();
    cfg->keepAlive = true;
    client->start(cfg);
    ASSERT_TRUE(settles(AccStatus::started));
    ZvPacketTunnelProvider::ReplyCompletion held;
    std::mutex heldMu;
    ext->answer = [&](ZvPacketTunnelProvider &, const std::string &, ZvPacketTunnelProvider::ReplyCompletion done) {
        std::lock_guard<std::mutex> l(heldMu);
        held = done;
    };
    EXPECT_FALSE(service->updateDirect(true, true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(heldMu);
        return held != nullptr;
    }, 10000));
    held(R"({"success":{}})");
    EXPECT_TRUE(settles(AccStatus::launched));
    EXPECT_TRUE(service->accConfig()->udpDirect);
    ext->takeMessages();

    bool onMain = true;
    zvMainQueue().sync([&] { onMain = service->updateDirect(false, true); });
    EXPECT_FALSE(onMain);
    EXPECT_TRUE(ext->takeMessages().empty());
    EXPECT_EQ(client->status(), AccStatus::launched);
}

// A host event while started goes to the extension as the very record noted;
// it leaves the pending list only when the extension took it.
TEST_F(VpnServiceTest, SummaryEventsLeaveOnlyWhenTheyArrived) {
    client->start(config());
    ASSERT_TRUE(settles(AccStatus::started));
    struct Case {
        std::optional<std::string> reply;
        std::vector<int64_t> pending;
    } cases[] = {
        {R"({"success":{}})", {}},
        {R"({"error":{"code":-1,"msg":"vpn not start"}})", {32}},
        {std::nullopt, {32}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.reply.value_or("none"));
        ZvSummaryInfoManager::shared().clearEventInfos();
        std::mutex heldMu;
        ZvPacketTunnelProvider::ReplyCompletion held;
        ext->setAnswer([&](ZvPacketTunnelProvider &, const std::string &, ZvPacketTunnelProvider::ReplyCompletion d) {
            std::lock_guard<std::mutex> l(heldMu);
            held = d;
        });
        client->addEventInfo(32, "host event");
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> l(heldMu);
            return held != nullptr;
        }, 10000));
        auto msgs = ext->takeMessages();
        ASSERT_EQ(msgs.size(), 1u);
        auto m = zv_app_msg_decode(msgs[0]);
        ASSERT_TRUE(m);
        auto &carried = std::get<ZvTunnel::addSummaryInfosToVPN>(*m.value).eventInfos;
        ASSERT_EQ(carried.size(), 1u);
        auto pending = ZvSummaryInfoManager::shared().getEventInfos();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(carried[0].time, pending[0].time) << "the very record";
        // Noted while the message is under way: stays whatever the reply.
        ZvSummaryInfoManager::shared().addEventInfo(ZvSummaryInfo::EventInfo(33, "later"));
        held(c.reply);
        // A second request's reply comes after the first one's was handled.
        ext->replyWith(R"({"success":{}})");
        std::promise<void> second;
        service->delivery()->sendToVpn(ZvTunnel::stopMeasure{}, [&](auto &) { second.set_value(); });
        second.get_future().wait();
        auto want = c.pending;
        want.push_back(33);
        EXPECT_EQ(pendingEvents(), want);
        ext->takeMessages();
    }
}

}  // namespace
}  // namespace zvacc::test
