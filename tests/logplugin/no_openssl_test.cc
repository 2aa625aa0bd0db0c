// The plug-in's network half runs on BoringSSL alone: OpenSSL's libraries
// (whose symbols clash with BoringSSL's) never come into a process using it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>

#include "logplugin/Models/zv_log_config.h"
#include "logplugin/Network/zv_http_manager.h"

namespace {

TEST(NoOpenSslTest, NeitherLibsslNorLibcryptoOfOpenSslIsMapped) {
    // Touch the HTTP layer so whatever it loads is loaded.
    auto m = zvacc::ZvHttpManager::make();
    zvacc::ZvSerialQueue q("no-openssl");
    m->setCompletionQueue(&q);
    std::promise<void> done;
    m->dataTask<zvacc::ZvLogConfigResponse>(zvacc::ZvMethod::post(), "bad", {},
                                            zvacc::ZvParamsEncodeType::json, std::nullopt, nullptr,
                                            [&](const zvacc::ZvError &) { done.set_value(); });
    done.get_future().wait();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        EXPECT_EQ(line.find("libssl.so.3"), std::string::npos) << line;
        EXPECT_EQ(line.find("libcrypto.so.3"), std::string::npos) << line;
    }
}

}  // namespace
