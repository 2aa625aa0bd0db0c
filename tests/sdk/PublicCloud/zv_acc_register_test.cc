// The registration front against the scripted fake engine: the order of its
// steps, the kept result, the SLA verdict, the one retry through every
// interface, the node made of the reply, and the enciphered cache file.
#include "sdk/PublicCloud/zv_acc_register.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/PublicCloud/zv_file_store.h"
#include "sdk/fake_register_engine.h"

namespace zvacc::test {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

const char kToken[] = "tok-51c9e2";
const char kDataKey[] = "dk-a83f10";
const char kDevice[] = "dev-9d24b7";

// Builds one PublicInfos entry. The weight defaults to 0 because only the multi cases read it back
// in the resolved list.
ZvAccessPoint::Info info(const std::string &publicAddr, int32_t weight = 0) {
    ZvAccessPoint::Info i;
    i.public_addr = publicAddr;
    i.weight = weight;
    return i;
}

// The engine's result text of a registration.
std::string apReply(std::vector<std::string> publicAddrs, bool registered = true, int64_t code = 0,
                    double ipExpire = 4102444800.0 /* 2100 */) {
    json j = {{"Token", kToken},         {"IpLibrary", "lib"}, {"IpLibraryExpireTime", ipExpire},
              {"Code", code},            {"ErrorMsg", ""},     {"IsRegistered", registered}};
    json list = json::array();
    // Every address gets weight 4. An empty publicAddrs gives an empty array rather than no key,
    // so the not-registered replies still carry both lists.
    for (auto &a : publicAddrs) list.push_back({{"public_addr", a}, {"weight", 4}});
    j["PublicInfos"] = list;
    j["DetectInfos"] = list;
    return j.dump(1, '\t');
}

// The expiry defaults to the far-future value used throughout, so a verdict stored from this reply
// stays valid for the rest of a test.
std::string slaReply(bool enable, bool multi = false, double expire = 4102444800.0) {
    return json({{"zv_acc_enable", enable},
                 {"multi_operator_enable", multi},
                 {"expire_time", expire}})
        .dump();
}

// Proxy plug-in answering a fixed server address. An empty address is the case the front refuses
// with -25 before any engine call.
class FakeProxy : public AccProxyPlugin {
  public:
    explicit FakeProxy(std::string ip) : ip_(std::move(ip)) {}
    uint16_t getSocksPort() override { return 0; }
    std::string getServerIp() override { return ip_; }
    void enableProxyWithEnable(bool) override {}

  private:
    std::string ip_;
};

class RegisterFlowTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        fake = std::make_shared<FakeRegisterEngine>();
        engine = fake;
        // The same fake is kept in the fixture's engine and installed as current, so the front and
        // the fixture's checks see one script and one call list.
        ZvEngineApi::setCurrent(fake);
        ZvLogger::setLogLevel(5);
        settlePath(make_path({{"wlan0", ZvNwInterfaceType::wifi}}));
        // Each event is recorded as its number, a space, then the message, so a test can check the
        // code with a prefix match such as "-2003 ".
        zv_seams().addEventInfo = [this](const ZvSummaryInfo::EventInfo &e) {
            events.push_back(std::to_string(e.event) + " " + e.msg);
        };
        front = std::make_shared<ZvAccRegister>();
        // The timeout 7 is what every engine call is expected to carry; see the loop over regCalls
        // in the first flow test.
        param = ZvRegisterParam{kDataKey, kDevice, 7};
    }
    ZvResult<RegisterResult> run(AccMode mode = AccMode::redundant) {
        return front->register_(param, mode, true);
    }
    // The front keeps its enciphered cache at this path; writeFile overwrites it with raw bytes to
    // stand for a damaged or foreign file.
    std::string cachePath() { return ZvFileStore::getFilePath(kZvCacheFileName); }
    void writeFile(const std::string &bytes) {
        std::ofstream(cachePath(), std::ios::binary) << bytes;
    }

    std::shared_ptr<FakeRegisterEngine> fake;
    std::shared_ptr<ZvAccRegister> front;
    ZvRegisterParam param;
    V events;
};

