// The statistics report: what a sample takes from the paths and the JSON text
// the host's callback gets, read back with a JSON parser.
#include "session/zv_stat_report.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mpq/support/mpq_hash.h"
#include "utils/message_loop.h"
#include "zv_api_internal.h"

namespace {

// Checks the statistics sample on a small path table the fixture builds, not on a live session.
// Each test takes a sample with zv_take_sample from the table, turns it into text with
// zv_sample_json and parses that back with cJSON to check key order and values. Every sample must
// be released with free_sample, either directly or through the Json helper. The last tests send a
// sample to stat_user_callback and watch the host callback Collect receive it, either directly or
// through a statistics loop. Addr builds an IPv4 sockaddr_storage with the port in network order.
sockaddr_storage Addr(const char *ip, uint16_t port) {
    sockaddr_storage ss{};
    auto *sin = (sockaddr_in *)&ss;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin->sin_addr);
    return ss;
}

// The table reaches each path through the hash_el inside it, so TearDown destroys the table before
// it deletes the paths.
class StatReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = mpq_hash_create();
        // Path 0 then path 1 in table order; path 3 is closed (no socket).
        Add(0, "wlan0", "192.168.1.5", 40000, 45678, PATH_STATE_RUNNING, true);
        Add(1, "rmnet0", "10.1.2.3", 40001, 120999, PATH_STATE_SUSPEND_RTT, true);
        Add(3, "old0", "10.9.9.9", 40002, 1000, PATH_STATE_CLOSED, false);
    }
    void TearDown() override {
        mpq_hash_destroy(table_);
        for (zv_path *p : paths_) delete p;
    }
    void Add(uint8_t id, const char *nic, const char *local, uint16_t port, uint32_t rtt,
             int32_t state, bool open) {
        // Every counter is derived from the id, so each path's numbers can be told apart: path 1
        // gets recv_packets 11, recv_bytes 1001 and total_recv_bytes 5001.
        auto *p = new zv_path{};
        p->path_id = id;
        p->state = state;
        strncpy(p->if_name, nic, sizeof p->if_name - 1);
        p->local_addr = Addr(local, port);
        p->remote_addr = Addr("127.0.0.1", 4433);
        // Only whether socket is null matters, so the path's own address serves as a non-null
        // marker.
        p->socket = open ? (zv_conn *)p : nullptr;  // only tested for presence
        p->stats.rtt = rtt;
        p->stats.recv_packets = 10 + id;
        p->stats.sent_packets = 20 + id;
        p->stats.recv_bytes = 1000 + id;
        p->stats.sent_bytes = 2000 + id;
        p->stats.sent_datagram_bytes = 77;
        p->stats.recv_stream_bytes = 88;
        p->stats.total_recv_bytes = 5000 + id;
        p->stats.total_sent_bytes = 7000 + id;
        // The key is the single byte path_id.
        mpq_hash_insert(table_, &p->path_id, 1, p, &p->hash_el);
        paths_.push_back(p);
    }
    // Takes ownership of the sample and the text. A null text gives an empty string, which
    // cJSON_Parse rejects, so the caller's ASSERT reports it.
    std::string Json(zv_sample *s) {
        char *text = zv_sample_json(s);
        std::string out = text ? text : "";
        cJSON_free(text);
        free_sample(s);
        return out;
    }
    mpq_hash *table_ = nullptr;
    std::vector<zv_path *> paths_;
};

std::vector<std::string> Keys(const cJSON *o) {
    std::vector<std::string> keys;
    // Walks the children in order, so comparing with a vector also checks the field order. A null
    // object gives no keys.
    for (const cJSON *c = o ? o->child : nullptr; c; c = c->next) keys.push_back(c->string);
    return keys;
}

// cJSON_GetNumberValue returns NaN for a missing or non-number item, and NaN equals nothing, so a
// missing key fails the EXPECT_EQ.
double Num(const cJSON *o, const char *key) {
    return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(o, key));
}

