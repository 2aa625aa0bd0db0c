// The app's end of the extension paths: what each sender gets for each way a
// request can end, and where each channel event goes.
#include "sdk/Core/VPN/MessageDelivery/zv_message_delivery.h"

#include <gtest/gtest.h>

#include <future>

#include "sdk/Core/VPN/vpn_fixture.h"

namespace zvacc::test {
namespace {

using V = std::vector<std::string>;

struct Owner : ZvVpnDeliveryOwner {
    std::shared_ptr<ZvVpnConnection> connection;
    std::mutex mu;
    V calls;
    std::shared_ptr<ZvVpnConnection> tunnelConnection() override { return connection; }
    std::function<void()> onCoreStatus;  // runs where the status arrives
    void coreStatusChanged(int64_t status, const std::optional<std::string> &msg) override {
        add("coreStatus " + std::to_string(status) + " " + msg.value_or("<none>"));
        if (onCoreStatus) onCoreStatus();
    }
    void handleVPNProcess(const ZvError &e) override {
        add("coreError " + e.domain() + " " + std::to_string(e.code()) + " " + e.localizedDescription());
    }
    // A stop answered this session's start.
    bool sessionAnswered(const std::string &session) override { return session == "stopped"; }
    void add(const std::string &s) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(s);
    }
    V take() {
        std::lock_guard<std::mutex> l(mu);
        return std::exchange(calls, {});
    }
};

class DeliveryTest : public VpnFixture {
  protected:
    void SetUp() override {
        VpnFixture::SetUp();
        delivery = std::make_shared<ZvMessageDelivery>();
        owner = std::make_shared<Owner>();
        delivery->setVpnService(owner);
    }
    void TearDown() override {
        delivery.reset();
        VpnFixture::TearDown();
    }
    // A configuration whose tunnel runs the scripted extension.
    void runTunnel() {
        auto m = savedManager("delivery");
        owner->connection = m->connection();
        ASSERT_FALSE(owner->connection->startVPNTunnel({}));
        ASSERT_TRUE(reaches(owner->connection, ZvVpnStatus::connected));
    }
    template <class Send>
    static auto waitFor(Send send) {
        std::promise<ZvTunnel::VpnMsg> p;
        auto f = p.get_future();
        send([&p](const ZvTunnel::VpnMsg &m) { p.set_value(m); });
        return f.get();
    }