TEST(ResolvePublicIp, NodeFromTheReplysEntries) {
    struct Case {
        const char *why;
        bool multi;
        std::optional<std::vector<ZvAccessPoint::Info>> infos;
        V ipList;
        int64_t port;
    } cases[] = {
        {"address and port", false, {{info("10.1.1.1:8443")}}, {"10.1.1.1"}, 8443},
        {"only the first entry counts", false,
         {{info("10.1.1.1:8443"), info("10.2.2.2:9000")}}, {"10.1.1.1"}, 8443},
        {"no port part", false, {{info("10.1.1.1")}}, {}, -1},
        {"port part no number", false, {{info("10.1.1.1:https")}}, {"10.1.1.1"}, -1},
        {"port too big for an integer", false, {{info("10.1.1.1:99999999999999999999")}},
         {"10.1.1.1"}, -1},
        {"empty pieces dropped", false, {{info("::10.1.1.1::443:")}}, {"10.1.1.1"}, 443},
        {"registered reply without entries", false, {{}}, {}, -1},
        {"registered reply without the list", false, std::nullopt, {}, -1},
        {"empty address", false, {{info("")}}, {}, -1},
        {"multi: address:weight, the last port", true,
         {{info("10.1.1.1:443", 3), info("10.2.2.2:8443", 5)}}, {"10.1.1.1:3", "10.2.2.2:5"}, 8443},
        {"multi: an entry without port is left out", true,
         {{info("10.1.1.1", 3), info("10.2.2.2:8443", 5)}}, {"10.2.2.2:5"}, 8443},
        {"multi: a later bad port keeps the earlier", true,
         {{info("10.1.1.1:443", 3), info("10.2.2.2:x", 5)}}, {"10.1.1.1:3", "10.2.2.2:5"}, 443},
        {"multi: nothing usable", true, {{info("10.1.1.1")}}, {}, -1},
        {"multi: no list", true, std::nullopt, {}, -1},
    };
    // In every case, even with nothing usable, a node is expected, with an empty ipList and port
    // -1 when nothing fits, and the token is passed through unchanged.
    for (const auto &c : cases) {
        ZvAccessPoint ap;
        ap.Token = "t-1";
        ap.PublicInfos = c.infos;
        auto r = ZvAccRegister::resolvePublicIp(ap, c.multi);
        ASSERT_TRUE(r.node) << c.why;
        EXPECT_EQ(r.node->ipList, c.ipList) << c.why;
        EXPECT_EQ(r.node->port, c.port) << c.why;
        EXPECT_EQ(r.token, "t-1") << c.why;
    }
}