TEST_F(StatReportTest, ReportListsOpenPathsNewestFirstWithEveryField) {
    const uint8_t cid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string text = Json(zv_take_sample(table_, cid_to_uint64(cid), 255, 1700000000));
    cJSON *root = cJSON_Parse(text.c_str());
    ASSERT_NE(nullptr, root) << text;
    EXPECT_EQ((std::vector<std::string>{"SessionId", "Scheduler", "PathSamples", "TotalRxBytes",
                                        "TotalTxBytes", "ColTime"}),
              Keys(root));
    EXPECT_EQ((double)cid_to_uint64(cid), Num(root, "SessionId"));
    EXPECT_EQ(255, Num(root, "Scheduler"));
    EXPECT_EQ(1700000000, Num(root, "ColTime"));
    // The closed path 3 does not appear, but its bytes stay in the totals.
    EXPECT_EQ(5000 + 5001 + 5003, Num(root, "TotalRxBytes"));
    EXPECT_EQ(7000 + 7001 + 7003, Num(root, "TotalTxBytes"));
    const cJSON *samples = cJSON_GetObjectItemCaseSensitive(root, "PathSamples");
    // Path 1 comes before path 0, although it was inserted after it. Closed path 3 has no entry.
    EXPECT_EQ((std::vector<std::string>{"1", "0"}), Keys(samples));

    const cJSON *p1 = cJSON_GetObjectItemCaseSensitive(samples, "1");
    EXPECT_EQ((std::vector<std::string>{"PathID", "RxPackets", "TxPackets", "RxBytes", "TxBytes",
                                        "RxDgPackets", "TxDgPackets", "RxDgBytes", "TxDgBytes",
                                        "RxStPackets", "TxStPackets", "RxStBytes", "TxStBytes",
                                        "Lost", "RTT", "TotalRxBytes", "TotalTxBytes", "Nic",
                                        "State", "Src", "Dst"}),
              Keys(p1));
    // RTT 120,999 µs is expected as 120 ms, so the conversion truncates rather than rounds.
    const struct {
        const char *key;
        double want;
    } fields[] = {{"PathID", 1},   {"RxPackets", 11},    {"TxPackets", 21},
                  {"RxBytes", 1001}, {"TxBytes", 2001},  {"TxDgBytes", 77},
                  {"RxStBytes", 88}, {"Lost", 0},        {"RTT", 120},
                  {"TotalRxBytes", 5001}, {"TotalTxBytes", 7001}, {"State", 60}};
    for (const auto &f : fields) EXPECT_EQ(f.want, Num(p1, f.key)) << f.key;
    EXPECT_STREQ("rmnet0", cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(p1, "Nic")));
    const cJSON *src = cJSON_GetObjectItemCaseSensitive(p1, "Src");
    EXPECT_STREQ("10.1.2.3", cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(src, "IP")));
    EXPECT_EQ(40001, Num(src, "Port"));
    EXPECT_STREQ("udp", cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(src, "Zone")));
    const cJSON *dst = cJSON_GetObjectItemCaseSensitive(p1, "Dst");
    EXPECT_STREQ("127.0.0.1", cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(dst, "IP")));
    EXPECT_EQ(4433, Num(dst, "Port"));
    // 45,678 µs is 45 ms.
    EXPECT_EQ(45, Num(cJSON_GetObjectItemCaseSensitive(samples, "0"), "RTT"));
    cJSON_Delete(root);
}

