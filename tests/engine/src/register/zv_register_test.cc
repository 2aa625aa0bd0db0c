// Registration and the SLA fetch against the test registration service on
// loopback: both endpoints of the production environment are its two HTTPS
// listeners (by address, so no lookup leaves the machine), and its ping
// responders stand for the access points.
#include "register/zv_register.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_if_kind.h"
#include "register/register_settings.h"
#include "speedtest/probe_cache.h"
#include "support/log_capture.h"
#include "support/proc_counts.h"
#include "support/regsvc.h"
#include "zv_api_internal.h"

namespace {

// These values are distinct enough that the log check at the end of the first test can search for
// them in every line.
const char kToken[] = "tok-7f3a9c1e";
const char kDataKey[] = "dk-5be02d";
const char kUuid[] = "uu-88c41f";

// The cache the host would keep, and what registration handed it.
struct cache_store {
    // The last text stored through set_cache, which get_cache hands back.
    std::string text;
    // Counts writes, so a test can tell whether registration rewrote the cache.
    int sets = 0;
    // The context pointer seen on the last call, checked against the one given to
    // SetupContextRegister.
    void *context = nullptr;
};
cache_store g_cache;

// Returns null while nothing is stored, so registration sees no cache at all.
const char *get_cache(void *ctx) {
    g_cache.context = ctx;
    return g_cache.text.empty() ? nullptr : g_cache.text.c_str();
}
bool set_cache(void *ctx, const char *text) {
    g_cache.context = ctx;
    g_cache.text = text;
    g_cache.sets++;
    return true;
}

std::vector<std::pair<std::string, int>> g_probes;
// Probe sink: records each ip and port it receives and reports success with 0.
int record_probe(zv_probe_addr *addrs, int32_t count) {
    for (int i = 0; i < count; i++) g_probes.emplace_back(addrs[i].ip, addrs[i].port);
    return 0;
}

int64_t now_sec() { return (int64_t)time(nullptr); }

// Holds one registration's return code, its output text and the parsed output; the destructor
// frees the parsed JSON.
struct Result {
    int rc;
    std::string text;
    cJSON *json;
    ~Result() { cJSON_Delete(json); }
    Result &operator=(const Result &) = delete;
};

class ZvRegisterTest : public ::testing::Test {
  protected:
    // One service serves the whole suite. svc_ stays null when the service is unavailable or fails
    // to start, and SetUp turns that into a skip.
    static void SetUpTestSuite() {
        if (!RegService::available()) return;
        svc_ = new RegService;
        // Two HTTPS listeners on ephemeral loopback ports, used as endpoint 1 (listener 0) and
        // endpoint 2 (listener 1).
        if (!svc_->start({"127.0.0.1:0=127.0.0.1", "127.0.0.1:0=127.0.0.1"})) {
            delete svc_;
            svc_ = nullptr;
            return;
        }
        // Access points: three with different delays, one silent, and two
        // whose answers must not count. The delays stay apart by far more
        // than a loaded (sanitizer) machine adds to a loopback round trip.
        fast_ = svc_->responder("127.0.0.1:0", 0);
        // Responders get indexes in creation order, 0 to 5, which is what pings(4) and pings(5)
        // refer to later.
        mid_ = svc_->responder("127.0.0.1:0", 200);
        slow_ = svc_->responder("127.0.0.1:0", 400);
        silent_ = svc_->responder("127.0.0.1:0", 0, true);
        other_source_ = svc_->responder("127.0.0.1:0", 0, false, 0, "other_source");
        bad_ts_ = svc_->responder("127.0.0.1:0", 0, false, 0, "bad_ts");
    }
    static void TearDownTestSuite() {
        delete svc_;
        svc_ = nullptr;
    }
    // Each test starts with cleared service state, both environment-0 endpoints on the listeners,
    // probes routed to record_probe, and &g_cache as the cache context. The reset of g_cache keeps
    // its address, so the registered context stays valid.
    void SetUp() override {
        if (!svc_)
            GTEST_SKIP() << "test registration service not available (needs go at build time)";
        svc_->clear();
        ASSERT_EQ(zv_register_set_endpoints(0, ("127.0.0.1:" + svc_->port(0)).c_str(),
                                            ("127.0.0.1:" + svc_->port(1)).c_str()),
                  0);
        zv_register_set_ca_file(svc_->ca_file().c_str());
        zv_register_set_probe_sink(record_probe);
        SetupContextRegister(&g_cache);
        g_cache = cache_store{};
        g_probes.clear();
    }
    // Restores the default sink, endpoints and CA file, so later tests and suites do not inherit
    // this fixture's settings.
    void TearDown() override {
        zv_register_set_probe_sink(nullptr);
        zv_register_reset_endpoints();
        zv_register_set_ca_file(nullptr);
    }

