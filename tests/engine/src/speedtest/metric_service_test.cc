/*
 * Drives the metric service through its C entry points against a local UDP echo server. It checks
 * return codes, the engine's error text, callback records, the summary JSON and the probe-address
 * list. A LoopbackEcho thread answers each datagram, while a Recorder turns the engine's callbacks
 * into vectors guarded by one mutex and lets the test thread wait on a condition variable. The
 * service, its configuration and the address cache are process-wide, so the fixture clears all
 * three before and after every test. The last test calls listen_udp_for_metric directly and reads
 * back which device each socket is bound to.
 */
#include "speedtest/metric_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "speedtest/probe_cache.h"
#include "support/proc_counts.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"
#include "zv_engine.h"

namespace {

// Copies the engine's current error text, then frees the engine's buffer. A null error reads as
// the empty string, which several tests compare against.
std::string last_error() {
    char *e = GetError();
    std::string s = e ? e : "";
    FreeString(&e);
    return s;
}

// Answers every probe on loopback the way a probe server does.
class LoopbackEcho {
  public:
    LoopbackEcho() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&sa, sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, (sockaddr *)&sa, &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            char buf[2048];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms poll time-out bounds how long the thread takes to see stop_, and so
                // how long the destructor's join waits.
                if (poll(&p, 1, 20) <= 0) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
                if (n <= 0) continue;
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                // The reply is the sender's ip:port, a tab, then the received datagram unchanged,
                // so whatever the client sent comes back after its own public address.
                std::string reply = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)) +
                                    "\t" + std::string(buf, (size_t)n);
                sendto(fd_, reply.data(), reply.size(), 0, (sockaddr *)&from, fl);
            }
        });
    }
    // stop_ must be set before the join, and the socket closed only after it, so the thread never
    // polls a closed descriptor.
    ~LoopbackEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_;
    int port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Collects what the engine reports through callbacks. mu guards every field, and cv is signalled
// after best or outputs change so wait() can recheck its predicate.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> best;
    std::vector<std::pair<int64_t, std::string>> status;
    int outputs = 0;
    std::vector<std::string> summaries;  // read from inside a callback

    // ctx is the pointer passed to StartZvMetricService, which in these tests is always a
    // Recorder.
    static Recorder *of(void *ctx) { return static_cast<Recorder *>(ctx); }
    zv_metric_callbacks callbacks() {
        zv_metric_callbacks cbs{};
        cbs.notifyBestProbeAddr = [](void *ctx, const char *addr, const char *name) {
            Recorder *r = of(ctx);
            std::lock_guard<std::mutex> l(r->mu);
            r->best.push_back(std::string(addr) + "/" + name);
            r->cv.notify_all();
        };
        cbs.notifyMetricOutput = [](void *ctx, zv_metric_output) {
            Recorder *r = of(ctx);
            // The SDK reads the summary from inside callbacks on this thread.
            char *json = nullptr;
            // The summary is fetched before mu is taken, so the recorder's lock is not held across
            // the engine call. A failed read leaves summaries unchanged, while outputs still
            // counts the call.
            const bool got = GetZvMetricSummary(100, &json) == 0;
            std::lock_guard<std::mutex> l(r->mu);
            if (got) r->summaries.push_back(json);
            FreeString(&json);
            r->outputs++;
            r->cv.notify_all();
        };
        // Status reports do not signal cv. Tests read status only after the events that cause
        // them, and they take mu to do so.
        cbs.notifyStatus = [](void *ctx, int64_t code, const char *text) {
            Recorder *r = of(ctx);
            std::lock_guard<std::mutex> l(r->mu);
            r->status.emplace_back(code, text);
        };
        return cbs;
    }
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return pred(*this); });
    }
};

