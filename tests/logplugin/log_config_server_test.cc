// The upload-policy fetch: what goes on the wire and what every reply gives.
#include "logplugin/Core/zv_log_config_server.h"
#include "logplugin_fixture.h"

using namespace zvacc;

namespace {

// Turns milliseconds since the epoch into a system_clock time point.
std::chrono::system_clock::time_point at(int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(LogConfigNameTest, ArchiveNameTakesSixCharactersAndWholeSeconds) {
    // Each row gives a key, a time in milliseconds and the expected name. The name keeps at most
    // six characters of the key and whole seconds only: 1700000000900 gives 1700000000, 5 gives 0,
    // and -1500 gives -1, so the cut is toward zero.
    struct Row {
        std::string key;
        int64_t ms;
        std::string want;
    } rows[] = {
        {"abcdefghij", 1700000000900, "acc_log_ios_abcdef_1700000000.zip"},
        {"abc", 1700000000000, "acc_log_ios_abc_1700000000.zip"},
        {"abcdef", 5, "acc_log_ios_abcdef_0.zip"},
        {"", 1000, "acc_log_ios__1.zip"},
        {"\xc3\xa9\xc3\xa9\xe6\x97\xa5\xe6\x97\xa5\xf0\x9f\x98\x80zz9", 2000,
         "acc_log_ios_\xc3\xa9\xc3\xa9\xe6\x97\xa5\xe6\x97\xa5\xf0\x9f\x98\x80z_2.zip"},
        {"k", -1500, "acc_log_ios_k_-1.zip"},
    };
    for (const Row &r : rows) EXPECT_EQ(ZvLogConfigServer::archiveName(r.key, at(r.ms)), r.want);
}

TEST(LogConfigNameTest, HostsArePlaceholdersUntilReplaced) {
    zvLogConfigResetHosts();
    for (auto h : {ZvLogConfigServer::Host::testHost, ZvLogConfigServer::Host::preHost,
                   ZvLogConfigServer::Host::productHost}) {
        std::string raw = ZvLogConfigServer::hostRawValue(h);
        EXPECT_EQ(raw.rfind("https://", 0), 0u);
        EXPECT_NE(raw.find(".invalid"), std::string::npos);
        EXPECT_EQ(ZvLogConfigServer::hostFromRaw(raw), h);
    }
    // A raw value matching no host gives an empty result.
    EXPECT_FALSE(ZvLogConfigServer::hostFromRaw("https://elsewhere.invalid"));
}

class LogConfigServerTest : public zvtest::LogNetTest {
  protected:
    // The third host slot is pointed at the test service, so the fetch goes there.
    void SetUp() override {
        LogNetTest::SetUp();
        if (IsSkipped()) return;
        zvLogConfigSetHosts("", "", base_);
    }
    void TearDown() override { zvLogConfigResetHosts(); }
    ZvLogConfigServer server() {
        // The clock is fixed at 1700000123900 ms, so every archive name in these tests ends in
        // 1700000123.
        return ZvLogConfigServer(manager_.get(), [] { return at(1700000123900); });
    }
};

TEST_F(LogConfigServerTest, PostsTheThreeMembersWithTheFourHeadersOnly) {
    svc_.rule("/zv/getLogConfig", R"({"code":0,"data":{"data_key":"x","log_config":{)"
                                  R"("report_log":false,"log_level":2,"presigned_url":"",)"
                                  R"("expire_time":0,"file_name":""}}})");
    // The key "key/with..." is cut to its first six characters, "key/wi", and with the fixed clock
    // this gives acc_log_ios_key/wi_1700000123.zip in the body.
    ZvResult<ZvLogConfig> r = server().loadConfigSync("key/with\xc3\xa9more", "dev-1");
    ASSERT_TRUE(r) << r.error->description();
    // A policy with reporting turned off is still a success.
    EXPECT_FALSE(r.value->reportLog) << "returned like any other; the caller decides";
    EXPECT_EQ(r.value->logLevel, 2);
    auto reqs = svc_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/zv/getLogConfig");
    std::map<std::string, std::string> headers(reqs[0].headers.begin(), reqs[0].headers.end());
    // Content-Length is dropped because it follows from the body's length; the four remaining
    // headers must be exactly these.
    headers.erase("Content-Length");
    std::map<std::string, std::string> want = {
        {"Accept-Encoding", "br;q=1.0, gzip;q=0.9, deflate;q=0.8"},
        {"Accept-Language", ZvHeader::defaultAcceptLanguage().value},
        {"User-Agent", ZvHeader::defaultUserAgent().value},
        {"Content-Type", "application/json"}};
    EXPECT_EQ(headers, want);
    nlohmann::json body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body, nlohmann::json::parse(R"({"data_key":"key/with\u00e9more","uuid":"dev-1",)"
                                          R"("file_name":"acc_log_ios_key\/wi_1700000123.zip"})"));
    // Comparing parsed JSON would hide escaping, so the raw body is searched for the escaped
    // slash.
    EXPECT_NE(reqs[0].body.find("key\\/with"), std::string::npos) << "slashes escaped";
}

TEST_F(LogConfigServerTest, ThePresignedUrlTakesTheUpload) {
    std::string presigned = base_ + "/sink/acc_log.zip?expires=99999999999&sig=a%2Fb";
    svc_.rule("/zv/getLogConfig",
              R"({"code":0,"data":{"data_key":"dk","log_config":{"report_log":true,)"
              R"("log_level":4,"presigned_url":")" +
                  presigned + R"(","expire_time":99999999999,"file_name":"f.zip"}}})");
    ZvDispatchGroup group;
    // With the group set, the manager's completions are expected to run inside it; wait() then
    // checks that they all finished.
    manager_->setCompletionGroup(&group);
    ZvResult<ZvLogConfig> r = server().loadConfigSync("dk", "dev");
    ASSERT_TRUE(r) << r.error->description();
    EXPECT_EQ(r.value->presignedUrl, presigned);
    zvtest::TempFile file(70000);
    // The presigned URL from the reply, query included, must carry a 70000-byte file to the sink
    // unchanged.
    zvtest::Outcome o = upload(*manager_, r.value->presignedUrl, file.path);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.response->statusCode, 200);
    EXPECT_TRUE(group.wait(std::chrono::seconds(30))) << "completions ran inside the group";
    auto ups = svc_.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].sha256, zvtest::sha256Hex(file.path));
}