    std::shared_ptr<ZvMessageDelivery> delivery;
    std::shared_ptr<Owner> owner;
};

std::string resumed() {
    auto c = std::make_shared<AccConfig>();
    c->vpnName = "resumed";
    c->groupId = "group.resumed";
    c->udpDirect = true;
    return zv_msg_encode(ZvTunnel::VpnMsg(ZvTunnel::resumedFromVPN{c}));
}

// Every way a request ends, as the generic sender, the direct switch and the
// resume each see it.
TEST_F(DeliveryTest, EachOutcomeOfARequestForEachSender) {
    enum Setup { noService, noConfiguration, notRunning, running, endsMidRequest };
    struct Case {
        const char *name;
        Setup setup;
        std::optional<std::string> reply;  // what the extension answers
        std::string want;                  // the reply, described; a prefix for "error(code: -1, msg: "
        bool direct;
        std::string resumedName;  // "" for none
    } cases[] = {
        {"no service", noService, "{\"success\":{}}", "error(code: -1, msg: vpn not luanch)", false, ""},
        {"no configuration", noConfiguration, "{\"success\":{}}", "error(code: -1, msg: vpn not luanch)", false, ""},
        {"no extension to send to", notRunning, "{\"success\":{}}", "error(code: 1, msg: no extension running)",
         false, ""},
        {"success", running, "{\"success\":{}}", "success", true, ""},
        {"a reply without data", running, std::nullopt, "empty", false, ""},
        {"the extension's error", running, "{\"error\":{\"code\":-1,\"msg\":\"vpn not start\"}}",
         "error(code: -1, msg: vpn not start)", false, ""},
        {"resumed", running, resumed(), "resumedFromVPN(config: ", false, "resumed"},
        {"a reply that does not decode", running, "{\"succes\":{}}", "error(code: -1, msg: ", false, ""},
        {"not even JSON", running, "\x01garbage", "error(code: -1, msg: ", false, ""},
        {"the extension ends before it answers", endsMidRequest, std::nullopt,
         "error(code: -1, msg: extension ended)", false, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        owner->connection = nullptr;
        if (c.setup == noService) delivery->setVpnService(std::weak_ptr<Owner>());
        else delivery->setVpnService(owner);
        if (c.setup == notRunning) owner->connection = savedManager("idle-config")->connection();
        if (c.setup == running || c.setup == endsMidRequest) runTunnel();
        ext->replyWith(c.reply);
        if (c.setup == endsMidRequest)
            ext->setAnswer([](ZvPacketTunnelProvider &p, const std::string &, ZvPacketTunnelProvider::ReplyCompletion) {
                p.cancelTunnelWithError(std::nullopt);
            });

        auto got = ZvMessageDelivery::describe(
            waitFor([&](auto done) { delivery->sendToVpn(ZvTunnel::stopMeasure{}, done); }));
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        if (c.want.back() == ' ') {
            EXPECT_GT(got.size(), c.want.size() + 1) << "the coding error's text";
        }

        std::promise<bool> direct;
        delivery->updateDirect(true, true, [&](bool ok) { direct.set_value(ok); });
        EXPECT_EQ(direct.get_future().get(), c.direct);

        std::promise<std::shared_ptr<AccConfig>> config;
        delivery->resumingFromVPN([&](std::shared_ptr<AccConfig> cfg) { config.set_value(cfg); });
        auto cfg = config.get_future().get();
        EXPECT_EQ(cfg ? cfg->vpnName : std::string(), c.resumedName);
        if (cfg) {
            EXPECT_TRUE(cfg->udpDirect && cfg->groupId == "group.resumed");
        }

        // What reached the extension, in order: the three requests or nothing.
        V want = c.setup == running ? V{zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::stopMeasure{})),
                                        zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::updateDirect{true, true})),
                                        zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::resumingFromVPN{}))}
                                    : V{};
        if (c.setup == endsMidRequest) want = {zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::stopMeasure{}))};
        EXPECT_EQ(ext->takeMessages(), want);
        if (owner->connection) {
            owner->connection->stopVPNTunnel();
            ASSERT_TRUE(reaches(owner->connection, ZvVpnStatus::disconnected));
        }
    }
}

// What the platform hands back, as the sender's reply: an error never reads
// as a reply without data (which a measurement start takes as started).
TEST(DeliveryReply, PlatformOutcomes) {
    struct Case {
        std::optional<std::string> bytes;
        std::optional<ZvTunnelError> error;
        std::string want;
    } cases[] = {
        {std::nullopt, ZvTunnelError{-1, kZvTunnelErrorDomain, "extension ended"},
         "error(code: -1, msg: extension ended)"},
        {std::nullopt, ZvTunnelError{60, kZvTunnelErrorDomain, "no reply in time"},
         "error(code: 60, msg: no reply in time)"},
        {"{\"success\":{}}", ZvTunnelError{7, "d", "late"}, "error(code: 7, msg: late)"},
        {std::nullopt, std::nullopt, "empty"},
        {"{\"success\":{}}", std::nullopt, "success"},
        {"", std::nullopt, "error(code: -1, msg: "},
    };
    for (auto &c : cases) {
        auto got = ZvMessageDelivery::describe(ZvMessageDelivery::replyFrom(c.bytes, c.error));
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    }
}

// A request the extension could not read is not sent: the sender gets the
// coding error at once.
TEST_F(DeliveryTest, ARequestThatCannotBeCodedIsNotSent) {
    runTunnel();
    ext->replyWith("{\"success\":{}}");
    // 1 is no log level: the extension's reader would refuse it.
    ZvTunnel::changeLogLevel bad{static_cast<LogLevel>(1)};
    auto got = ZvMessageDelivery::describe(waitFor([&](auto done) { delivery->sendToVpn(bad, done); }));
    EXPECT_EQ(got.substr(0, 15), "error(code: -1,") << got;
    EXPECT_TRUE(ext->takeMessages().empty());
}