class MetricService : public ::testing::Test {
  protected:
    // Service, config and address cache live in global state shared by all tests, so each test
    // begins and ends with all three cleared. StopZvMetricService returns 0 even when nothing is
    // running.
    void SetUp() override {
        StopZvMetricService();
        ResetMetricConfig();
        FreeCacheProbeAddrs();
    }
    void TearDown() override {
        StopZvMetricService();
        ResetMetricConfig();
        FreeCacheProbeAddrs();
    }
    // Mode 2 is the default; &rec is the context handed back to every callback.
    int start(int64_t mode = 2) { return StartZvMetricService(&rec, mode, "", rec.callbacks()); }
    void fast_probes() {
        // Sets both probe intervals to 10 and minTimeForSelectProbePoint to 0 for each of modes 1,
        // 2, 3 and 100. This makes probes and a best-address choice arrive within the 10-second
        // waits.
        const char *cfg = R"({"probeCfg":{"FastProbeInterval":10,"NormalProbeInterval":10,)"
                          R"("minTimeForSelectProbePoint":0}})";
        for (int64_t m : {1, 2, 3, 100}) ASSERT_EQ(0, SetMetricConfig(m, cfg, false));
    }
    void add_echo(const LoopbackEcho &echo) {
        // Points the service at the echo server's loopback port.
        zv_probe_addr addr{"127.0.0.1", echo.port()};
        ASSERT_EQ(0, AddProbeAddrs(&addr, 1));
    }
    static zv_metric_phy_event lo_master(bool status = true) {
        // Only the status argument varies. Tests pass false to take the lo link down before a
        // stop.
        return zv_metric_phy_event{true, "lo", status, "127.0.0.1", 1};
    }
    Recorder rec;
};

TEST_F(MetricService, EventsNeedAService) {
    struct Case {
        std::function<int()> call;
        const char *error;
    } cases[] = {
        {[] {
             return SendZvMetricAccEvent({2, true, 2, false, "", "", ""});
         },
         "metric server is not ready"},
        {[] { return SendZvMetricPhyEvent(lo_master()); }, "metric server is not ready"},
        {[] {
             char *out = nullptr;
             return GetZvMetricSummary(100, &out);
         },
         ""},
    };
    // Each call is made with the service stopped. Both events fail with "metric server is not
    // ready", while the summary read fails and leaves the error text empty.
    for (const Case &k : cases) {
        StopZvMetricService();
        EXPECT_EQ(-1, k.call());
        EXPECT_EQ(k.error, last_error());
    }
    // Stopping an already stopped service is not an error and sets no error text.
    EXPECT_EQ(0, StopZvMetricService());
    EXPECT_EQ("", last_error());
}

// An address list without one valid entry is refused with the last error,
// and the list or cache before it stays: with and without a service.
TEST_F(MetricService, InvalidProbeAddressesKeepThePreviousList) {
    zv_probe_addr good{"10.1.1.1", 7000};
    // Each entry is refused for one reason: IPv6, port 0, port above 65535, empty ip, null ip, and
    // an incomplete dotted address.
    zv_probe_addr bad[] = {{"::1", 7000}, {"10.1.1.2", 0}, {"10.1.1.3", 65536},
                           {"", 1},       {nullptr, 1},    {"10.1.1", 5}};
    // Round false checks the address cache used before a start; round true checks the running
    // service's list. TearDown then SetUp clears what the previous round left, including the mixed
    // list accepted at its end.
    for (bool running : {false, true}) {
        TearDown();
        SetUp();
        ASSERT_EQ(0, AddProbeAddrs(&good, 1));
        if (running) {
            ASSERT_EQ(0, start());
        }
        for (zv_probe_addr &b : bad) {
            EXPECT_EQ(-1, AddProbeAddrs(&b, 1)) << b.ip;
            EXPECT_EQ("[Metric] AddProbeAddr failed, all addrs are invaild", last_error());
        }
        // Whole arrays are refused too: all six bad entries, a null array, and a count of zero
        // even with a good entry.
        EXPECT_EQ(-1, AddProbeAddrs(bad, 6));
        EXPECT_EQ(-1, AddProbeAddrs(nullptr, 3));
        EXPECT_EQ(-1, AddProbeAddrs(&good, 0));
        // Without a service, the good address stays in the cache. Starting must then carry the
        // cache into the service, so the list check below sees the same entry in both rounds.
        if (!running) {
            ASSERT_EQ(1u, GetCacheProbeAddrs().size());
            EXPECT_EQ("10.1.1.1", GetCacheProbeAddrs()[0].first);
            ASSERT_EQ(0, start());
        }
        // Reads the service's list through its ops table; entries are formatted as ip:port.
        auto *s = static_cast<ZvMetricService *>(g_profile.metric_service);
        auto list = s->ops->GetProbeAddrs(s);
        ASSERT_TRUE(list);
        EXPECT_EQ(std::vector<std::string>{"10.1.1.1:7000"}, *list) << running;
        zv_probe_addr mixed[] = {bad[0], good};
        EXPECT_EQ(0, AddProbeAddrs(mixed, 2)) << "one valid entry is enough";
    }
}

