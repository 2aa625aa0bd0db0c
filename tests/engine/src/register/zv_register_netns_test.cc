// ZvMultiRegister over two real links. The test builds two network
// namespaces: "client" with two veths standing for Wi-Fi (wl0, 192.0.2.2)
// and cellular (ww0, 192.0.2.18) and its own resolv.conf, and "node" with
// their peers and the service's address 198.51.100.1, where the test
// registration service answers HTTPS, DNS and pings. The registration runs
// in a child process started inside the client namespace, which is how it
// gets that resolv.conf. Needs root; skipped otherwise.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/regsvc.h"
#include "support/two_link_netns.h"

#ifndef ZV_REGISTER_CLIENT
#define ZV_REGISTER_CLIENT ""
#endif

namespace {

std::string run_capture(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class ZvRegisterNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!RegService::available() || !ZV_REGISTER_CLIENT[0])
            GTEST_SKIP() << "test registration service not available (needs go at build time)";
        TWO_LINK_NETNS_OR_SKIP(net_, "zvr",
                               {"192.0.2.2/28", "192.0.2.18/28", "192.0.2.1/28", "192.0.2.17/28",
                                "198.51.100.1/32", "198.51.100.0/24"});
        client_ns_ = net_.client;
        node_ns_ = net_.node;
        // The client namespace's own resolver: the service's DNS responder.
        netns_etc_ = "/etc/netns/" + client_ns_;
        ASSERT_TRUE(sh("mkdir -p " + netns_etc_));
        FILE *f = fopen((netns_etc_ + "/resolv.conf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("nameserver 198.51.100.1\n", f);
        fclose(f);

        ASSERT_TRUE(svc_.start({"198.51.100.1:443=reg.zv.test", "198.51.100.1:8443=reg2.zv.test"},
                               "198.51.100.1:53", {"ip", "netns", "exec", node_ns_}));
        svc_.dns_record("reg.zv.test", "198.51.100.1");
        svc_.dns_record("reg2.zv.test", "198.51.100.1");
    }

    void TearDown() override {
        if (!netns_etc_.empty()) sh("rm -rf " + netns_etc_);
    }

    // Runs one registration in the client namespace; rc and the result JSON.
    int register_in_client(const std::string &mode, std::string *result,
                           std::vector<std::string> *probes) {
        std::string cmd = "ip netns exec " + client_ns_ + " " + ZV_REGISTER_CLIENT + " " + mode +
                          " reg.zv.test reg2.zv.test:8443 " + svc_.ca_file() +
                          " '{\"data_key\":\"k1\",\"uuid\":\"u1\"}' wl0=wifi ww0=cellular";
        std::string out = run_capture(cmd);
        int rc = 1;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            std::string line =
                out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            if (line.rfind("rc ", 0) == 0) rc = atoi(line.c_str() + 3);
            if (line.rfind("result ", 0) == 0) *result = line.substr(7);
            if (line.rfind("probe ", 0) == 0) probes->push_back(line.substr(6));
        }
        return rc;
    }

    static std::string success(const std::vector<std::string> &detects) {
        std::string items;
        for (const std::string &d : detects)
            items += std::string(items.empty() ? "" : ",") +
                     "{\"region\":\"r\",\"az\":\"a\",\"public_addr\":\"198.51.100.1:4433\","
                     "\"detect_addr\":\"" +
                     d + "\",\"vendor\":1,\"cluster_id\":\"c\",\"weight\":1}";
        return "{\"code\":0,\"message\":\"ok\",\"data\":{\"token\":\"t\",\"expire_time\":"
               "4000000000,"
               "\"ip_library\":\"l\",\"ip_library_expire_time\":4000000000,\"access_info\":[" +
               items + "]}}";
    }

    TwoLinkNetns net_;
    std::string client_ns_, node_ns_, netns_etc_;
    RegService svc_;
};

TEST_F(ZvRegisterNetnsTest, MultiRegisterTriesEveryInterfaceForRequestsAndPings) {
    std::string fast = svc_.responder("198.51.100.1:0", 0);
    std::string slow = svc_.responder("198.51.100.1:0", 80);
    ASSERT_FALSE(fast.empty());
    // Cellular's request is refused, Wi-Fi's succeeds.
    svc_.rule("/zv/sdkRegister", "{\"code\":5,\"message\":\"not from here\"}", 200, 0, "", -1,
              "192.0.2.18");
    svc_.rule("/zv/sdkRegister", success({slow, fast}), 200, 0, "", -1, "192.0.2.2");

    std::string result;
    std::vector<std::string> probes;
    ASSERT_EQ(register_in_client("multi", &result, &probes), 0) << result;
    cJSON *json = cJSON_Parse(result.c_str());
    ASSERT_NE(json, nullptr);
    cJSON *detect = cJSON_GetArrayItem(cJSON_GetObjectItem(json, "DetectInfos"), 0);
    ASSERT_NE(detect, nullptr);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(detect, "detect_addr")->valuestring), fast);
    cJSON_Delete(json);
    EXPECT_EQ(probes, std::vector<std::string>{fast});

    // The refused interface was followed by the next interface, not by the
    // second endpoint; each request checked and named the endpoint's host.
    auto reqs = svc_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::string> froms;
    for (const auto &r : reqs) {
        froms.push_back(r.from);
        EXPECT_EQ(r.listener, 0);
        EXPECT_EQ(r.sni, "reg.zv.test");
        EXPECT_EQ(r.host, "198.51.100.1");
    }
    EXPECT_EQ(froms, (std::vector<std::string>{"192.0.2.18", "192.0.2.2"}));
    // The endpoint's name was asked through each interface.
    auto queries = svc_.dns_queries("reg.zv.test");
    EXPECT_NE(std::find(queries.begin(), queries.end(), "192.0.2.2"), queries.end());
    EXPECT_NE(std::find(queries.begin(), queries.end(), "192.0.2.18"), queries.end());
    // Every access point was pinged from both interfaces.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(svc_.pings(i, "192.0.2.2"), 20) << i;
        EXPECT_EQ(svc_.pings(i, "192.0.2.18"), 20) << i;
    }
}

TEST_F(ZvRegisterNetnsTest, SingleRegisterUsesOneUnboundSocket) {
    std::string fast = svc_.responder("198.51.100.1:0", 0);
    svc_.rule("/zv/sdkRegister", success({fast}));
    std::string result;
    std::vector<std::string> probes;
    ASSERT_EQ(register_in_client("single", &result, &probes), 0) << result;
    auto reqs = svc_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].sni, "reg.zv.test");
    // The preferred route (Wi-Fi) carried the request and the pings.
    EXPECT_EQ(reqs[0].from, "192.0.2.2");
    EXPECT_EQ(svc_.pings(0), 20);
    EXPECT_EQ(svc_.pings(0, "192.0.2.2"), 20);
}

}  // namespace