TEST_F(LogConfigServerTest, EveryReplyRowGivesItsCodeAndText) {
    // Each row gives a reply body and HTTP status, the expected error code, and the text to check,
    // if any.
    struct Row {
        const char *name;
        std::string body;
        int status;
        int64_t code;
        const char *text;  // nullptr: not checked
    } rows[] = {
        {"refusal", R"({"code":12,"message":"key unknown"})", 200, 12, "key unknown"},
        {"null message", R"({"code":5,"message":null})", 200, 5, ""},
        {"data absent", R"({"code":0})", 200, -1, "data is empty"},
        {"data null", R"({"code":0,"data":null})", 200, -1, "data is empty"},
        {"mistyped",
         R"({"code":0,"data":{"data_key":"d","log_config":{"report_log":1,)"
         R"("log_level":1,"presigned_url":"u","expire_time":1,"file_name":"f"}}})",
         200, -1, nullptr},
        {"empty body", "", 200, -1, "conten:"},
        {"404", R"({"code":0})", 404, 404, "not found"},
        {"500", "", 500, 500, "internal server error"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        svc_.clear();
        svc_.rule("/zv/getLogConfig", r.body, r.status);
        ZvResult<ZvLogConfig> got = server().loadConfigSync("dk", "dev");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error->code(), r.code);
        EXPECT_EQ(got.error->domain(), "com.kestrune.zvacc.logplugin");
        if (r.text) {
            EXPECT_EQ(got.error->localizedDescription(), r.text);
        }
    }
}

TEST_F(LogConfigServerTest, TransportErrorsPassUnchanged) {
    // Switching the host to other_ makes the request itself fail; the network layer's domain and
    // code must come through unchanged.
    zvLogConfigSetHosts("", "", other_);
    ZvResult<ZvLogConfig> got = server().loadConfigSync("dk", "dev");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error->domain(), "com.kestrune.zvacc.log.net");
    EXPECT_EQ(got.error->code(), -4);
}

TEST_F(LogConfigServerTest, ACallOnTheSerialCompletionQueueFailsAtOnce) {
    std::optional<ZvResult<ZvLogConfig>> got;
    // queue_.sync runs the call on the completion queue itself. It must fail at once with -1, and
    // no request may reach the service.
    queue_.sync([&] { got = server().loadConfigSync("dk", "dev"); });
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error->code(), -1);
    EXPECT_EQ(got->error->localizedDescription(), "called on the completion queue");
    EXPECT_TRUE(svc_.requests().empty());
}

}  // namespace