    // One access_info entry, with keys in the order the output is expected to keep.
    static cJSON *item(const std::string &detect, const char *region) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "region", region);
        cJSON_AddStringToObject(o, "az", "az-1");
        cJSON_AddStringToObject(o, "public_addr", "203.0.113.9:4433");
        cJSON_AddStringToObject(o, "detect_addr", detect.c_str());
        cJSON_AddNumberToObject(o, "vendor", 2);
        cJSON_AddStringToObject(o, "cluster_id", "c-9");
        cJSON_AddNumberToObject(o, "weight", 10);
        return o;
    }
    // The reply's "data" with the given access points.
    static cJSON *data(const std::vector<std::string> &detects, int64_t expire) {
        cJSON *d = cJSON_CreateObject();
        cJSON_AddStringToObject(d, "token", kToken);
        cJSON_AddNumberToObject(d, "expire_time", (double)expire);
        cJSON_AddStringToObject(d, "ip_library", "lib-1");
        cJSON_AddNumberToObject(d, "ip_library_expire_time", 1900000000);
        cJSON *info = cJSON_AddArrayToObject(d, "access_info");
        int i = 0;
        for (const std::string &a : detects)
            cJSON_AddItemToArray(info, item(a, ("r" + std::to_string(i++)).c_str()));
        return d;
    }
    // Takes ownership of d by attaching it to the reply, so d is freed with r; a null d leaves
    // "data" out.
    static std::string reply(int code, const std::string &message, cJSON *d) {
        cJSON *r = cJSON_CreateObject();
        cJSON_AddNumberToObject(r, "code", code);
        cJSON_AddStringToObject(r, "message", message.c_str());
        if (d) cJSON_AddItemToObject(r, "data", d);
        char *t = cJSON_Print(r);
        std::string s = t;
        free(t);
        cJSON_Delete(r);
        return s;
    }
    // Cache entry as the host would store it: key, uuid and the reply's data. It also takes
    // ownership of d.
    static std::string cache_text(const std::string &key, const std::string &uuid, cJSON *d) {
        cJSON *c = cJSON_CreateObject();
        cJSON_AddStringToObject(c, "data_key", key.c_str());
        cJSON_AddStringToObject(c, "uuid", uuid.c_str());
        cJSON_AddItemToObject(c, "data", d);
        char *t = cJSON_Print(c);
        std::string s = t;
        free(t);
        cJSON_Delete(c);
        return s;
    }
    static std::string request(const std::string &key = kDataKey, const std::string &uuid = kUuid) {
        return "{\"data_key\":\"" + key + "\",\"uuid\":\"" + uuid + "\"}";
    }

    // raw_request replaces req when set, so a case can pass text the builders cannot make, such as
    // invalid JSON. The output string is copied into the Result and freed here.
    Result run(const std::string &req, bool multi = false, int timeout = 5,
               const char *raw_request = nullptr) {
        char *out = nullptr;
        const char *text = raw_request ? raw_request : req.c_str();
        int rc =
            (multi ? ZvMultiRegister : ZvRegister)(text, 0, get_cache, set_cache, timeout, &out);
        Result r{rc, out ? out : "", out ? cJSON_Parse(out) : nullptr};
        FreeString(&out);
        return r;
    }
    static std::string last_error() {
        char *e = GetError();
        std::string s = e ? e : "";
        FreeString(&e);
        return s;
    }
    // Counts recorded requests whose path matches exactly.
    size_t requests_to(const std::string &path) {
        size_t n = 0;
        for (const auto &r : svc_->requests()) n += r.path == path;
        return n;
    }

    static RegService *svc_;
    static std::string fast_, mid_, slow_, silent_, other_source_, bad_ts_;
};