// With no stored verdict the SLA request goes first. The fourth item of the ZvRegister script is
// cache text that the engine hands to the front's write callback; cacheWriteOk records that the
// write succeeded.
TEST_F(RegisterFlowTest, FreshRegistrationAsksSlaThenRegistersAndKeepsTheResult) {
    fake->script("GetSlaConfig", {0, slaReply(true), "", std::nullopt});
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:4433"}, true, 0, 1900000000.0), "",
                                std::string("engine cache")});
    auto r = run(AccMode::fastSwitching);
    ASSERT_TRUE(r) << r.error->description();
    EXPECT_EQ(r.value->token, kToken);
    EXPECT_EQ(r.value->node->ipList, V{"10.1.1.1"});
    EXPECT_EQ(r.value->node->port, 4433);
    EXPECT_EQ(fake->fns(), (V{"GetSlaConfig", "ZvRegister"}));

    auto sla = json::parse(fake->regCalls[0].request);
    EXPECT_EQ(sla["data_key"], kDataKey);
    // AccMode::fastSwitching is expected to travel in the SLA request as mode 3.
    EXPECT_EQ(sla["mode"], 3);
    auto req = json::parse(fake->regCalls[1].request);
    EXPECT_EQ(req["data_key"], kDataKey);
    EXPECT_EQ(req["uuid"], kDevice);
    EXPECT_EQ(req["qolm_ip"], "");  // no proxy plug-in
    for (auto &c : fake->regCalls) {
        // Both calls, the SLA request and the registration, carry param's timeout and env 0.
        EXPECT_EQ(c.timeout, 7);
        EXPECT_EQ(c.env, 0);
    }
    EXPECT_TRUE(fake->regCalls[1].cacheWriteOk);
    // The reply's IpLibraryExpireTime is stored, and so is the fetched SLA verdict.
    EXPECT_EQ(ZvAccUserDefualt::ipLibraryExpireTime(), 1900000000.0);
    ASSERT_TRUE(ZvAccUserDefualt::slaConfigResponse());
    EXPECT_TRUE(ZvAccUserDefualt::slaConfigResponse()->zv_acc_enable);

    // Kept: other parameters and an expired library change nothing, no request goes out.
    ZvAccUserDefualt::setIpLibraryExpireTime(1);
    // Different parameters and an expired library do not matter once a result is kept: the same
    // token comes back, the engine call count stays at 2, and the cache file is left in place.
    param = ZvRegisterParam{"other", "other", 1};
    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value->token, kToken);
    EXPECT_EQ(fake->regCalls.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(cachePath()));

    // No network comes before the kept result.
    settlePath(make_path({}, ZvPathStatus::unsatisfied));
    // Although a result is kept, an unsatisfied path still fails with -26, so the network check
    // runs before the kept result is returned.
    auto offline = run();
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error->code(), -26);
    EXPECT_EQ(offline.error->localizedDescription(), "no connected network");
}

// A stored verdict is reused only while its expire_time lies ahead. A stale one, with expire_time
// 0, is fetched again. When the fetch fails, returns nothing or does not decode, the registration
// still goes ahead and the stale verdict stays stored. A fetched "disabled" is stored and refuses
// with -29 before any ZvRegister.
TEST_F(RegisterFlowTest, SlaVerdict) {
    struct Case {
        const char *why;
        std::optional<FakeRegisterEngine::Reply> sla;  // none: no request expected
        std::optional<ZvSlaConfigResponse> stored;
        int64_t code;       // 0: the registration goes through
        bool storedEnable;  // what is stored afterwards
    };
    ZvSlaConfigResponse fresh;
    fresh.zv_acc_enable = false;
    fresh.expire_time = 4102444800;
    ZvSlaConfigResponse stale = fresh;
    stale.zv_acc_enable = true;
    stale.expire_time = 0;  // never valid
    Case cases[] = {
        {"fetched: disabled", FakeRegisterEngine::Reply{0, slaReply(false), "", std::nullopt},
         std::nullopt, -29, false},
        {"stored and valid: not looked at again", std::nullopt, fresh, 0, false},
        {"stored without expiry: fetched again", FakeRegisterEngine::Reply{0, slaReply(false), ""},
         stale, -29, false},
        {"engine error: goes on, stored kept",
         FakeRegisterEngine::Reply{-5, std::nullopt, "reponse code is 5 msg is no"}, stale, 0,
         true},
        {"no endpoint answered: goes on", FakeRegisterEngine::Reply{0, std::nullopt, ""}, stale, 0,
         true},
        {"reply does not decode: goes on", FakeRegisterEngine::Reply{0, std::string("[1,2]"), ""},
         stale, 0, true},
        {"fetched: enabled", FakeRegisterEngine::Reply{0, slaReply(true), ""}, std::nullopt, 0,
         true},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh front so no kept result crosses over. Clearing regCalls and
        // replies empties both the fake's call log and its script.
        front = std::make_shared<ZvAccRegister>();
        fake->regCalls.clear();
        fake->replies.clear();
        ZvAccUserDefualt::setSlaConfigResponse(c.stored);
        if (c.sla) fake->script("GetSlaConfig", *c.sla);
        fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
        auto r = run();
        // Success is folded to 0 so that it compares with the table's code column.
        EXPECT_EQ(r ? 0 : r.error->code(), c.code) << c.why;
        if (!r && c.code == -29) {
            EXPECT_EQ(r.error->localizedDescription(), "The device does not support acceleration");
        }
        V expected;
        // The expected calls follow the table: GetSlaConfig only when a reply is scripted, and
        // ZvRegister only when the verdict lets the registration through.
        if (c.sla) expected.push_back("GetSlaConfig");
        if (c.code == 0) expected.push_back("ZvRegister");
        EXPECT_EQ(fake->fns(), expected) << c.why;
        auto stored = ZvAccUserDefualt::slaConfigResponse();
        // A verdict is present after every case, because each case either starts with one stored
        // or fetches one.
        ASSERT_TRUE(stored) << c.why;
        EXPECT_EQ(stored->zv_acc_enable, c.storedEnable) << c.why;
    }
}