// Each event the extension passes, under each identifier, and where it goes.
TEST_F(DeliveryTest, ChannelEventsReachTheHostOrTheService) {
    const std::string group = "group.delivery";
    int ran = 0;
    std::mutex ranMu;
    struct Case {
        const char *name;
        const char *identifier;
        std::string bytes;
        V host;     // host callbacks
        V service;  // calls on the owning service
        int actions = 0;
    } cases[] = {
        {"statistics", kZvIpcMsgVpn, R"({"reportDataCommon":{"accInfo":{"tRx":10,"tTx":20,"pathDetails":[]}}})",
         {"data 10 20"}, {}},
        {"status only logs", kZvIpcMsgVpn, R"({"status":{"status":3}})", {}, {"coreStatus 3 <none>"}},
        {"summary", kZvIpcMsgVpn, R"({"onSummaryInfoUpdate":{"summaryInfo":"{\"a\":\"}\"}"}})",
         {"summary {\"a\":\"}\"}"}, {}},
        {"summary of a session", kZvIpcMsgVpn, R"({"onSummaryInfoUpdate":{"summaryInfo":"{}","session":"running"}})",
         {"summary {}"}, {}},
        {"summary of a session a stop answered is dropped", kZvIpcMsgVpn,
         R"({"onSummaryInfoUpdate":{"summaryInfo":"{}","session":"stopped"}})", {}, {}},
        {"error", kZvIpcMsgVpn, R"({"error":{"code":-7,"domain":"ext.domain","msg":"core died"}})", {},
         {"coreError ext.domain -7 core died"}},
        {"activated runs the waiting work", kZvIpcMsgVpn, R"({"vpnIsActivated":{}})", {}, {}, 2},
        {"unknown case", kZvIpcMsgVpn, R"({"vpnIsActive":{}})", {}, {}},
        {"not JSON", kZvIpcMsgVpn, "\xff\xfe", {}, {}},
        {"a measurement event under the core identifier", kZvIpcMsgVpn, R"({"onStartZvAcc":{"code":1}})", {}, {}},
        {"start advice", kZvIpcMsgMeasure, R"({"onStartZvAcc":{"code":1}})", {"startAdvice 1"}, {}},
        {"stop advice", kZvIpcMsgMeasure, R"({"onStopZvAcc":{"code":2,"msg":"slow"}})", {"stopAdvice 2 slow"}, {}},
        {"exception", kZvIpcMsgMeasure, R"({"onAccException":{"errorCode":5,"msg":"x"}})", {"exception 5 x"}, {}},
        {"rtt", kZvIpcMsgMeasure, R"({"onRttChanged":{"type":1,"rtt":42}})", {"rtt 1 42"}, {}},
        {"registration completion is ignored", kZvIpcMsgMeasure, R"({"onRegisterCompletion":{}})", {}, {}},
        {"a core event under the measurement identifier", kZvIpcMsgMeasure, R"({"status":{"status":1}})", {}, {}},
    };
    delivery->listeningMessages(group);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.actions; i++)
            delivery->addActionForAfterLaunched([&] {
                std::lock_guard<std::mutex> l(ranMu);
                ran++;
            });
        passFromExtension(group, c.identifier, c.bytes);
        delivery->drainMessages();
        EXPECT_EQ(events(), c.host);
        EXPECT_EQ(owner->take(), c.service);
        if (c.actions) {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> l(ranMu);
                return ran == c.actions;
            }, 10000));
            // Run once: a second activation finds the list empty.
            passFromExtension(group, c.identifier, c.bytes);
            delivery->drainMessages();
            zvGlobalQueue().sync([] {});
            std::lock_guard<std::mutex> l(ranMu);
            EXPECT_EQ(ran, c.actions);
            ran = 0;
        }
    }
    // Without its service, status and error events go nowhere.
    delivery->setVpnService(std::weak_ptr<Owner>());
    passFromExtension(group, kZvIpcMsgVpn, cases[3].bytes);
    delivery->drainMessages();
    EXPECT_TRUE(owner->take().empty());
}