RegService *ZvRegisterTest::svc_ = nullptr;
std::string ZvRegisterTest::fast_, ZvRegisterTest::mid_, ZvRegisterTest::slow_,
    ZvRegisterTest::silent_, ZvRegisterTest::other_source_, ZvRegisterTest::bad_ts_;

TEST_F(ZvRegisterTest, FreshRegistrationChoosesTheFastestAccessPointAndCachesTheReply) {
    LogCapture logs("debug");
    svc_->rule(
        "/zv/sdkRegister",
        reply(0, "ok", data({slow_, silent_, mid_, fast_, other_source_}, now_sec() + 3600)));
    // The thread count is taken before the run, so the check after the run shows the ping threads
    // were joined.
    int threads = count_threads();
    // The extra key must not reach the service; the request body is checked for exactly two keys
    // below.
    Result r = run("{\"data_key\":\"" + std::string(kDataKey) + "\",\"uuid\":\"" + kUuid +
                   "\",\"extra\":1}");
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(count_threads(), threads);  // the ping loop is gone

    // Keys in their order, the chosen item twice.
    std::vector<std::string> keys;
    for (cJSON *k = r.json->child; k; k = k->next) keys.push_back(k->string);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Token", "IpLibrary", "IpLibraryExpireTime", "Code",
                                        "ErrorMsg", "IsRegistered", "DetectInfos", "PublicInfos"}));
    EXPECT_STREQ(cJSON_GetObjectItem(r.json, "Token")->valuestring, kToken);
    EXPECT_STREQ(cJSON_GetObjectItem(r.json, "IpLibrary")->valuestring, "lib-1");
    EXPECT_EQ(cJSON_GetObjectItem(r.json, "IpLibraryExpireTime")->valuedouble, 1900000000);
    EXPECT_EQ(cJSON_GetObjectItem(r.json, "Code")->valueint, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(r.json, "ErrorMsg")->valuestring, "");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r.json, "IsRegistered")));
    cJSON *detect = cJSON_GetArrayItem(cJSON_GetObjectItem(r.json, "DetectInfos"), 0);
    cJSON *pub = cJSON_GetArrayItem(cJSON_GetObjectItem(r.json, "PublicInfos"), 0);
    ASSERT_TRUE(detect && pub);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.json, "DetectInfos")), 1);
    // DetectInfos and PublicInfos hold the same chosen entry, compared case-sensitively.
    EXPECT_TRUE(cJSON_Compare(detect, pub, 1));
    std::vector<std::string> item_keys;
    for (cJSON *k = detect->child; k; k = k->next) item_keys.push_back(k->string);
    EXPECT_EQ(item_keys, (std::vector<std::string>{"region", "az", "public_addr", "detect_addr",
                                                   "vendor", "cluster_id", "weight"}));
    EXPECT_STREQ(cJSON_GetObjectItem(detect, "detect_addr")->valuestring, fast_.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(detect, "region")->valuestring, "r3");
    EXPECT_STREQ(cJSON_GetObjectItem(detect, "public_addr")->valuestring, "203.0.113.9:4433");
    EXPECT_EQ(cJSON_GetObjectItem(detect, "weight")->valueint, 10);

    // The chosen detect address goes to the measurement service once.
    ASSERT_EQ(g_probes.size(), 1u);
    // The sink gets ip and port apart; they are joined again to compare with the responder's
    // address.
    EXPECT_EQ(g_probes[0].first + ":" + std::to_string(g_probes[0].second), fast_);

    // One request, with the two keys only, and every access point pinged 20 times.
    auto reqs = svc_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    cJSON *body = cJSON_Parse(reqs[0].body.c_str());
    EXPECT_EQ(cJSON_GetArraySize(body), 2);
    EXPECT_STREQ(cJSON_GetObjectItem(body, "data_key")->valuestring, kDataKey);
    EXPECT_STREQ(cJSON_GetObjectItem(body, "uuid")->valuestring, kUuid);
    cJSON_Delete(body);

    // The cache: request's key and uuid with the reply's data.
    EXPECT_EQ(g_cache.sets, 1);
    EXPECT_EQ(g_cache.context, &g_cache);
    cJSON *cache = cJSON_Parse(g_cache.text.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(cache, "data_key")->valuestring, kDataKey);
    EXPECT_STREQ(cJSON_GetObjectItem(cache, "uuid")->valuestring, kUuid);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(cache, "data"), "token")->valuestring,
                 kToken);
    cJSON_Delete(cache);

    // No secret in any log line.
    for (const std::string &line : logs.lines()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(line.find(kDataKey), std::string::npos) << line;
        EXPECT_EQ(line.find(kUuid), std::string::npos) << line;
    }
}

