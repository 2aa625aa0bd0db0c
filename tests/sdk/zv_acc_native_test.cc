// The acceleration bridge against a fake engine that records calls, and once
// against the engine library itself; the settings built from a configuration.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/zv_if_kind.h"
#include "sdk_fixture.h"

namespace zvacc::test {
namespace {

using V = std::vector<std::string>;

class Delegate : public ZvAccNativeDelegate {
  public:
    void report(const std::string &d) override { events.push_back("report " + d); }
    void status(int64_t code, const std::optional<std::string> &msg) override {
        events.push_back("status " + std::to_string(code) + " " + msg.value_or("<none>"));
    }
    V events;
};

// Guards the lines with a mutex because engine logging can arrive from a thread other than the
// test's.
class LogSink : public ZvNativeLogDelegate {
  public:
    void log(const std::string &l) override {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(l);
    }
    std::mutex mu;
    V lines;
};

class BridgeTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        delegate = std::make_shared<Delegate>();
        bridge = ZvAccNative::initWithDelegate(delegate);
        setting.profile = std::make_shared<ZvProfile>();
        setting.profile->remote_addr = "1.2.3.4";
        setting.profile->port = 443;
        setting.debugProfile = std::make_shared<ZvDebugProfile>();
        setting.socks5 = std::make_shared<ZvSocks5Setting>();
        setting.socks5->ip = "127.0.0.1";
        setting.socks5->port = 1080;
        setting.pingInterval = 3;
    }
    std::shared_ptr<Delegate> delegate;
    std::shared_ptr<ZvAccNative> bridge;
    ZvAccSetting setting;
};

// The expected order is: context setup, one AddRule per rule in list order, the stat service with
// the ping interval (3 here), the multipath service, the core, then the SOCKS server. The context
// handed to the engine is the bridge pointer itself.
TEST_F(BridgeTest, StartCallsTheEngineInItsOrder) {
    for (auto cidr : {"10.0.0.0/8", "192.168.0.0/16"}) {
        auto r = std::make_shared<ZvSpeedRule>();
        r->dst_ipcidr = cidr;
        r->mode = 3;
        setting.rules.push_back(r);
    }
    std::optional<ZvError> err;
    ASSERT_TRUE(bridge->startSocks5WithSetting(setting, &err));
    EXPECT_EQ(engine->calls, (V{"SetupContextAcc", "AddRule", "AddRule", "InitStatService(3)",
                                "InitMultipathService", "StartMultipathCore", "StartSocksProxy"}));
    EXPECT_EQ(engine->context, bridge.get());
    EXPECT_EQ(engine->rule_cidrs, (V{"10.0.0.0/8", "192.168.0.0/16"}));
    EXPECT_EQ(engine->core_text["remote_addr"], "1.2.3.4");
    // The setting has no SOCKS username, so the engine receives no text and records "<null>". A
    // successful start reports status 0 with no message.
    EXPECT_EQ(engine->socks_user, "<null>");
    EXPECT_EQ(delegate->events, V{"status 0 <none>"});
}

// Each case makes one engine function fail with a code and text. The bridge must return false, set
// the error code to the negated engine code and give the engine's text as the failure reason. No
// later engine call may be made. For example, StartMultipathCore failing with 103 gives -103 and
// never reaches StartSocksProxy.
TEST_F(BridgeTest, FailuresBecomeEngineResultErrors) {
    struct Case {
        const char *fn;
        int code;
        const char *text;
        V calls;
    } cases[] = {
        {"AddRule", 109, "x", {"AddRule"}},
        {"StartMultipathCore",
         103,
         "remote_addr parse error null:443",
         {"AddRule", "InitStatService(3)", "InitMultipathService", "StartMultipathCore"}},
        {"StartSocksProxy",
         109,
         "socket create error",
         {"AddRule", "InitStatService(3)", "InitMultipathService", "StartMultipathCore",
          "StartSocksProxy"}},
    };
    // A single default rule makes AddRule the first recorded call in every case.
    setting.rules.push_back(std::make_shared<ZvSpeedRule>());
    for (auto &c : cases) {
        engine->calls.clear();
        engine->fail = {{c.fn, {c.code, c.text}}};
        // Each case starts from a stopped core; a start on a running core would fail with -100.
        engine->core_started = false;
        std::optional<ZvError> err;
        EXPECT_FALSE(bridge->startSocks5WithSetting(setting, &err));
        ASSERT_TRUE(err) << c.fn;
        EXPECT_EQ(err->code(), -c.code);
        EXPECT_EQ(*err->localizedFailureReason(), c.text);
        EXPECT_EQ(engine->calls, c.calls) << c.fn;
    }
    // No text from the engine; no place for the error.
    engine->fail = {{"UpdateUDPDirect", {1, ""}}};
    std::optional<ZvError> err;
    // An empty engine text stays an empty reason; only a missing text is replaced.
    EXPECT_FALSE(bridge->updateDirect(true, true, &err));
    EXPECT_EQ(*err->localizedFailureReason(), "");
    // With no last error in the engine, setError falls back to "error empty".
    engine->last_error.reset();
    EXPECT_FALSE(ZvAccNative::setError(&err, -109, *engine));
    EXPECT_EQ(*err->localizedFailureReason(), "error empty");
    // setError returns false whether or not there is a place to store the error.
    EXPECT_FALSE(ZvAccNative::setError(nullptr, -109, *engine));
}

