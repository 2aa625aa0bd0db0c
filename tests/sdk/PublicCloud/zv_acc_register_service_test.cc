// Registration through ZvAccClient against the test registration service
// on loopback, with the engine's real registration: both production
// endpoints are the service's two HTTPS listeners by address (no lookup
// leaves the machine) and its ping responders stand for the access points.
// The acceleration calls go to the fake engine, which shows the node and
// token a start hands over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "register/register_settings.h"
#include "register/zv_register.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/PublicCloud/zv_crypto_utils.h"
#include "sdk/PublicCloud/zv_file_store.h"
#include "sdk/sdk_fixture.h"
#include "sdk/test_services.h"
#include "support/regsvc.h"

namespace zvacc::test {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

// Fixed test values; the tests only compare them with what reaches the engine, the service and the
// cache file.
const char kToken[] = "tok-3e8d07";
const char kDataKey[] = "dk-c4b1f9";
const char kDevice[] = "dev-07aa52";

int64_t now_sec() { return static_cast<int64_t>(time(nullptr)); }

// The fake engine whose registration calls are the library's own.
class RealRegisterEngine : public FakeEngine {
  public:
    // Registration and verdict calls go through the library's real engine, while every other call
    // stays with the fake, which records what a start hands over.
    int SetupContextRegister(void *ctx) override { return real.SetupContextRegister(ctx); }
    int ZvRegister(const std::string &request, int env, zv_register_cache_get get,
                   zv_register_cache_set set, int timeout,
                   std::optional<std::string> *out) override {
        // `regCalls` keeps the order of the registration calls, and the tests check that order.
        regCalls.push_back("ZvRegister");
        return note(real.ZvRegister(request, env, get, set, timeout, out));
    }
    int ZvMultiRegister(const std::string &request, int env, zv_register_cache_get get,
                        zv_register_cache_set set, int timeout,
                        std::optional<std::string> *out) override {
        regCalls.push_back("ZvMultiRegister");
        return note(real.ZvMultiRegister(request, env, get, set, timeout, out));
    }
    int GetSlaConfig(const std::string &request, int env, int timeout,
                     std::optional<std::string> *out) override {
        regCalls.push_back("GetSlaConfig");
        return note(real.GetSlaConfig(request, env, timeout, out));
    }
    std::vector<std::string> regCalls;
    std::optional<std::string> GetError() override {
        // After a failed registration call the error text comes from the real engine; otherwise it
        // comes from the fake, whose failures the tests set up.
        return registrationFailed ? real.GetError() : FakeEngine::GetError();
    }