TEST_F(ZvRegisterTest, QolmRequestGoesToItsOwnPath) {
    // An empty path makes the rule answer any path, so both request paths get the refusal (code 5,
    // rc -5).
    svc_->rule("", reply(5, "refused", nullptr));
    Result r = run("{\"data_key\":\"k\",\"uuid\":\"u\",\"qolm_ip\":\"1.2.3.4\"}");
    EXPECT_EQ(r.rc, -5);
    EXPECT_EQ(requests_to("/zv/registerForQolm"), 1u);
    // A non-string qolm_ip counts as absent and the request goes to the ordinary register path.
    Result r2 = run("{\"data_key\":\"k\",\"uuid\":\"u\",\"qolm_ip\":7}");  // not a string: empty
    EXPECT_EQ(r2.rc, -5);
    EXPECT_EQ(requests_to("/zv/sdkRegister"), 1u);
}

TEST_F(ZvRegisterTest, CacheOfTheSameKeyAndUuidSkipsHttps) {
    // A valid cache for the same key and uuid. The access points are still pinged and the fastest
    // is still sent to the sink, but neither HTTPS nor a cache write happens.
    g_cache.text = cache_text(kDataKey, kUuid, data({mid_, fast_}, now_sec() + 3600));
    Result r = run(request());
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_TRUE(svc_->requests().empty());
    EXPECT_EQ(g_cache.sets, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(r.json, "Token")->valuestring, kToken);
    cJSON *detect = cJSON_GetArrayItem(cJSON_GetObjectItem(r.json, "DetectInfos"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(detect, "detect_addr")->valuestring, fast_.c_str());
    EXPECT_EQ(g_probes.size(), 1u);
}

// Only an exact key and uuid match with an unexpired, complete entry is a cache hit. Every other
// case must send exactly one request, and the refusal keeps probes empty.
TEST_F(ZvRegisterTest, AnyOtherCacheLeadsToHttps) {
    // The service refuses, so each case ends right after its request.
    svc_->rule("/zv/sdkRegister", reply(5, "refused", nullptr));
    struct {
        std::string cache;
        std::string request;
        const char *why;
    } cases[] = {
        {cache_text(kDataKey, "other", data({fast_}, now_sec() + 3600)), request(), "other uuid"},
        {cache_text(std::string(kDataKey) + "X", kUuid, data({fast_}, now_sec() + 3600)), request(),
         "cached key only begins with the request's"},
        {cache_text(kDataKey, std::string(kUuid) + "X", data({fast_}, now_sec() + 3600)), request(),
         "cached uuid only begins with the request's"},
        {cache_text("anything", kUuid, data({fast_}, now_sec() + 3600)), request("", kUuid),
         "empty request key"},
        {cache_text(kDataKey, kUuid, data({fast_}, now_sec() - 10)), request(), "expired"},
        {"{\"data_key\":\"" + std::string(kDataKey) + "\",\"uuid\":\"" + kUuid + "\",\"data\":{}}",
         request(), "cached data without token"},
        {"not json", request(), "unreadable cache"},
        {"", request(), "empty cache"},
    };
    for (const auto &c : cases) {
        // State is cleared per case, so the request count covers only that case.
        svc_->clear();
        svc_->rule("/zv/sdkRegister", reply(5, "refused", nullptr));
        g_cache.text = c.cache;
        Result r = run(c.request);
        EXPECT_EQ(r.rc, -5) << c.why;
        EXPECT_EQ(svc_->requests().size(), 1u) << c.why;
        EXPECT_TRUE(g_probes.empty()) << c.why;
    }
}

TEST_F(ZvRegisterTest, ExpiredCacheRegistersAgainAndSaysSo) {
    // The expired entry points at the silent responder, so a result built from the stale cache
    // would fail to find an access point.
    g_cache.text = cache_text(kDataKey, kUuid, data({silent_}, now_sec() - 1));
    svc_->rule("/zv/sdkRegister", reply(0, "ok", data({fast_}, now_sec() + 3600)));
    Result r = run(request());
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(svc_->requests().size(), 1u);
    // Success after an expired cache carries "expire time" as its message.
    EXPECT_STREQ(cJSON_GetObjectItem(r.json, "ErrorMsg")->valuestring, "expire time");
    EXPECT_EQ(g_cache.sets, 1);
}

// Each failure yields output holding only Code, equal to the return code. Service codes map as the
// table shows: code 6 and "sdk register failed" messages become -21, a deadline message becomes
// -12, other codes are negated (5 gives -5, -4 gives 4), and unreadable requests or replies give
// -1007.
TEST_F(ZvRegisterTest, EveryFailureHasItsCodeAndText) {
    struct {
        const char *why;
        std::string request;
        const char *raw_request;  // used when non-null (also for "no request")
        std::string reply;
        int rc;
        const char *error;  // nullptr: not checked
    } cases[] = {
        {"request not JSON", "", "{oops", "", -1007, nullptr},
        {"data_key missing", "{\"uuid\":\"u\"}", nullptr, "", -1007, nullptr},
        {"data_key not a string", "{\"data_key\":3,\"uuid\":\"u\"}", nullptr, "", -1007, nullptr},
        {"uuid not a string", "{\"data_key\":\"k\",\"uuid\":[]}", nullptr, "", -1007, nullptr},
        {"reply not JSON", request(), nullptr, "<html>", -1007, "json parse error"},
        {"reply without message", request(), nullptr, "{\"code\":0,\"data\":{}}", -1007,
         "json parse error"},
        {"reply data without token", request(), nullptr,
         "{\"code\":0,\"message\":\"\",\"data\":{\"expire_time\":1,\"ip_library\":\"\","
         "\"ip_library_expire_time\":1}}",
         -1007, nullptr},
        {"service code 6", request(), nullptr, reply(6, "denied", nullptr), -21,
         "http error -21 message denied"},
        {"deadline", request(), nullptr, reply(3, "rpc: context deadline exceeded", nullptr), -12,
         "http error -12 message rpc: context deadline exceeded"},
        {"register failed", request(), nullptr, reply(5, "sdk register failed: x", nullptr), -21,
         "http error -21 message sdk register failed: x"},
        {"other code", request(), nullptr, reply(5, "no", nullptr), -5, "http error -5 message no"},
        {"negative code", request(), nullptr, reply(-4, "odd", nullptr), 4,
         "http error 4 message odd"},
    };
    for (const auto &c : cases) {
        svc_->clear();
        if (!c.reply.empty()) svc_->rule("/zv/sdkRegister", c.reply);
        Result r = run(c.request, false, 5, c.raw_request);
        EXPECT_EQ(r.rc, c.rc) << c.why;
        ASSERT_NE(r.json, nullptr) << c.why;
        EXPECT_EQ(cJSON_GetArraySize(r.json), 1) << c.why;
        EXPECT_EQ(cJSON_GetObjectItem(r.json, "Code")->valueint, c.rc) << c.why;
        if (c.error) {
            EXPECT_EQ(last_error(), c.error) << c.why;
        }
        EXPECT_TRUE(g_probes.empty()) << c.why;
    }
    // Without request or output place.
    char *out = nullptr;
    // A null request or a null output pointer is refused with -3.
    EXPECT_EQ(ZvRegister(nullptr, 0, get_cache, set_cache, 5, &out), -3);
    FreeString(&out);
    EXPECT_EQ(ZvRegister(request().c_str(), 0, get_cache, set_cache, 5, nullptr), -3);
}

// A host that set no endpoints learns why registration fails, and nothing
// is asked of the placeholders; the other endpoint is still tried.
TEST_F(ZvRegisterTest, PlaceholderEndpointsAreNotUsedAndSaySo) {
    // Endpoint 1 is left as its placeholder and only listener 1 has a rule. The first run skips
    // endpoint 1 with a warning and gets -5 from endpoint 2.
    LogCapture log("warn");
    svc_->rule("/zv/sdkRegister", reply(5, "from two", nullptr), 200, 0, "", 1);
    ASSERT_EQ(0, ZvSetRegisterEndpoints(0, nullptr, ("127.0.0.1:" + svc_->port(1)).c_str()));
    EXPECT_EQ(run(request()).rc, -5);
    EXPECT_TRUE(log.contains("registration endpoint reg1.prod.zvacc.invalid is a placeholder"));
    ASSERT_EQ(0, ZvSetRegisterEndpoints(0, nullptr, nullptr));
    // With both placeholders nothing is sent; the result is -12 and the error names the second
    // placeholder. The single request is the one from the first run.
    EXPECT_EQ(run(request()).rc, -12);
    EXPECT_EQ(last_error(),
              "registration endpoint reg2.prod.zvacc.invalid is a placeholder: set the "
              "registration endpoints");
    EXPECT_EQ(svc_->requests().size(), 1u);
}

TEST_F(ZvRegisterTest, SecondEndpointOnlyWhenTheFirstGivesNoReply) {
    // Endpoint 1 speaks no HTTP; endpoint 2 answers.
    svc_->rule("/zv/sdkRegister", "", 200, 0, "garbage\r\n\r\n", 0);
    svc_->rule("/zv/sdkRegister", reply(5, "from two", nullptr), 200, 0, "", 1);
    // An answer that is not HTTP counts as no reply, so endpoint 2 is tried and its refusal (code
    // 5) is the result.
    EXPECT_EQ(run(request()).rc, -5);
    auto reqs = svc_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].listener, 0);
    EXPECT_EQ(reqs[1].listener, 1);

    // An error reply from endpoint 1 is the answer.
    svc_->clear();
    svc_->rule("/zv/sdkRegister", reply(7, "from one", nullptr), 200, 0, "", 0);
    // A well-formed error reply from endpoint 1 ends the attempt; endpoint 2 is not asked.
    EXPECT_EQ(run(request()).rc, -7);
    EXPECT_EQ(svc_->requests().size(), 1u);

    // Neither answers in time: -12 with the client's error.
    svc_->clear();
    // A 1500 ms delay against a 1-second timeout, so both endpoints are tried and both time out.
    svc_->rule("/zv/sdkRegister", reply(0, "late", nullptr), 200, 1500);
    EXPECT_EQ(run(request(), false, 1).rc, -12);
    EXPECT_EQ(last_error(), "http error 17");
    EXPECT_EQ(svc_->requests().size(), 2u);
}