// A -12 or -28, whether returned by the engine or carried as the reply's Code, leads to exactly
// one ZvMultiRegister, and its outcome is final. Any other failure ends at once. In the table,
// code 0 means registered and -1 means the code is not checked.
TEST_F(RegisterFlowTest, OneRetryThroughEveryInterface) {
    using Reply = FakeRegisterEngine::Reply;
    struct Case {
        const char *why;
        Reply first;
        std::optional<Reply> multi;
        int64_t code;  // 0: registered
        std::string text;
    } cases[] = {
        {"error -12", {-12, std::nullopt, "http error 12"}, Reply{0, apReply({"10.9.9.9:1"})}, 0,
         ""},
        {"error -28", {-28, std::nullopt, ""}, Reply{0, apReply({"10.9.9.9:1"})}, 0, ""},
        {"reply code -12", {0, apReply({}, false, -12)}, Reply{0, apReply({"10.9.9.9:1"})}, 0, ""},
        {"reply code -28", {0, apReply({}, false, -28)}, Reply{0, apReply({"10.9.9.9:1"})}, 0, ""},
        {"the retry's error is final", {-28, std::nullopt, ""},
         Reply{-28, std::nullopt, "no access point"}, -28, "no access point"},
        {"the retry's reply is final", {-12, std::nullopt, ""}, Reply{0, apReply({}, false, -12)},
         -12, "register error with code : -12"},
        {"other errors end at once", {-21, std::nullopt, "sdk register failed"}, std::nullopt,
         -21, "sdk register failed"},
        {"not registered", {0, apReply({}, false, 7)}, std::nullopt, 7,
         "register error with code : 7"},
        {"reply does not decode", {0, std::string("not json")}, std::nullopt, -1, ""},
    };
    for (const auto &c : cases) {
        front = std::make_shared<ZvAccRegister>();
        fake->regCalls.clear();
        fake->replies.clear();
        // A valid enabled verdict is stored, so no GetSlaConfig comes before the registration.
        ZvAccUserDefualt::setSlaConfigResponse(ZvSlaConfigResponse{true, std::nullopt, false,
                                                                   4102444800});
        fake->script("ZvRegister", c.first);
        if (c.multi) fake->script("ZvMultiRegister", *c.multi);
        auto r = run();
        V expected{"ZvRegister"};
        if (c.multi) expected.push_back("ZvMultiRegister");
        EXPECT_EQ(fake->fns(), expected) << c.why;
        if (c.multi) {
            // The retry must send the very same request text as the first call.
            EXPECT_EQ(fake->regCalls[1].request, fake->regCalls[0].request) << c.why;
        }
        if (c.code == 0) {
            ASSERT_TRUE(r) << c.why;
            EXPECT_EQ(r.value->node->ipList, V{"10.9.9.9"}) << c.why;
            continue;
        }
        ASSERT_FALSE(r) << c.why;
        if (c.code != -1) {
            EXPECT_EQ(r.error->code(), c.code) << c.why;
        }
        if (!c.text.empty()) {
            // The text is compared with the failure reason when there is one, and otherwise with
            // the description. For example, a not-registered reply with Code 7 gives "register
            // error with code : 7".
            EXPECT_EQ(r.error->localizedFailureReason().value_or(r.error->localizedDescription()),
                      c.text)
                << c.why;
        }
        // After a failed registration the front keeps no token.
        EXPECT_FALSE(front->registerToken()) << c.why;
    }
}