  private:
    int note(int rc) {
        // Only the latest registration call decides which error text is reported; a negative
        // return counts as failure.
        registrationFailed = rc < 0;
        return rc;
    }
    ZvRealEngineApi real;
    bool registrationFailed = false;
};

int ignore_probes(zv_probe_addr *, int32_t) { return 0; }

class RegisterServiceTest : public SdkFixture {
  protected:
    // One service serves the whole suite. If it is unavailable or fails to start, `svc_` stays
    // null and every test skips in `SetUp`.
    static void SetUpTestSuite() {
        if (!RegService::available()) return;
        svc_ = new RegService;
        if (!svc_->start({"127.0.0.1:0=127.0.0.1", "127.0.0.1:0=127.0.0.1"})) {
            delete svc_;
            svc_ = nullptr;
            return;
        }
        fast_ = svc_->responder("127.0.0.1:0", 0);
        // The third argument gives a responder that does not answer, which is used for the
        // no-answering-access-point case.
        silent_ = svc_->responder("127.0.0.1:0", 0, true);
    }
    static void TearDownTestSuite() {
        delete svc_;
        svc_ = nullptr;
    }
    void SetUp() override {
        SdkFixture::SetUp();
        if (!svc_)
            GTEST_SKIP() << "test registration service not available (needs go at build time)";
        // Clears the previous test's rules and its request log, so `requests()` counts only this
        // test's requests.
        svc_->clear();
        // Both production endpoints point at the two loopback listeners by address, so no name
        // lookup is made; a return of 0 means they were accepted.
        ASSERT_EQ(zv_register_set_endpoints(0, ("127.0.0.1:" + svc_->port(0)).c_str(),
                                            ("127.0.0.1:" + svc_->port(1)).c_str()),
                  0);
        zv_register_set_ca_file(svc_->ca_file().c_str());
        zv_register_set_probe_sink(ignore_probes);
        real = std::make_shared<RealRegisterEngine>();
        // The same object goes into the fixture's `engine` pointer, so checks on `core_text` and
        // `fail` apply to it.
        engine = real;
        ZvEngineApi::setCurrent(real);
        settlePath(make_path({{"wlan0", ZvNwInterfaceType::wifi}}));
        // Records each summary event as "event message", so a test can check the code prefix.
        zv_seams().addEventInfo = [this](const ZvSummaryInfo::EventInfo &e) {
            summary.push_back(std::to_string(e.event) + " " + e.msg);
        };
        work = std::make_shared<ZvManualQueue>("work");
        status = std::make_shared<ZvManualQueue>("status");
        zv_seams().makeSocksService = [this](std::shared_ptr<ZvQueue> w,
                                             std::shared_ptr<ZvQueue> s) {
            socks = std::make_shared<TestSocksService>(w, s);
            return socks;
        };
        // The client runs on manual queues, so its work happens only when a helper calls
        // `runPending`.
        client = ZvAccClient::Impl::createWithQueues(work, status);
        rec = std::make_shared<Recorder>();
        client->registerAccCallback(rec);
        // Consumes the events caused by registering the callback, so a test's events start clean.
        callbacks->runPending();
        client->setupDatakey(kDataKey, kDevice);
        client->setupRegisterConnectTimeout(5);
        client->setAccType(AccType::socks5);
    }
    void TearDown() override {
        // `SetUp` may have skipped before creating the client, so the unregistering is guarded.
        if (client) {
            client->unRegisterAccCallback(rec);
            callbacks->runPending();
        }
        zv_register_set_probe_sink(nullptr);
        zv_register_reset_endpoints();
        zv_register_set_ca_file(nullptr);
        SdkFixture::TearDown();
    }