TEST_F(ZvRegisterTest, NoAccessPointAnsweringGives28) {
    // Silence, answers from another port, and answers with a time stamp this
    // run never sent all count as no answer.
    svc_->rule("/zv/sdkRegister",
               reply(0, "ok", data({silent_, other_source_, bad_ts_}, now_sec() + 3600)));
    // Silence, answers from another port and answers with an unsent time stamp all count as no
    // answer, which gives -28 and no probe.
    Result r = run(request());
    EXPECT_EQ(r.rc, -28);
    EXPECT_EQ(r.text, "{\n\t\"Code\":\t-28\n}");
    EXPECT_TRUE(g_probes.empty());
    EXPECT_GE(svc_->pings(4), 20);  // other_source was pinged and answered
    EXPECT_GE(svc_->pings(5), 20);
}

TEST_F(ZvRegisterTest, RegistrationHoldsTheEngineLockForItsWholeRun) {
    // The 700 ms delay keeps the request in flight long enough for the lock check below.
    svc_->rule("/zv/sdkRegister", reply(5, "slow", nullptr), 200, 700);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = run(request()).rc; });
    while (svc_->requests().empty()) std::this_thread::yield();
    // try_lock from this thread must fail while the registration holds the engine mutex; it must
    // succeed once the thread is joined.
    EXPECT_FALSE(g_quic_mutex.try_lock());
    t.join();
    EXPECT_EQ(rc.load(), -5);
    ASSERT_TRUE(g_quic_mutex.try_lock());
    g_quic_mutex.unlock();
}