// With both profiles absent, commonSetting still succeeds and passes zeroed records: no remote
// address, port 0, multipath handshake off, no extra configuration text.
TEST_F(BridgeTest, MissingProfilesGiveAllZeroRecords) {
    setting.profile.reset();
    setting.debugProfile.reset();
    std::optional<ZvError> err;
    EXPECT_TRUE(bridge->commonSetting(setting, &err));
    EXPECT_EQ(engine->core_text["remote_addr"], "<null>");
    EXPECT_EQ(engine->core.port, 0);
    EXPECT_EQ(engine->core.enable_multipath_handshake, 0);
    EXPECT_EQ(engine->extend_config, "<null>");
}

// The core is stopped even when the server never came up (otherwise the next
// start fails with -100); other server failures are still reported.
TEST_F(BridgeTest, StopStopsTheCoreAfterTheServerInEveryCase) {
    // core and socks set the fake engine's state before stopping. socksFails makes StopSocksProxy
    // fail with that code and text. ok and code are the expected result.
    struct Case {
        bool core, socks;
        std::optional<std::pair<int, std::string>> socksFails;
        bool ok;
        int64_t code;
    } cases[] = {
        {true, true, std::nullopt, true, 0},
        {true, false, std::nullopt, true, 0},          // server never came up
        {false, false, std::nullopt, false, -109},     // nothing running
        {true, true, std::make_pair(201, "x"), false, -201},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        engine->core_started = c.core;
        engine->socks_started = c.socks;
        engine->fail.clear();
        if (c.socksFails) engine->fail["StopSocksProxy"] = *c.socksFails;
        engine->calls.clear();
        std::optional<ZvError> err;
        EXPECT_EQ(bridge->stopSocks5(&err), c.ok);
        // Both stop calls happen in this order in every case, and the core ends stopped even when
        // stopping the server failed. A running core with no server counts as success. Nothing
        // running gives -109, and a server failure of 201 comes back as -201.
        EXPECT_EQ(engine->calls, (V{"StopSocksProxy", "StopMultipathCore"}));
        EXPECT_FALSE(engine->core_started);
        if (!c.ok) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->code(), c.code);
        }
    }
}

// An empty rule list succeeds without touching the engine.
TEST_F(BridgeTest, EmptyRuleListCallsNothing) {
    std::optional<ZvError> err;
    engine->calls.clear();
    EXPECT_TRUE(bridge->addRules({}, &err));
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(BridgeTest, EngineCallbacksReachTheDelegates) {
    std::optional<ZvError> err;
    ASSERT_TRUE(bridge->startSocks5WithSetting(setting, &err));
    delegate->events.clear();
    // Stat reports carry the bridge's context and a length; a zero length is dropped without
    // reaching the delegate.
    engine->stat_cb(engine->context, "{\"a\":1}", 7);
    engine->stat_cb(engine->context, "ignored", 0);
    // An empty status text reaches the delegate as no message at all.
    engine->emitStatus(106, "");
    engine->emitStatus(105, "auth fail, null");
    EXPECT_EQ(delegate->events,
              (V{"report {\"a\":1}", "status 106 <none>", "status 105 auth fail, null"}));

    auto sink = std::make_shared<LogSink>();
    ZvAccNative::setLogDelegate(sink);
    ZvAccNative::setLogLevel(4);
    // Repeating the current level does not call InitLogService again; a changed level does.
    ZvAccNative::setLogLevel(4);
    ZvAccNative::setLogLevel(0);
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "InitLogService(4)"), 1);
    EXPECT_EQ(engine->calls.back(), "InitLogService(0)");
    engine->log_cb(nullptr, "engine says", 11);
    // As with stats, a zero-length log line is dropped.
    engine->log_cb(nullptr, "dropped", 0);
    EXPECT_EQ(sink->lines, V{"engine says"});

    // A bridge that is gone receives nothing; the engine's later calls are dropped.
    void *ctx = engine->context;
    // After the bridge is released, callbacks carrying its old context deliver nothing, though the
    // test still holds the delegate.
    bridge.reset();
    engine->stat_cb(ctx, "late", 4);
    engine->emitStatus(106, "late");
    EXPECT_EQ(delegate->events.size(), 3u);
    // The log delegate is process-wide, so it is cleared to keep later tests from logging into
    // this sink.
    ZvAccNative::setLogDelegate(nullptr);
}