TEST_F(MetricService, SecondStartKeepsTheFirst) {
    ASSERT_EQ(0, start());
    Recorder other;
    // The second start returns 0 but changes nothing: the context stays &rec and the mode stays 2,
    // not &other and 3.
    EXPECT_EQ(0, StartZvMetricService(&other, 3, "", other.callbacks()));
    auto *s = static_cast<ZvMetricService *>(g_profile.metric_service);
    EXPECT_EQ(&rec, s->context);
    EXPECT_EQ(2, s->acc_mode);
}

TEST_F(MetricService, EventEdgeCases) {
    ASSERT_EQ(0, start());
    EXPECT_EQ(0, SendZvMetricPhyEvent(lo_master())) << "no probe address yet";
    EXPECT_EQ(0, SendZvMetricAccEvent({100, true, 2, false, "", "", ""})) << "mode 100: nothing";
    char *json = nullptr;
    EXPECT_EQ(-1, GetZvMetricSummary(1, &json)) << "no checker of mode 1 yet";
    EXPECT_EQ(-1, GetZvMetricSummary(100, nullptr));
    zv_probe_addr addr{"127.0.0.1", 9};
    ASSERT_EQ(0, AddProbeAddrs(&addr, 1));
    EXPECT_EQ(0, SendZvMetricPhyEvent({false, "lo", true, "", 0})) << "no address";
    // Exactly two statuses arrive, both with code -3, in this order. The callback writes them
    // under mu, so the read takes mu too.
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(
        (std::vector<std::pair<int64_t, std::string>>{{-3, ""}, {-3, "Create UDP socket failed"}}),
        rec.status);
}

TEST_F(MetricService, MeasuresOverLoopbackAndLeavesNothing) {
    LoopbackEcho echo;
    // Baselines are taken after the echo server exists, so its thread and socket are not counted
    // as leftovers.
    const int threads = count_threads(), fds = count_entries("/proc/self/fd");
    fast_probes();
    add_echo(echo);
    ASSERT_EQ(0, start());
    ASSERT_EQ(0, SendZvMetricPhyEvent(lo_master()));
    ASSERT_EQ(0, SendZvMetricPhyEvent(zv_metric_phy_event{false, "lo", true, "127.0.0.1", 0}));
    // Waits for at least 20 outputs and one best-address report, within 10 seconds.
    ASSERT_TRUE(rec.wait([](Recorder &r) { return r.outputs >= 20 && !r.best.empty(); }));
    const std::string addr = "127.0.0.1:" + std::to_string(echo.port());
    {
        std::lock_guard<std::mutex> l(rec.mu);
        // Each best report is "ip:port/name", and its prefix must be the echo server, the only
        // probe address.
        for (const std::string &b : rec.best)
            EXPECT_EQ(addr, b.substr(0, addr.size())) << "one choice for every link";
        ASSERT_FALSE(rec.summaries.empty()) << "read from inside a callback";
    }
    char *json = nullptr;
    ASSERT_EQ(0, GetZvMetricSummary(100, &json));
    // ordered_json keeps keys in the order emitted, so the checks below can test that Master comes
    // first and that its fields follow a fixed order.
    auto doc = nlohmann::ordered_json::parse(json);
    FreeString(&json);
    ASSERT_TRUE(doc.contains("Master"));
    EXPECT_EQ(doc.begin().key(), "Master");
    std::vector<std::string> keys;
    for (auto &[k, v] : doc["Master"].items()) keys.push_back(k);
    EXPECT_EQ((std::vector<std::string>{"Tx", "Rx", "LossRate", "MinRTT", "MaxRTT", "AvgRTT",
                                        "SRTT", "MdevRTT", "MedianRTT"}),
              keys);
    EXPECT_GT(doc["Master"]["Rx"].get<int>(), 0);
    EXPECT_TRUE(doc.contains("0"));
    // The master link goes down before the stop. Afterwards the thread count must fall back to the
    // baseline, the descriptor count must match exactly, and the summary is no longer available.
    ASSERT_EQ(0, SendZvMetricPhyEvent(lo_master(false)));
    EXPECT_EQ(0, StopZvMetricService());
    EXPECT_TRUE(threads_back_to(threads))
        << count_threads() << " threads, " << threads << " before";
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    EXPECT_EQ(-1, GetZvMetricSummary(100, &json));
}