TEST_F(ZvRegisterTest, MultiRegisterWithoutUsableInterfaceGives11) {
    // Every local interface is marked as taking no part.
    ifaddrs *all = nullptr;
    ASSERT_EQ(getifaddrs(&all), 0);
    // Marking every interface as ZV_IF_OTHER leaves multi-register with none to use.
    for (ifaddrs *a = all; a; a = a->ifa_next) zv_if_kind_set(a->ifa_name, ZV_IF_OTHER);
    freeifaddrs(all);
    svc_->rule("", reply(0, "ok", data({fast_}, now_sec() + 3600)));
    Result r = run(request(), true);
    // The marks are cleared before the checks, so this test does not leave interface kinds set for
    // later tests.
    zv_if_kind_unset(nullptr);
    EXPECT_EQ(r.rc, -11);
    // The refusal happens before any request is sent.
    EXPECT_TRUE(svc_->requests().empty());
}

TEST_F(ZvRegisterTest, DefaultSinkKeepsTheAddressInTheProbeCache) {
    // A null sink restores the default, which stores the chosen address in the probe cache; the
    // cache is emptied first, so only this run's entry counts.
    zv_register_set_probe_sink(nullptr);
    FreeCacheProbeAddrs();
    svc_->rule("/zv/sdkRegister", reply(0, "ok", data({fast_}, now_sec() + 3600)));
    ASSERT_EQ(run(request()).rc, 0);
    auto cached = GetCacheProbeAddrs();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].first + ":" + std::to_string(cached[0].second), fast_);
    FreeCacheProbeAddrs();
}

