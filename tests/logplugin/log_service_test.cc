// The plug-in's service settings as a host uses them (zvlog/zv_log_service.h):
// bad values are refused and change nothing; with the placeholders in place a
// fetch fails at once, saying what to set, and sends nothing; set to a local
// HTTPS service with a CA of its own, the plug-in fetches its policy there
// (the User-Agent naming the host's application) and uploads its day file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "logplugin/Core/zv_log_config_server.h"
#include "logplugin/Core/zv_log_diag.h"
#include "logplugin/Network/zv_log_net_settings.h"
#include "logplugin_fixture.h"
#include "numbered_lines.h"
#include "support/test_util.h"
#include "zvlog/zv_log_plugin.h"
#include "zvlog/zv_log_service.h"

namespace fs = std::filesystem;
using namespace zvacc;

namespace {

class LogServiceTest : public zvtest::LogNetTest {
  protected:
    void SetUp() override {
        zvtest::LogNetTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = fs::temp_directory_path() / ("zvls-" + std::to_string(getpid()));
        fs::remove_all(root_);
        setenv("ZV_DATA_DIR", root_.c_str(), 1);
        zvLogConfigResetHosts();
        zvLogDiagSetSink([this](const std::string &l) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(l);
        });
    }
    void TearDown() override {
        zvLogDiagSetSink(nullptr);
        zvLogConfigResetHosts();
        (void)zvLogNetSetCaFile("");
        unsetenv("ZV_DATA_DIR");
        if (!root_.empty()) fs::remove_all(root_);
    }
    bool logged(const std::string &part) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string root_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(LogServiceTest, BadValuesAreRefusedAndChangeNothing) {
    const std::string before = ZvLogConfigServer::hostRawValue(ZvLogConfigServer::Host::productHost);
    const std::string noCert = root_ + "-nocert.pem";
    std::ofstream(noCert) << "not a certificate\n";
    struct Case {
        const char *why;
        std::function<std::optional<ZvError>()> set;
        const char *says;
    } cases[] = {
        {"plain HTTP host", [] { return zvLogConfigSetHosts("", "", "http://logs.example.com"); },
         "is not https://host"},
        {"a path", [] { return zvLogConfigSetHosts("", "", "https://logs.example.com/v1"); },
         "is not https://host"},
        {"port 0", [] { return zvLogConfigSetHosts("https://t.example.com:0", "", ""); },
         "is not https://host"},
        {"no host", [] { return zvLogConfigSetHosts("", "https://", ""); }, "is not https://host"},
        {"CA file missing", [] { return zvLogNetSetCaFile("/nonexistent/ca.pem"); },
         "cannot be read"},
        {"CA file without a certificate", [&] { return zvLogNetSetCaFile(noCert); },
         "holds no PEM certificate"},
        {"application info with a slash",
         [] { return zvSetApplicationInfo({"host/1", std::nullopt, std::nullopt, std::nullopt}); },
         "executable must be"},
        {"application info with a line break",
         [] { return zvSetApplicationInfo({std::nullopt, "1.0\r\n", std::nullopt, std::nullopt}); },
         "version must be"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto e = c.set();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain(), "com.kestrune.zvacc.logplugin");
        EXPECT_EQ(e->code(), -1);
        EXPECT_NE(e->localizedDescription().find(c.says), std::string::npos)
            << e->localizedDescription();
    }
    EXPECT_EQ(ZvLogConfigServer::hostRawValue(ZvLogConfigServer::Host::productHost), before);
    EXPECT_EQ(zvLogNetCaFile(), "");
    unlink(noCert.c_str());
}

// Registration starts an upload, whose policy fetch meets the placeholder:
// it ends at once with the text saying what to set, and nothing is sent.
TEST_F(LogServiceTest, PlaceholderHostsFailAtOnceSayingWhatToSet) {
    auto plugin = std::make_shared<LogPlugin>(ZvLogSetting::socks5("dk", "dev", false, false));
    EXPECT_EQ(plugin->getLogLevel(), -1);
    EXPECT_TRUE(logged("is a placeholder: set the log policy hosts (zvLogConfigSetHosts)"));
    EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(LogServiceTest, PolicyFromALocalServiceWithItsOwnCaThenUpload) {
    // Set before the plug-in's first request; refused once the User-Agent is
    // made (a process that already made one: the check below is skipped).
    auto appInfo = zvSetApplicationInfo({"example-host", "2.4", "com.example.host", "77"});
    ASSERT_FALSE(zvLogConfigSetHosts("", "", base_));
    ASSERT_FALSE(zvLogNetSetCaFile(svc_.ca_file()));
    const std::string sink = base_ + "/sink/day?expires=9999999999";
    svc_.rule("/zv/getLogConfig", R"({"code":0,"data":{"data_key":"dk","log_config":{)"
                                  R"("report_log":true,"log_level":4,"presigned_url":")" +
                                      sink + R"(","expire_time":9999999999,"file_name":"f.zip"}}})");

    auto plugin = std::make_shared<LogPlugin>(ZvLogSetting::socks5("dk", "dev", false, false));
    plugin->writeLogWithMessage("a line for the service");
    EXPECT_EQ(plugin->getLogLevel(), 4);
    plugin->uploadLogFile();
    ASSERT_TRUE(eventually([&] { return svc_.uploads().size() == 1; }, 30000));
    EXPECT_EQ(svc_.uploads()[0].status, 200);

    auto reqs = svc_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].path, "/zv/getLogConfig");
    if (!appInfo) {
        std::string agent;
        for (const auto &h : reqs[0].headers)
            if (h.first == "User-Agent") agent = h.second;
        EXPECT_EQ(agent.rfind("example-host/2.4 (com.example.host; build:77; ", 0), 0u) << agent;
    } else {
        EXPECT_NE(appInfo->localizedDescription().find("User-Agent was made"), std::string::npos);
    }
    // The User-Agent is made once: a late setting is refused.
    EXPECT_TRUE(zvSetApplicationInfo({"late", std::nullopt, std::nullopt, std::nullopt}));
}