// The summary is read beside events and a stop, from other threads.
TEST_F(MetricService, SummaryBesideEventsAndStop) {
    LoopbackEcho echo;
    fast_probes();
    add_echo(echo);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Reads the summary for every mode in a tight loop while the main thread starts, feeds and
    // stops the service. A failed read simply counts nothing.
    std::thread reader([&] {
        while (!done) {
            for (int64_t m : {1, 2, 3, 100}) {
                char *json = nullptr;
                if (GetZvMetricSummary(m, &json) == 0) reads++;
                FreeString(&json);
            }
        }
    });
    // Runs three full start/stop cycles on the same Recorder. outputs is reset under mu so each
    // round waits for five fresh outputs.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(0, start());
        ASSERT_EQ(0, SendZvMetricPhyEvent(lo_master()));
        ASSERT_EQ(0, SendZvMetricAccEvent({2, true, 2, false, "", "", ""}));
        zv_probe_addr again{"127.0.0.1", echo.port()};
        // Adding the same address again while the service is running must still succeed.
        ASSERT_EQ(0, AddProbeAddrs(&again, 1));
        ASSERT_TRUE(rec.wait([](Recorder &r) { return r.outputs >= 5; }));
        ASSERT_EQ(0, SendZvMetricAccEvent({2, false, 2, false, "", "", ""}));
        ASSERT_EQ(0, SendZvMetricPhyEvent(lo_master(false)));
        ASSERT_EQ(0, StopZvMetricService());
        std::lock_guard<std::mutex> l(rec.mu);
        rec.outputs = 0;
    }
    done = true;
    reader.join();
    // At least one read succeeded, so reads really overlapped a running service.
    EXPECT_GT(reads.load(), 0);
}

TEST(ListenUdpForMetric, BindsLinkAndAddress) {
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in foreign = lo;
    inet_pton(AF_INET, "192.0.2.77", &foreign.sin_addr);
    struct Case {
        const sockaddr_in *addr;
        int32_t type;
        const char *name;
        bool ok;
        const char *bound;  // device the socket is bound to
        const char *why;
    } cases[] = {
        {&lo, 1, "lo", true, "lo", "known name"},
        {&lo, 1, "1", true, "lo", "a link name of the host's: the interface holding the address"},
        {&lo, 2, "lo", false, "", "the acceleration path has no link"},
        {nullptr, 1, "lo", false, "", "no address"},
        {&foreign, 0, "0", false, "", "address on no interface"},
    };
    for (const Case &k : cases) {
        // The second argument is 1 in every case. A failure returns a negative descriptor, and the
        // remaining checks are skipped for it.
        int fd = listen_udp_for_metric(k.addr, 1, k.type, k.name);
        EXPECT_EQ(k.ok, fd >= 0) << k.why;
        if (fd < 0) continue;
        char dev[IF_NAMESIZE] = "";
        socklen_t len = sizeof dev;
        // Reading SO_BINDTODEVICE back gives the name of the interface the socket is bound to.
        getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
        EXPECT_STREQ(k.bound, dev) << k.why;
        close(fd);
    }
}

}  // namespace