TEST_F(BridgeTest, ConnectionIdFailureIsOnlyLogged) {
    auto sink = std::make_shared<LogSink>();
    ZvAccNative::setLogDelegate(sink);
    // With no connection ID the result is empty and not an error; the only trace is one line to
    // the log delegate.
    EXPECT_FALSE(bridge->getConnectionID());
    EXPECT_EQ(sink->lines, V{"multipath-core instance is nil"});
    engine->connection_id = "a1b2";
    EXPECT_EQ(*bridge->getConnectionID(), "a1b2");
    ZvAccNative::setLogDelegate(nullptr);
}

// Runs the same bridge over the real engine library. An empty remote address reaches the engine as
// null, so the core fails with 103 and "remote_addr parse error null:443". The delegate sees the
// positive code with that text, while the returned error holds -103.
TEST_F(BridgeTest, AgainstTheEngineLibrary) {
    auto real = std::make_shared<ZvRealEngineApi>();
    auto d = std::make_shared<Delegate>();
    auto b = ZvAccNative::initWithDelegate(d, real);
    setting.profile->remote_addr = "";
    std::optional<ZvError> err;
    EXPECT_FALSE(b->startSocks5WithSetting(setting, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), -103);
    EXPECT_EQ(*err->localizedFailureReason(), "remote_addr parse error null:443");
    EXPECT_EQ(d->events, V{"status 103 remote_addr parse error null:443"});
    // Nothing is running, so stopping fails with -109 and the library's own text.
    EXPECT_FALSE(b->stopSocks5(&err));
    EXPECT_EQ(err->code(), -109);
    EXPECT_EQ(*err->localizedFailureReason(), "sock proxy is not started");
    EXPECT_FALSE(b->getConnectionID());
    real->InitMultipathService(nullptr);
    real->InitStatService(nullptr, 0);
    real->SetupContextAcc(nullptr);
}

// The engine's loop thread may still be closing a connection, and logging
// through the bridge, while a host that just stopped returns from main. The
// child below logs from a thread across its own exit; it must exit cleanly.
TEST(BridgeExit, LoggingThroughTheBridgeWhileTheProcessExits) {
    // Spawns this same test binary with a filter that selects only the child test. The environment
    // variable marks the process as the child and is removed right after the spawn.
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=BridgeExitChild.LogsAcrossExit";
    char *argv[] = {self, filter, nullptr};
    setenv("ZV_BRIDGE_EXIT_CHILD", "1", 1);
    pid_t pid = -1;
    // A failed spawn leaves pid at -1, which the next assertion rejects.
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) pid = -1;
    unsetenv("ZV_BRIDGE_EXIT_CHILD");
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // Only a normal exit with status 0 passes; a crash or abort during process exit shows up as
    // another status.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
}

// The child side of the test above; skipped when run on its own.
TEST(BridgeExitChild, LogsAcrossExit) {
    // Without the marker the test is skipped, so a normal run never calls std::exit.
    if (!getenv("ZV_BRIDGE_EXIT_CHILD")) GTEST_SKIP() << "runs only as another test's child process";
    ZvAccNative::setLogDelegate(std::make_shared<LogSink>());
    std::atomic<bool> running{false};
    // The detached thread never stops. Each pass fetches the process-wide log delegate and logs
    // through it, so logging is still going on while exit tears down static state.
    std::thread([&running] {
        for (;;) {
            if (auto d = ZvAccNative::logDelegate()) d->log("closing");
            running = true;
        }
    }).detach();
    while (!running) std::this_thread::yield();
    std::exit(0);
}