TEST_F(RegisterFlowTest, ServerAddressFromTheProxyPlugin) {
    ZvAccUserDefualt::setSlaConfigResponse(ZvSlaConfigResponse{true, std::nullopt, false,
                                                               4102444800});
    // An empty server address from the plug-in is expected to end with -25, and no engine call
    // goes out.
    AccPluginManager::shared().setAccProxyPlugin(std::make_shared<FakeProxy>(""));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error->code(), -25);
    EXPECT_TRUE(fake->regCalls.empty());

    AccPluginManager::shared().setAccProxyPlugin(std::make_shared<FakeProxy>("10.7.7.7"));
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
    ASSERT_TRUE(run());
    // A non-empty plug-in address is sent to the engine as qolm_ip.
    EXPECT_EQ(json::parse(fake->regCalls[0].request)["qolm_ip"], "10.7.7.7");
}

// The proxy plug-in as a host may have it: each call counted with its
// thread; the first may run something before it answers what it read.
class AskedProxy : public AccProxyPlugin {
  public:
    uint16_t getSocksPort() override { return 0; }
    // The answer is read, and the caller recorded, under mu. onFirstAsk is taken out with
    // exchange, so only the first call ever runs it. It runs outside the lock so that it can call
    // setIp or start threads that ask again without deadlocking. Because of that, the value
    // returned is the one read before first() ran, even if first() changed ip. answered and the
    // notify let a waiting test know that one answer has gone out.
    std::string getServerIp() override {
        std::string answer;
        std::function<void()> first;
        {
            std::lock_guard<std::mutex> lock(mu);
            answer = ip;
            callers.push_back(std::this_thread::get_id());
            first = std::exchange(onFirstAsk, nullptr);
        }
        if (first) first();
        std::lock_guard<std::mutex> lock(mu);
        answered++;
        cv.notify_all();
        return answer;
    }
    void enableProxyWithEnable(bool) override {}
    void setIp(const std::string &v) {
        std::lock_guard<std::mutex> lock(mu);
        ip = v;
    }
    // Counts the asks made from one thread, to tell the waiting registration's asks apart from the
    // other one's.
    size_t asksFrom(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mu);
        return std::count(callers.begin(), callers.end(), id);
    }
    size_t asks() {
        std::lock_guard<std::mutex> lock(mu);
        return callers.size();
    }

    std::mutex mu;
    std::condition_variable cv;
    // The default answer is non-empty so that a registration does not fall into the empty-address
    // refusal.
    std::string ip = "10.7.7.1";
    std::vector<std::thread::id> callers;
    int answered = 0;
    std::function<void()> onFirstAsk;
};