// A policy request that fails keeps the upload from starting, so the upload
// listener hears nothing: the reason is in the plug-in's own day file too,
// not only in the system log, which a machine without /dev/log loses.
TEST_F(LogServiceTest, AFailedPolicyRequestLeavesItsReasonInTheDayFile) {
    ASSERT_FALSE(zvLogNetSetCaFile(svc_.ca_file()));
    uint8_t key[32];
    ASSERT_TRUE(logreader::ParsePrivateKey(zvtest::keyFile("default_private_key.hex"), key));
    struct Case {
        const char *why;
        std::string host;  // "": the service
        std::string body;
        int status;
        const char *reason;  // in the line after "getConfig error : "
    } cases[] = {
        {"refused by the service", "", R"({"code":5,"message":"no such data key"})", 200,
         "Code=5 \"no such data key\""},
        {"a reply that is no policy", "", "<html>busy</html>", 200, "Code=-1 \"conten:<17 bytes>\""},
        {"an HTTP error", "", "", 503, "Code=503 "},
        {"unreachable", "https://127.0.0.1:1", "", 200, "Domain=com.kestrune.zvacc.log.net Code=-2 "},
    };
    const std::string logs = root_ + "/Documents/kestrune/zvacc/logPlugin/logs";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        svc_.clear();
        if (c.host.empty()) svc_.rule("/zv/getLogConfig", c.body, c.status);
        ASSERT_FALSE(zvLogConfigSetHosts("", "", c.host.empty() ? base_ : c.host));
        auto plugin = std::make_shared<LogPlugin>(ZvLogSetting::socks5("dk", "dev", false, false));
        EXPECT_EQ(plugin->getLogLevel(), -1);
        plugin->flushLogCacheToFile();
        std::string text;
        std::error_code ec;
        for (auto &e : fs::directory_iterator(logs, ec)) {
            if (e.path().extension() != ".quill") continue;
            std::ifstream f(e.path(), std::ios::binary);
            const std::string data((std::istreambuf_iterator<char>(f)), {});
            text += logreader::ReadLogData(reinterpret_cast<const uint8_t *>(data.data()), data.size(), key).text;
        }
        const std::string line = std::string("ZvLogPlugin getConfig error : Error Domain=");
        size_t at = text.rfind(line);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string got = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(got.find(c.reason), std::string::npos) << got;
        EXPECT_TRUE(logged(got)) << "the system-log line is the same";
    }
}

}  // namespace