    static std::string reply(int code, const std::string &message, const json &data) {
        json r = {{"code", code}, {"message", message}};
        // A null `data` leaves the key out of the reply altogether.
        if (!data.is_null()) r["data"] = data;
        return r.dump();
    }
    // A registration reply's data: one access point answering at detect.
    static json regData(const std::string &detect, const std::string &publicAddr,
                        int64_t ipLibraryExpire) {
        // The token expiry is one hour ahead, while the library expiry is chosen by the caller,
        // since the cache tests depend on it.
        return {{"token", kToken},
                {"expire_time", now_sec() + 3600},
                {"ip_library", "lib-1"},
                {"ip_library_expire_time", ipLibraryExpire},
                {"access_info",
                 json::array({{{"region", "r0"},
                               {"az", "az-1"},
                               {"public_addr", publicAddr},
                               {"detect_addr", detect},
                               {"vendor", 1},
                               {"cluster_id", "c-1"},
                               {"weight", 10}}})}};
    }
    static json slaData(bool enable, int64_t expire) {
        return {{"zv_acc_enable", enable}, {"multi_operator_enable", false}, {"expire_time", expire}};
    }
    void serve(bool slaEnable, int64_t ipLibraryExpire, const std::string &publicAddr,
               int64_t slaExpire = now_sec() + 3600) {
        svc_->rule("/zv/getConfig", reply(0, "ok", slaData(slaEnable, slaExpire)));
        svc_->rule("/zv/sdkRegister",
                   reply(0, "ok", regData(fast_, publicAddr, ipLibraryExpire)));
    }
    size_t requests(const std::string &path) {
        size_t n = 0;
        // Each matching request adds 1, because the bool converts to 0 or 1.
        for (const auto &r : svc_->requests()) n += r.path == path;
        return n;
    }
    std::optional<ZvError> registerNow() {
        std::optional<ZvError> out;
        bool done = false;
        client->registerWithMode(AccMode::redundant, [&](std::optional<ZvError> e) {
            out = e;
            done = true;
        });
        // Running the work queue makes the completion run before this returns, so `done` has to be
        // true afterwards.
        work->runPending();
        EXPECT_TRUE(done);
        return out;
    }
    void startNow(std::shared_ptr<AccNode> node) {
        auto c = std::make_shared<AccConfig>();
        c->node = std::move(node);
        client->start(c);
        work->runPending();
    }
    void stopNow() {
        client->stop();
        work->runPending();
    }
    V events() {
        callbacks->runPending();
        return rec->take();
    }
    std::string cachePath() { return ZvFileStore::getFilePath(kZvCacheFileName); }
    std::string cacheText() {
        std::ifstream in(cachePath(), std::ios::binary);
        std::vector<uint8_t> b{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        auto t = ZvCryptoUtils::decryptAES(b);
        // Returns a marker when the file does not decrypt, so a search for the token in it fails.
        return t ? *t.value : "<does not open>";
    }

    static RegService *svc_;
    static std::string fast_, silent_;
    std::shared_ptr<RealRegisterEngine> real;
    std::shared_ptr<ZvManualQueue> work, status;
    std::shared_ptr<ZvAccClient> client;
    std::shared_ptr<TestSocksService> socks;
    std::shared_ptr<Recorder> rec;
    V summary;
};

RegService *RegisterServiceTest::svc_ = nullptr;
std::string RegisterServiceTest::fast_, RegisterServiceTest::silent_;

TEST_F(RegisterServiceTest, RegisterThenStartsHandOverTokenAndNode) {
    serve(true, now_sec() + 3600, "127.0.0.1:4433");
    ASSERT_EQ(registerNow(), std::nullopt);
    // The verdict is fetched before registration.
    EXPECT_EQ(real->regCalls, (V{"GetSlaConfig", "ZvRegister"}));
    ASSERT_EQ(requests("/zv/sdkRegister"), 1u);
    // The device id set by `setupDatakey` is sent to the service as `uuid`.
    EXPECT_EQ(json::parse(svc_->requests().back().body)["uuid"], kDevice);
    EXPECT_NE(cacheText().find(kToken), std::string::npos);  // the engine's cache, enciphered
    ASSERT_TRUE(ZvAccUserDefualt::slaConfigResponse());

    struct Case {
        const char *why;
        std::shared_ptr<AccNode> node;
        std::string remote;
        int port;
    } cases[] = {
        {"no node", nullptr, "127.0.0.1", 4433},
        {"host's node kept", std::make_shared<AccNode>(V{"10.0.0.5"}, 443), "10.0.0.5", 443},
        {"negative port", std::make_shared<AccNode>(V{"10.0.0.5"}, -1), "127.0.0.1", 4433},
        {"no address", std::make_shared<AccNode>(V{}, 443), "127.0.0.1", 4433},
    };
    for (const auto &c : cases) {
        startNow(c.node);
        EXPECT_EQ(client->status(), AccStatus::started) << c.why;
        EXPECT_EQ(engine->core_text["remote_addr"], c.remote) << c.why;
        EXPECT_EQ(engine->core.port, c.port) << c.why;
        EXPECT_EQ(engine->core_text["token"], kToken) << c.why;
        stopNow();
    }
    // The kept result served every start.
    EXPECT_EQ(requests("/zv/sdkRegister"), 1u);
    EXPECT_EQ(requests("/zv/getConfig"), 1u);
}

TEST_F(RegisterServiceTest, SlaVerdictIsAppliedAndStored) {
    // A verdict without expiry is fetched at every registration.
    serve(false, now_sec() + 3600, "127.0.0.1:4433", 0);
    auto e = registerNow();
    ASSERT_TRUE(e);
    // A disabled verdict fails registration with -29 before any registration request is sent.
    EXPECT_EQ(e->code(), -29);
    EXPECT_EQ(requests("/zv/sdkRegister"), 0u);
    // The verdict is stored under this key even though it refused.
    EXPECT_TRUE(store->object("kr_zv_a2"));

    startNow(nullptr);
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "fail -29 The device does not support acceleration");
    // Because of its zero expiry, the start fetched the verdict again, which makes two verdict
    // requests in all.
    EXPECT_EQ(requests("/zv/getConfig"), 2u);