// coreParams: configuration values in the engine's terms.
class SettingsTest : public SdkFixture {
  protected:
    // Registers "wlan7" as a Wi-Fi interface for interface-kind lookups; TearDown removes it so
    // other tests never see it.
    void SetUp() override {
        SdkFixture::SetUp();
        zv_if_kind_set("wlan7", ZV_IF_WIFI);
    }
    void TearDown() override {
        zv_if_kind_unset("wlan7");
        SdkFixture::TearDown();
    }
    // Runs coreParams on the config with the fixture's monitor and expects success, printing the
    // error description otherwise. Returns the built setting, or null on failure.
    std::shared_ptr<ZvAccSetting> build(const AccConfig &c) {
        auto r = coreParams(c, *monitor);
        EXPECT_TRUE(r) << (r.error ? r.error->localizedDescription() : "");
        return r ? *r.value : nullptr;
    }
};

TEST_F(SettingsTest, FieldMapping) {
    // Each case edits a default config and checks one field of the result. Access mode and
    // encryption are translated: encryption on is 0 and off is 1. A ping interval below 1 is
    // raised to 1, and a negative reconnect timeout becomes 0. allow_private is read only from a
    // boolean, and server_domain only from a string.
    struct Case {
        const char *why;
        std::function<void(AccConfig &)> edit;
        std::function<bool(const ZvAccSetting &)> check;
    } cases[] = {
        {"Redundant is 6", [](AccConfig &c) { c.accMode = AccMode::redundant; },
         [](const ZvAccSetting &s) { return s.profile->mode == 6; }},
        {"FastSwitching is 8", [](AccConfig &c) { c.accMode = AccMode::fastSwitching; },
         [](const ZvAccSetting &s) { return s.profile->mode == 8; }},
        {"encryption on is 0", [](AccConfig &c) { c.encryption = true; },
         [](const ZvAccSetting &s) { return s.profile->encryption_mode == 0; }},
        {"encryption off is 1", [](AccConfig &c) { c.encryption = false; },
         [](const ZvAccSetting &s) { return s.profile->encryption_mode == 1; }},
        {"ping 0 is 1", [](AccConfig &c) { c.pingInterval = 0; },
         [](const ZvAccSetting &s) { return s.pingInterval == 1; }},
        {"ping 1 is 1", [](AccConfig &c) { c.pingInterval = 1; },
         [](const ZvAccSetting &s) { return s.pingInterval == 1; }},
        {"ping 5 is 5", [](AccConfig &c) { c.pingInterval = 5; },
         [](const ZvAccSetting &s) { return s.pingInterval == 5; }},
        {"negative reconnect left 0", [](AccConfig &c) { c.maxReconnectTimeout = -3; },
         [](const ZvAccSetting &s) { return s.profile->max_reconnect_timeout == 0; }},
        {"reconnect 9", [](AccConfig &c) { c.maxReconnectTimeout = 9; },
         [](const ZvAccSetting &s) { return s.profile->max_reconnect_timeout == 9; }},
        {"addresses joined",
         [](AccConfig &c) {
             // Node addresses are joined with commas and the node port carries over.
             c.node = std::make_shared<AccNode>(V{"1.1.1.1", "2.2.2.2"}, 4);
         },
         [](const ZvAccSetting &s) {
             return *s.profile->remote_addr == "1.1.1.1,2.2.2.2" && s.profile->port == 4;
         }},
        {"allow_private text is false", [](AccConfig &c) { c.setString("true", "allow_private"); },
         [](const ZvAccSetting &s) { return !s.profile->allow_private; }},
        {"allow_private bool", [](AccConfig &c) { c.setBool(true, "allow_private"); },
         [](const ZvAccSetting &s) { return s.profile->allow_private; }},
        {"server_domain integer is empty", [](AccConfig &c) { c.setInt(5, "server_domain"); },
         [](const ZvAccSetting &s) { return *s.profile->server_name == ""; }},
        {"signed-key texts",
         [](AccConfig &c) {
             c.setString("k", "keyID");
             c.setString("c", "ciphertext");
             c.setString("s", "signature");
         },
         [](const ZvAccSetting &s) {
             return *s.profile->key_id == "k" && *s.profile->cipher_text == "c" &&
                    *s.profile->signature == "s";
         }},
        {"socks5 always loopback",
         [](AccConfig &c) {
             c.socksProxyPort = 1081;
             c.socksUsername = "u";
         },
         [](const ZvAccSetting &s) {
             // The SOCKS5 address is always loopback; the port and username come from the config,
             // and no password is set.
             return *s.socks5->ip == "127.0.0.1" && s.socks5->port == 1081 &&
                    *s.socks5->username == "u" && !s.socks5->password;
         }},
        {"empty priority leaves it absent", [](AccConfig &) {},
         [](const ZvAccSetting &s) { return !s.profile->aggregated_interface; }},
        {"only type 2 gives an empty object",
         [](AccConfig &c) {
             // A priority list holding only type 2 yields an empty JSON object, not an absent
             // field.
             c.priority = {{2, 1}};
         },
         [](const ZvAccSetting &s) { return *s.profile->aggregated_interface == "{}"; }},
        {"always multipath handshake, congestion carried",
         [](AccConfig &c) { c.congrestionMode = ZvCongrestionMode::mode2; },
         [](const ZvAccSetting &s) {
             // The multipath handshake is on no matter what is configured, and the congestion mode
             // passes through as its raw value.
             return s.profile->enable_multipath_handshake && s.profile->congestion_mode == 2;
         }},
        {"rules copied",
         [](AccConfig &c) {
             c.accRules.push_back(std::make_shared<AccRule>(4, "a", "b", "udp", -7));
         },
         [](const ZvAccSetting &s) {
             // Mode -7 is copied without range adjustment, and src_ipcidr comes out absent.
             return s.rules.size() == 1 && s.rules[0]->mode == -7 && s.rules[0]->priority == 4 &&
                    *s.rules[0]->proto == "udp" && !s.rules[0]->src_ipcidr;
         }},
    };
    for (auto &c : cases) {
        AccConfig cfg;
        c.edit(cfg);
        auto s = build(cfg);
        ASSERT_TRUE(s) << c.why;
        EXPECT_TRUE(c.check(*s)) << c.why;
    }
}