// Only a registration that goes out asks the plug-in: not one refused for
// no network or by the SLA verdict, nor one that returns the kept result.
TEST_F(RegisterFlowTest, ServerAddressIsAskedOnlyWhenARegistrationGoesOut) {
    // Each case's set() runs after the wifi path and a valid verdict are in place, and before the
    // AskedProxy is installed. Asks made inside set(), as in the kept-result case, are therefore
    // not counted.
    struct Case {
        std::function<void()> set;
        int64_t code;  // 0: registered
        size_t asks;
        const char *why;
    } cases[] = {
        {[this] { settlePath(make_path({}, ZvPathStatus::unsatisfied)); }, -26, 0, "no network"},
        {[this] {
             fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
             // ASSERT_TRUE inside the lambda returns only from the lambda, not from the test.
             ASSERT_TRUE(run());
         },
         0, 0, "the kept result"},
        {[this] {
             // Clearing the stored verdict forces a fetch, and the scripted reply disables
             // acceleration.
             ZvAccUserDefualt::setSlaConfigResponse(std::nullopt);
             fake->script("GetSlaConfig", {0, slaReply(false), ""});
         },
         -29, 0, "the SLA verdict"},
        {[this] {
             fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
         },
         0, 1, "a registration that goes out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        front = std::make_shared<ZvAccRegister>();
        // The path is reset in every case because the no-network case leaves it unsatisfied.
        settlePath(make_path({{"wlan0", ZvNwInterfaceType::wifi}}));
        ZvAccUserDefualt::setSlaConfigResponse(
            ZvSlaConfigResponse{true, std::nullopt, false, 4102444800});
        c.set();
        auto proxy = std::make_shared<AskedProxy>();
        AccPluginManager::shared().setAccProxyPlugin(proxy);
        auto r = run();
        EXPECT_EQ(r ? 0 : r.error->code(), c.code);
        EXPECT_EQ(proxy->asks(), c.asks);
    }
}

// A registration that waits for the lock while another goes out, before
// its checks or after asking the plug-in, takes that one's result, or asks
// the plug-in again after it and registers with what it answers then.
class GatedRegisterEngine : public FakeRegisterEngine {
  public:
    // The call marks itself entered and wakes waitEntered, then blocks until openGate. It does
    // this before handing the request to the scripted base, so the registration that called it
    // stays inside the engine call for as long as the test needs. Both waits give up after 20
    // seconds so a broken run cannot hang.
    int ZvRegister(const std::string &request, int env, zv_register_cache_get get,
                   zv_register_cache_set set, int timeout,
                   std::optional<std::string> *out) override {
        {
            std::unique_lock<std::mutex> lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
        }
        return FakeRegisterEngine::ZvRegister(request, env, get, set, timeout, out);
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return entered; });
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
};