    // A stored verdict within its validity is not looked at again.
    ZvSlaConfigResponse stored = *ZvAccUserDefualt::slaConfigResponse();
    // Moving the stored expiry an hour ahead makes the next start use the stored verdict without a
    // request, and it then registers once.
    stored.expire_time = now_sec() + 3600;
    ZvAccUserDefualt::setSlaConfigResponse(stored);
    startNow(nullptr);
    EXPECT_EQ(client->status(), AccStatus::started);
    EXPECT_EQ(requests("/zv/getConfig"), 2u);
    EXPECT_EQ(requests("/zv/sdkRegister"), 1u);
    stopNow();
}

TEST_F(RegisterServiceTest, ExpiredOrFailedRegistrationRegistersAgain) {
    struct Case {
        const char *why;
        int64_t ipLibraryExpire;
        bool failStart;     // the engine refuses the token: the registration is forgotten
        size_t secondHttps;  // requests of the second registration
    } cases[] = {
        {"library valid: the next launch takes the cache", now_sec() + 3600, false, 0},
        {"library expired: the cache is dropped", now_sec() - 10, false, 1},
        {"start failed with a registration code", now_sec() + 3600, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        svc_->clear();
        // Drops any kept registration result, so every case begins with exactly one registration.
        zv_seams().invalidateRegistration();
        serve(true, c.ipLibraryExpire, "127.0.0.1:4433");
        startNow(nullptr);
        ASSERT_EQ(client->status(), AccStatus::started);
        stopNow();
        ASSERT_EQ(requests("/zv/sdkRegister"), 1u);
        ASSERT_TRUE(std::filesystem::exists(cachePath()));
        if (c.failStart) {
            // A start refused with this code forgets the registration and deletes the cache file,
            // so the next start registers again.
            engine->fail["StartMultipathCore"] = {105, "auth fail, token refused"};
            startNow(nullptr);
            engine->fail.clear();
            EXPECT_EQ(events().back(), "fail 105 auth fail, token refused");
            EXPECT_FALSE(std::filesystem::exists(cachePath()));
        } else {
            // The next launch: a new front, the stored values as they are.
            auto keep = zv_seams().makeSocksService;
            zv_seams_reset();
            zv_seams().makeSocksService = keep;
            zv_register_set_probe_sink(ignore_probes);
        }
        startNow(nullptr);
        EXPECT_EQ(client->status(), AccStatus::started);
        EXPECT_EQ(engine->core_text["token"], kToken);
        // A valid library lets the relaunch take the token from the cache with no request; an
        // expired library or a refused token costs one more request.
        EXPECT_EQ(requests("/zv/sdkRegister"), 1u + c.secondHttps);
        stopNow();
    }
}

TEST_F(RegisterServiceTest, NoAnsweringAccessPointRetriesOnceThroughEveryInterface) {
    svc_->rule("/zv/getConfig", reply(0, "ok", slaData(true, now_sec() + 3600)));
    svc_->rule("/zv/sdkRegister", reply(0, "ok", regData(silent_, "127.0.0.1:4433",
                                                          now_sec() + 3600)));
    auto e = registerNow();
    ASSERT_TRUE(e);
    // With no access point answering, the first registration is followed by one `ZvMultiRegister`
    // retry, and its outcome is reported.
    EXPECT_EQ(real->regCalls, (V{"GetSlaConfig", "ZvRegister", "ZvMultiRegister"}));
    // The retry's outcome is final: -28 again when it found interfaces to
    // try (the cache of the first answer then spares it the request), -11
    // on a machine without any usable one.
    EXPECT_TRUE(e->code() == -28 || e->code() == -11) << e->description();
}

TEST_F(RegisterServiceTest, DamagedCacheIsNoCacheAndIsOverwritten) {
    // The library expiry is valid, so the cache file would be used if it could be opened.
    ZvAccUserDefualt::setIpLibraryExpireTime(static_cast<double>(now_sec() + 3600));
    {
        std::ofstream out(cachePath(), std::ios::binary);
        // 64 identical bytes that do not decrypt as a cache.
        out << std::string(64, '\x5a');
    }
    serve(true, now_sec() + 3600, "127.0.0.1:4433");
    ASSERT_EQ(registerNow(), std::nullopt);
    // Exactly one summary event, code -2003, records the damaged cache; registration then goes on
    // as if there were no cache.
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].rfind("-2003 ", 0), 0u);
    EXPECT_EQ(requests("/zv/sdkRegister"), 1u);
    // The new registration wrote a fresh cache, which decrypts and holds the token again.
    EXPECT_NE(cacheText().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace zvacc::test