TEST_F(StatReportTest, IntervalCountersRestartAndTotalsStay) {
    // The first sample restarts the interval counters, so the second one sees only the 300 bytes
    // added between them.
    free_sample(zv_take_sample(table_, 0, 0, 0));
    paths_[0]->stats.sent_bytes += 300;
    paths_[0]->stats.total_sent_bytes += 300;
    cJSON *root = cJSON_Parse(Json(zv_take_sample(table_, 0, 0, 0)).c_str());
    ASSERT_NE(nullptr, root);
    const cJSON *samples = cJSON_GetObjectItemCaseSensitive(root, "PathSamples");
    const cJSON *p0 = cJSON_GetObjectItemCaseSensitive(samples, "0");
    const cJSON *p1 = cJSON_GetObjectItemCaseSensitive(samples, "1");
    EXPECT_EQ(300, Num(p0, "TxBytes"));
    // Totals are not restarted: 7000 plus 300.
    EXPECT_EQ(7300, Num(p0, "TotalTxBytes"));
    for (const char *k : {"RxPackets", "TxPackets", "RxBytes", "TxBytes", "TxDgBytes", "RxStBytes"})
        EXPECT_EQ(0, Num(p1, k)) << k;
    EXPECT_EQ(7001, Num(p1, "TotalTxBytes"));
    cJSON_Delete(root);
}

TEST_F(StatReportTest, SamplingLeavesTheTableIteratorWhereItWas) {
    // Places the table's iterator on the first element, so the test can check that sampling
    // restores it.
    mpq_hash_first(table_);
    mpq_hash_elem *before = mpq_hash_get_next(table_);
    free_sample(zv_take_sample(table_, 0, 0, 0));
    EXPECT_EQ(before, mpq_hash_get_next(table_));
}

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_texts;

// With a statistics loop this runs on the loop's thread. It therefore copies exactly length bytes
// under the mutex and wakes the test waiting on g_cv.
void Collect(void *context, const char *json, int length) {
    EXPECT_EQ((void *)&g_texts, context);
    std::lock_guard<std::mutex> lock(g_mu);
    g_texts.emplace_back(json, (size_t)length);
    g_cv.notify_all();
}

// Reports go to the host at once, or through the statistics loop when there
// is one; without a callback the sample is only released.
TEST_F(StatReportTest, ReportReachesTheHostCallback) {
    const struct {
        bool callback, loop;
        size_t reports;
    } cases[] = {{false, false, 0}, {true, false, 1}, {true, true, 1}};
    for (const auto &tc : cases) {
        g_texts.clear();
        g_profile.acc_context = &g_texts;
        g_profile.stat_callback = tc.callback ? Collect : nullptr;
        // Only the case with a loop delivers asynchronously, so only that case waits, for at most
        // 5 s.
        g_profile.stat_loop = tc.loop ? init_message_loop() : nullptr;
        stat_user_callback(zv_take_sample(table_, 0, 0, 0));
        if (tc.loop) {
            std::unique_lock<std::mutex> lock(g_mu);
            g_cv.wait_for(lock, std::chrono::seconds(5), [] { return !g_texts.empty(); });
        }
        // The loop and the globals are cleared before the assertions, so a failing case does not
        // leave a callback set for later tests.
        if (g_profile.stat_loop) destroy_message_loop(g_profile.stat_loop);
        g_profile.stat_loop = nullptr;
        g_profile.stat_callback = nullptr;
        g_profile.acc_context = nullptr;
        ASSERT_EQ(tc.reports, g_texts.size());
        if (tc.reports) {
            cJSON *root = cJSON_Parse(g_texts[0].c_str());
            EXPECT_NE(nullptr, root);
            cJSON_Delete(root);
        }
    }
}

// A link goes away: its path closes, and the session's totals do not go
// down with it.
TEST_F(StatReportTest, SessionTotalsDoNotDropWhenAPathCloses) {
    // Each call takes and releases a fresh sample.
    auto totals = [&] {
        cJSON *root = cJSON_Parse(Json(zv_take_sample(table_, 0, 0, 0)).c_str());
        const std::pair<double, double> t = {Num(root, "TotalRxBytes"), Num(root, "TotalTxBytes")};
        cJSON_Delete(root);
        return t;
    };
    const auto before = totals();
    // Closes path 1 the way path 3 is closed. Its totals must still count, so both samples give
    // 15004 and 21004.
    paths_[1]->socket = nullptr;
    paths_[1]->state = PATH_STATE_CLOSED;
    EXPECT_EQ(before, totals());
}

}  // namespace