TEST_F(RegisterFlowTest, ARegistrationThatWaitedChecksAndAsksAgain) {
    struct Case {
        bool waitsAfterAsking;  // else before its checks
        bool otherRegisters;    // else the other one fails
        const char *why;
    } cases[] = {
        {false, false, "waits before its checks, the other fails"},
        {true, false, "waits after asking, the other fails"},
        {false, true, "waits before its checks, the other registers"},
        {true, true, "waits after asking, the other registers"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh gated engine per case is put everywhere the fixture's fake sat, so its gate and
        // its script start closed and empty.
        auto gated = std::make_shared<GatedRegisterEngine>();
        fake = gated;
        engine = gated;
        ZvEngineApi::setCurrent(gated);
        front = std::make_shared<ZvAccRegister>();
        ZvAccUserDefualt::setSlaConfigResponse(
            ZvSlaConfigResponse{true, std::nullopt, false, 4102444800});
        auto proxy = std::make_shared<AskedProxy>();
        AccPluginManager::shared().setAccProxyPlugin(proxy);
        // The first scripted reply goes to whichever registration enters first, the other one. The
        // second reply is used only if the waiter goes out itself.
        if (c.otherRegisters)
            gated->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
        else
            gated->script("ZvRegister", {-3, std::nullopt, "refused"});
        gated->script("ZvRegister", {0, apReply({"10.2.2.2:443"}), ""});

        std::thread other;
        // Starts the other registration and returns only when it is inside the gated engine call.
        auto startOther = [&] {
            other = std::thread([&] { run(); });
            ASSERT_TRUE(gated->waitEntered());
        };
        ZvResult<RegisterResult> result;
        std::thread::id waiter;
        if (c.waitsAfterAsking) {
            // Its ask lets the other take the lock and go out; it answers
            // what it read before.
            proxy->onFirstAsk = [&] {
                startOther();
                proxy->setIp("10.7.7.2");
            };
            std::thread t([&] { result = run(); });
            waiter = t.get_id();
            {
                std::unique_lock<std::mutex> lock(proxy->mu);
                ASSERT_TRUE(proxy->cv.wait_for(lock, std::chrono::seconds(20),
                                               [&] { return proxy->answered > 0; }));
            }
            gated->openGate();
            t.join();
        } else {
            startOther();
            std::thread t([&] { result = run(); });
            waiter = t.get_id();
            // Time to ask before the lock, were it to: the answer changes
            // while it waits.
            for (int i = 0; i < 30 && proxy->asksFrom(waiter) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            proxy->setIp("10.7.7.2");
            gated->openGate();
            t.join();
        }
        other.join();
        ASSERT_TRUE(result);
        if (c.otherRegisters) {
            EXPECT_EQ(result.value->node->ipList, V{"10.1.1.1"});
            ASSERT_EQ(gated->regCalls.size(), 1u);
            EXPECT_EQ(proxy->asksFrom(waiter), c.waitsAfterAsking ? 1u : 0u);
        } else {
            EXPECT_EQ(result.value->node->ipList, V{"10.2.2.2"});
            ASSERT_EQ(gated->regCalls.size(), 2u);
            EXPECT_EQ(json::parse(gated->regCalls[1].request)["qolm_ip"], "10.7.7.2");
        }
    }
}

TEST_F(RegisterFlowTest, CacheFileIsEncipheredAndDroppedWhenTheLibraryExpires) {
    // No file: empty text, no event.
    EXPECT_EQ(front->getCacheContent(), "");
    EXPECT_TRUE(events.empty());

    ASSERT_TRUE(front->setCacheContent("{\"token\":\"tok-in-cache\"}"));
    std::ifstream in(cachePath(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The stored bytes must not contain the plain text.
    EXPECT_EQ(bytes.find("tok-in-cache"), std::string::npos);
    EXPECT_EQ(front->getCacheContent(), "{\"token\":\"tok-in-cache\"}");

    // The engine sees it during a registration while the library is valid...
    ZvAccUserDefualt::setSlaConfigResponse(ZvSlaConfigResponse{true, std::nullopt, false,
                                                               4102444800});
    ZvAccUserDefualt::setIpLibraryExpireTime(4102444800.0);
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
    ASSERT_TRUE(run());
    // cacheSeen is what the engine read through the front's read callback.
    EXPECT_EQ(fake->regCalls[0].cacheSeen, "{\"token\":\"tok-in-cache\"}");

    // ...and the file is gone for one that starts after the expiry.
    front = std::make_shared<ZvAccRegister>();
    // A new front whose registration starts after the library expiry is expected to find the file
    // removed, so the engine reads empty text, and this raises no event.
    ZvAccUserDefualt::setIpLibraryExpireTime(1.0);
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
    ASSERT_TRUE(run());
    EXPECT_EQ(fake->regCalls[1].cacheSeen, "");
    EXPECT_TRUE(events.empty());
}

// The good bytes come from a real write and each damage is built from them. Every damaged form
// must read as empty text and raise exactly one event whose code is -2003.
TEST_F(RegisterFlowTest, DamagedCacheReadsAsNoCacheAndIsOverwritten) {
    ASSERT_TRUE(front->setCacheContent("{\"data\":1}"));
    std::ifstream in(cachePath(), std::ios::binary);
    std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    struct {
        const char *why;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"truncated", good.substr(0, good.size() - 1)},
        {"one bit flipped", [&] {
             std::string b = good;
             // Flips the lowest bit of the middle byte; even that single change must be rejected.
             b[b.size() / 2] ^= 1;
             return b;
         }()},
        {"plain text", "{\"data\":1}"},
    };
    for (const auto &c : cases) {
        events.clear();
        writeFile(c.bytes);
        EXPECT_EQ(front->getCacheContent(), "") << c.why;
        ASSERT_EQ(events.size(), 1u) << c.why;
        EXPECT_EQ(events[0].rfind("-2003 ", 0), 0u) << c.why;
    }
    // A registration with the damaged file: the engine sees no cache and the
    // new text replaces the file.
    ZvAccUserDefualt::setSlaConfigResponse(ZvSlaConfigResponse{true, std::nullopt, false,
                                                               4102444800});
    ZvAccUserDefualt::setIpLibraryExpireTime(4102444800.0);
    // The fourth item is the cache text the engine writes back, and it must replace the damaged
    // file.
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), "", std::string("fresh cache")});
    ASSERT_TRUE(run());
    EXPECT_EQ(fake->regCalls[0].cacheSeen, "");
    EXPECT_TRUE(fake->regCalls[0].cacheWriteOk);
    EXPECT_EQ(front->getCacheContent(), "fresh cache");
}