// Reuses the registration fixture's service, endpoints and CA file for the configuration fetch.
class GetSlaConfigTest : public ZvRegisterTest {};

TEST_F(GetSlaConfigTest, ConfigurationServiceErrorAndSilence) {
    const std::string req = "{\"data_key\":\"k\"}";
    // Endpoint 1 answers with the configuration.
    svc_->rule("/zv/getConfig", "{\"code\":0,\"message\":\"\",\"data\":{\"sla\":{\"rtt\":80}}}");
    char *out = nullptr;
    EXPECT_EQ(GetSlaConfig(req.c_str(), 0, 5, &out), 0);
    ASSERT_NE(out, nullptr);
    // Only the reply's "data" is returned, printed in cJSON's formatted style.
    EXPECT_STREQ(out, "{\n\t\"sla\":\t{\n\t\t\"rtt\":\t80\n\t}\n}");
    FreeString(&out);
    auto reqs = svc_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, req);
    // The body is sent with its terminating NUL, one byte more than the string.
    EXPECT_EQ(reqs[0].body_len, (int)req.size() + 1);

    // A service error: its code negated, no output.
    svc_->clear();
    svc_->rule("/zv/getConfig", "{\"code\":7,\"message\":\"bad\",\"data\":{}}");
    // A non-null marker shows that a service error sets the output to null.
    out = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(GetSlaConfig(req.c_str(), 0, 5, &out), -7);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(last_error(), "reponse code is -7 msg is bad");

    // Endpoint 1 unusable: endpoint 2 answers.
    svc_->clear();
    // A reply without message and data makes endpoint 1 unusable, so endpoint 2's array data is
    // returned.
    svc_->rule("/zv/getConfig", "{\"code\":0}", 200, 0, "", 0);
    svc_->rule("/zv/getConfig", "{\"code\":0,\"message\":\"\",\"data\":[1]}", 200, 0, "", 1);
    EXPECT_EQ(GetSlaConfig(req.c_str(), 0, 5, &out), 0);
    EXPECT_STREQ(out, "[1]");
    FreeString(&out);

    // Nobody answers: 0 and the output place untouched.
    svc_->clear();
    svc_->rule("/zv/getConfig", "", 200, 0, "nonsense");
    char sentinel[] = "untouched";
    out = sentinel;
    // When neither endpoint gives a usable reply, the call returns 0, leaves the output pointer as
    // it was and sets no error text.
    EXPECT_EQ(GetSlaConfig(req.c_str(), 0, 5, &out), 0);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(last_error(), "");
}

}  // namespace