// Both a known key (serialized as "maxRetryTimes") and an arbitrary float key reach extend_config
// with their values. Comparing parsed JSON ignores key order and formatting.
TEST_F(SettingsTest, ExtraParametersTravelWhole) {
    AccConfig c;
    c.setInt(3, AccConfig::KEY_MAX_RETRY_TIMES);
    c.setFloat(0.5, "mine");
    auto s = build(c);
    EXPECT_EQ(nlohmann::json::parse(*s->debugProfile->extend_config),
              nlohmann::json({{"maxRetryTimes", 3}, {"mine", 0.5}}));
}

TEST_F(SettingsTest, PriorityNamesTheInterfaceOrItsUsualNames) {
    AccConfig c;
    c.priority = {{1, 3}};
    // With only a cellular path, a type-1 priority of 3 names both en0 and en1.
    settlePath(make_path({{"wwan0", ZvNwInterfaceType::cellular}}));
    auto s = build(c);
    EXPECT_EQ(nlohmann::json::parse(*s->profile->aggregated_interface),
              nlohmann::json({{"en0", {{"Priority", 3}}}, {"en1", {{"Priority", 3}}}}));
    // Once wlan7 has an IPv4 address and is the current Wi-Fi path, the priority names wlan7
    // alone.
    paths->setAddresses({{"wlan7", AF_INET, "192.168.5.5"}});
    settlePath(make_path({{"wlan7", ZvNwInterfaceType::wifi}}));
    s = build(c);
    EXPECT_EQ(nlohmann::json::parse(*s->profile->aggregated_interface),
              nlohmann::json({{"wlan7", {{"Priority", 3}}}}));
}

// Each value that cannot be carried exactly is refused with -17, the configuration error code.
// 2^32 + 1080 would keep 1080 if cut to 32 bits, so the full width has to be checked. A NaN cannot
// be written as JSON.
TEST_F(SettingsTest, ValuesThatDoNotFitAreRefused) {
    struct Case {
        const char *why;
        std::function<void(AccConfig &)> edit;
    } cases[] = {
        {"socks port above 16 bits", [](AccConfig &c) { c.socksProxyPort = 65536; }},
        {"socks port beyond 32 bits",
         [](AccConfig &c) { c.socksProxyPort = (int64_t{1} << 32) + 1080; }},
        {"negative socks port", [](AccConfig &c) { c.socksProxyPort = -1; }},
        {"node port above 16 bits", [](AccConfig &c) { c.node->port = 70000; }},
        {"rule mode beyond 32 bits",
         [](AccConfig &c) {
             c.accRules.push_back(std::make_shared<AccRule>(0, "", "", "", int64_t{1} << 33));
         }},
        {"non-finite extra parameter", [](AccConfig &c) { c.setFloat(NAN, "x"); }},
    };
    for (auto &c : cases) {
        AccConfig cfg;
        c.edit(cfg);
        auto r = coreParams(cfg, *monitor);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error->code(), -17) << c.why;
    }
}

}  // namespace
}  // namespace zvacc::test