// Four threads share one front, and only one ZvRegister reply is scripted. All four must get the
// token while the engine sees a single call, so the others take the kept result.
TEST_F(RegisterFlowTest, ConcurrentCallsRegisterOnce) {
    ZvAccUserDefualt::setSlaConfigResponse(ZvSlaConfigResponse{true, std::nullopt, false,
                                                               4102444800});
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
    std::vector<ZvResult<RegisterResult>> results(4);
    std::vector<std::thread> threads;
    for (auto &r : results) threads.emplace_back([&r, this] { r = run(); });
    for (auto &t : threads) t.join();
    for (auto &r : results) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value->token, kToken);
    }
    EXPECT_EQ(fake->fns(), V{"ZvRegister"});
}

TEST_F(RegisterFlowTest, InvalidationForgetsResultCacheAndSla) {
    // The built-in hooks: the client's front behind registerFlow.
    fake->script("GetSlaConfig", {0, slaReply(true), ""});
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), "", std::string("cache")});
    // The second registerFlow is expected to return the kept result without a new engine call.
    ASSERT_TRUE(zv_seams().registerFlow(param, AccMode::redundant));
    ASSERT_TRUE(zv_seams().registerFlow(param, AccMode::redundant));
    EXPECT_EQ(fake->fns(), (V{"GetSlaConfig", "ZvRegister"}));
    ASSERT_TRUE(std::filesystem::exists(cachePath()));
    ASSERT_TRUE(store->object("kr_zv_a2"));

    // Invalidation is expected to remove the cache file, the stored verdict and the store's
    // "kr_zv_a2" object. Afterwards both the SLA request and the registration go out again.
    zv_seams().invalidateRegistration();
    EXPECT_FALSE(std::filesystem::exists(cachePath()));
    EXPECT_FALSE(ZvAccUserDefualt::slaConfigResponse());
    EXPECT_FALSE(store->object("kr_zv_a2"));
    fake->script("GetSlaConfig", {0, slaReply(true), ""});
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), ""});
    ASSERT_TRUE(zv_seams().registerFlow(param, AccMode::redundant));
    EXPECT_EQ(fake->fns(), (V{"GetSlaConfig", "ZvRegister", "GetSlaConfig", "ZvRegister"}));
}

TEST_F(RegisterFlowTest, NoSecretInAnyLogLine) {
    // Every path that logs: SLA failure, registration, cache write and read, damaged cache.
    fake->script("GetSlaConfig", {-5, std::nullopt, "reponse code is 5 msg is no"});
    // The engine writes kToken back as cache text, so the cache write and read paths both handle a
    // secret. The later "damaged" file drives the damaged-cache path.
    fake->script("ZvRegister", {0, apReply({"10.1.1.1:443"}), "", std::string(kToken)});
    ASSERT_TRUE(run());
    front->getCacheContent();
    writeFile("damaged");
    front->getCacheContent();
    auto lines = syslog.take();
    // A non-empty log makes sure the secret search below checks something.
    EXPECT_FALSE(lines.empty());
    for (const auto &l : lines)
        for (const char *secret : {kToken, kDataKey, kDevice})
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

}  // namespace
}  // namespace zvacc::test