// Listening again clears what the first channel still holds; a stopped
// listener hears nothing.
TEST_F(DeliveryTest, ReopeningClearsAndStoppingSilences) {
    const std::string group = "group.reopen";
    const std::string err = R"({"error":{"code":1,"domain":"d","msg":"first"}})";
    delivery->listeningMessages(group);
    delivery->stopListeningMessages();
    passFromExtension(group, kZvIpcMsgVpn, err);
    delivery->drainMessages();
    EXPECT_TRUE(owner->take().empty());
    ZvAppGroupChannel probe(group, kZvWormholeDirectory);
    EXPECT_FALSE(std::filesystem::is_empty(probe.identifierDirectory(kZvIpcMsgVpn)));
    delivery->listeningMessages(group);
    EXPECT_TRUE(std::filesystem::is_empty(probe.identifierDirectory(kZvIpcMsgVpn)));
    delivery->drainMessages();
    EXPECT_TRUE(owner->take().empty());
}

// The last reference to the channel joins the channel's thread, so none may
// go on that thread: not when the delivery is freed from inside one of the
// channel's callbacks, nor when the channel is replaced or stopped from there.
TEST_F(DeliveryTest, TheChannelIsNeverFreedOnItsOwnThread) {
    const std::string status = R"({"status":{"status":3}})";
    enum Inside { freeDelivery, listenAgain, stopListening };
    std::vector<std::shared_ptr<Owner>> owners;  // each hook outlives its channel thread
    for (Inside inside : {freeDelivery, listenAgain, stopListening}) {
        SCOPED_TRACE(inside);
        const std::string group = "group.own" + std::to_string(inside);
        auto o = owners.emplace_back(std::make_shared<Owner>());
        auto held = std::make_shared<ZvMessageDelivery>();  // let go inside the callback
        held->setVpnService(o);
        std::weak_ptr<ZvMessageDelivery> weak = held;
        auto acted = std::make_shared<std::atomic<bool>>(false);
        auto ran = std::make_shared<std::atomic<bool>>(false);
        o->onCoreStatus = [&held, inside, group, acted, ran] {
            if (acted->exchange(true)) return;
            // Freed: the callback's own reference is the last.
            if (inside == freeDelivery) held.reset();
            if (inside == listenAgain) held->listeningMessages(group + ".next");
            if (inside == stopListening) held->stopListeningMessages();
            *ran = true;
        };
        held->listeningMessages(group);
        passFromExtension(group, kZvIpcMsgVpn, status);
        ASSERT_TRUE(eventually([&] { return ran->load(); }, 10000));
        EXPECT_EQ(o->take(), V{"coreStatus 3 <none>"});
        if (inside == freeDelivery) {
            EXPECT_TRUE(eventually([&] { return weak.expired(); }, 10000));
        } else {
            // The delivery still works after the change made from inside.
            held->listeningMessages(group);
            passFromExtension(group, kZvIpcMsgVpn, status);
            held->drainMessages();
            EXPECT_EQ(o->take(), V{"coreStatus 3 <none>"});
            held.reset();
        }
        zvGlobalQueue().sync([] {});
    }
}

// The process-wide reference follows the delivery without owning it.
TEST_F(DeliveryTest, TheStaticReferenceDoesNotOwn) {
    ZvMessageDelivery::setDelivery(delivery);
    EXPECT_EQ(ZvMessageDelivery::delivery(), delivery);
    delivery.reset();
    EXPECT_EQ(ZvMessageDelivery::delivery(), nullptr);
    // Without one, a log-level change is only logged.
    ZvMessageDelivery::changeLogLevelToVPN(LogLevel::debug);
    EXPECT_TRUE(ext->takeMessages().empty());
}

}  // namespace
}  // namespace zvacc::test
