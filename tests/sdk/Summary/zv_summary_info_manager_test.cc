// The session summary: pending events and their cap, the report's rules
// (end reason, launch times, type, sending, detect addresses, resets), the
// statistics pre-processing it completes every report with, and overflow,
// which saturates. The manager's clock is scripted; the host is a callback
// on the fixture's manual callback queue.
#include "sdk/Summary/zv_summary_info_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/sdk_fixture.h"

namespace zvacc::test {
namespace {

using nlohmann::json;
// Bounds at which the summary's sums and differences saturate; kMax is also the end reason of a
// fresh summary.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Records each delivered summary text and how many events were pending when it arrived.
class SummaryHost : public AccCallback {
  public:
    void onSummaryInfoUpdate(const std::string &summary) override {
        texts.push_back(summary);
        // The host runs after the summary was started afresh.
        pendingSeen.push_back(ZvSummaryInfoManager::shared().getEventInfos().size());
    }
    std::vector<std::string> texts;
    std::vector<size_t> pendingSeen;
};

class SummaryTest : public SdkFixture {
  protected:
    // Two interfaces get addresses, then a Wi-Fi-only path is settled; the host is registered and
    // the queue drained so that registration is complete before any report.
    void SetUp() override {
        SdkFixture::SetUp();
        paths->setAddresses({{"wl0", AF_INET, "10.0.0.12"}, {"ww0", AF_INET, "192.168.5.2"}});
        settlePath(make_path({{"wl0", ZvNwInterfaceType::wifi}}));
        host = std::make_shared<SummaryHost>();
        ZvCallbackManager::acc().registerAccCallback(host);
        callbacks->runPending();
        // Replaces the channel: it records each text and its async flag, then answers through the
        // log callback, so that line shows in syslog only when a report is sent.
        zv_seams().sendMessage = [this](const std::string &text, bool async,
                                        std::function<void(const std::string &)> log) {
            sent.push_back(text);
            sentAsync.push_back(async);
            log("channel says no");
        };
        // An empty data key and device id give a client that does not send, which is the default
        // for tests that set neither.
        ZvAccClient::shared()->setupDatakey("", "");
        // Without the network change event of the first path.
        mgr().resetForTesting();
        // The lambda reads clock at each call, so tests move time by assigning to it.
        mgr().setClockForTesting([this] { return clock; });
    }
    void TearDown() override {
        // Unregistering goes through the callback queue as well, so the queue is drained before
        // the client and the manager are reset.
        ZvCallbackManager::acc().unRegisterAccCallback(host);
        callbacks->runPending();
        ZvAccClient::shared()->setupDatakey("", "");
        mgr().resetForTesting();
        SdkFixture::TearDown();
    }
    static ZvSummaryInfoManager &mgr() { return ZvSummaryInfoManager::shared(); }
    // A report of a SOCKS5 session in redundant mode; its JSON.
    json report(const std::optional<ZvError> &error = std::nullopt,
                AccType type = AccType::socks5) {
        // Redundant mode shows as accMode 2 in the JSON. A failed report is marked and yields a
        // null JSON value, so later checks fail instead of the parse throwing.
        auto text = mgr().reportSummaryInfo(type, AccMode::redundant, "device-1", true, error);
        EXPECT_TRUE(text);
        return text ? json::parse(*text) : json();
    }
    // Builds one path record in which tx is half of rx (the rx=100 record has tx 50) and total
    // seeds both trailing totals.
    static std::shared_ptr<ZvPathDetail> rec(ZvInterfaceType t, int64_t rx, int64_t rtt = 0,
                                             int64_t total = 0) {
        return std::make_shared<ZvPathDetail>(rx, rx / 2, 0.0f, rtt, t, "if", 0, 0, total, total);
    }

    // Start value of the scripted clock; tests overwrite it freely.
    int64_t clock = 1'700'000'000'000;
    std::shared_ptr<SummaryHost> host;
    std::vector<std::string> sent;
    std::vector<bool> sentAsync;
};

// 102 events go in and the oldest, event 0, is dropped, leaving 1 through 101.
TEST_F(SummaryTest, PendingEventsKeepTheNewest101) {
    for (int i = 0; i < 102; i++) mgr().addEventInfo({i, "e" + std::to_string(i)});
    auto ev = mgr().getEventInfos();
    ASSERT_EQ(ev.size(), 101u);
    EXPECT_EQ(ev.front().event, 1);
    EXPECT_EQ(ev.back().event, 101);
    EXPECT_EQ(ev.back().msg, "e101");
    mgr().clearEventInfos();
    EXPECT_TRUE(mgr().getEventInfos().empty());
}

// The measurement's summary becomes event 99 when it has text, under the same cap.
TEST_F(SummaryTest, TheReportsEvent99CountsAgainstTheCap) {
    // With 101 pending events (1000 to 1100) plus a measurement, event 99 is appended and 1000
    // dropped, so the events run from 1001 to 99. An empty measurement adds nothing. Each case
    // starts from an empty list because the report clears it.
    struct Case {
        const char *name;
        int pending;
        std::optional<std::string> measured;
        size_t count;
        int64_t first, last;
    } cases[] = {
        {"nothing", 0, std::nullopt, 0, 0, 0},
        {"empty measurement", 0, "", 0, 0, 0},
        {"measurement only", 0, "m", 1, 99, 99},
        {"full and measured", 101, "m", 101, 1001, 99},
        {"full, no measurement", 101, std::nullopt, 101, 1000, 1100},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AccMode> asked;
        // The measurement is asked for once per report, with the report's mode.
        zv_seams().getSummaryInfo = [&](AccMode m) {
            asked.push_back(m);
            return c.measured;
        };
        for (int i = 0; i < c.pending; i++) mgr().addEventInfo({1000 + i, "x"});
        auto j = mgr().reportSummaryInfo(AccType::socks5, AccMode::fastSwitching, "d", true,
                                         std::nullopt);
        ASSERT_TRUE(j);
        auto events = json::parse(*j)["events"];
        EXPECT_EQ(asked, std::vector<AccMode>{AccMode::fastSwitching});
        ASSERT_EQ(events.size(), c.count);
        if (!c.count) continue;
        EXPECT_EQ(events.front()["event"], c.first);
        EXPECT_EQ(events.back()["event"], c.last);
        if (c.last == 99) {
            EXPECT_EQ(events.back()["msg"], *c.measured);
        }
    }
}

// No error means a clean stop, with end reason 1 whatever reason was set. With an error, the set
// reason is kept, or the fresh value kMax remains. The error's code becomes the failure reason
// (commonError gives -1), and its localized description becomes the details; for the sdk errors
// here that is the given text.
TEST_F(SummaryTest, EndReasonAndFailureFollowTheError) {
    struct Case {
        const char *name;
        std::optional<int64_t> setReason;
        std::optional<ZvError> error;
        int64_t endReason, failReason;
        std::string failDetails;
    } cases[] = {
        {"clean stop", std::nullopt, std::nullopt, 1, 0, ""},
        {"clean stop after an exception", 7, std::nullopt, 1, 0, ""},
        {"failure after an exception", 7, ZvError::sdk("boom", -5), 7, -5, "boom"},
        {"failure alone", std::nullopt, ZvError::sdk("net", AccErrorType::commonError), kMax, -1,
         "net"},
        {"engine failure", std::nullopt, ZvError::engine(-107, std::string("hand shark fail")),
         kMax, -107, ZvError::engine(-107, std::string("hand shark fail")).localizedDescription()},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The report clears the set reason, so it does not carry into the next case.
        if (c.setReason) mgr().setEndReason(*c.setReason);
        auto j = report(c.error);
        EXPECT_EQ(j["endReason"], c.endReason);
        EXPECT_EQ(j["accFailReason"], c.failReason);
        EXPECT_EQ(j["accFailDetails"], c.failDetails);
    }
}

// Times come from the launch record and the report; differences saturate.
TEST_F(SummaryTest, LaunchRecordAndConnectTime) {
    // Launching at 1000 with id cid-1 and reporting at 4500 gives success, an endTime of 4500 and
    // a connectTime of 3500. An empty connection id still records startTime and publicIp but
    // counts as no success, with both times 0. kMax minus kMin saturates at kMax, and -2 minus
    // kMax saturates at kMin.
    struct Case {
        const char *name;
        std::optional<std::string> connectId;  // absent: no launch record
        int64_t launchAt, reportAt;
        bool success;
        int64_t endTime, connectTime;
    } cases[] = {
        {"no launch", std::nullopt, 0, 5000, false, 0, 0},
        {"launch S, report E", "cid-1", 1000, 4500, true, 4500, 3500},
        {"launch without a connection id", "", 1000, 4500, false, 0, 0},
        {"clock far apart, up", "cid", kMin, kMax, true, kMax, kMax},
        {"clock far apart, down", "cid", kMax, -2, true, -2, kMin},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is set before each call so that the launch and the report get their own times.
        if (c.connectId) {
            clock = c.launchAt;
            mgr().recordZvAccLuanchedSuccess("1.2.3.4,5.6.7.8", *c.connectId);
        }
        clock = c.reportAt;
        auto j = report();
        EXPECT_EQ(j["isAccSuccess"], c.success);
        EXPECT_EQ(j["endTime"], c.endTime);
        EXPECT_EQ(j["connectTime"], c.connectTime);
        EXPECT_EQ(j["occurrentTime"], c.reportAt);
        EXPECT_EQ(j["startTime"], c.connectId ? c.launchAt : 0);
        EXPECT_EQ(j["publicIp"], c.connectId ? "1.2.3.4,5.6.7.8" : "");
        EXPECT_EQ(j["connectId"], c.connectId.value_or(""));
    }
}

// The unowned type is reported as socks5. userMobileDataEnable is true when the settled path has a
// cellular interface. detectIpInfo is the detect map as a JSON text, "{}" when the map is empty.
TEST_F(SummaryTest, ReportedFieldsOfTheSession) {
    struct Case {
        const char *name;
        AccType type;
        std::vector<ZvNwInterface> path;
        std::map<std::string, std::string> detect;
        std::string accType;
        bool mobile;
        std::string detectText;
    } cases[] = {
        {"socks5 on Wi-Fi", AccType::socks5, {{"wl0", ZvNwInterfaceType::wifi}}, {}, "socks5",
         false, "{}"},
        {"vpn on both", AccType::vpn,
         {{"wl0", ZvNwInterfaceType::wifi}, {"ww0", ZvNwInterfaceType::cellular}},
         {{"10.1.1.1", "wifi"}}, "vpn", true, R"({"10.1.1.1":"wifi"})"},
        {"type 0 on cellular", AccType::unowned, {{"ww0", ZvNwInterfaceType::cellular}}, {},
         "socks5", true, "{}"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The path is settled before the report so that the report sees this case's interfaces.
        settlePath(make_path(c.path));
        zv_seams().detectIpMap = [&] { return c.detect; };
        auto j = report(std::nullopt, c.type);
        EXPECT_EQ(j["accType"], c.accType);
        EXPECT_EQ(j["userMobileDataEnable"], c.mobile);
        EXPECT_EQ(j["detectIpInfo"], c.detectText);
        EXPECT_EQ(j["accMode"], 2);
        EXPECT_EQ(j["deviceId"], "device-1");
        EXPECT_EQ(j["sdkVersion"], "3.0.0.x");
        EXPECT_EQ(j["accLinks"], 3);
    }
}

// Every report is delivered and starts afresh; only a data-key client sends it.
TEST_F(SummaryTest, SentOnlyWithADataKeyAlwaysDeliveredAndReset) {
    // Sending needs both a data key and a device id. In every case the summary is logged and
    // delivered to the host, and the device id appears in no log line.
    struct Case {
        const char *name;
        std::string dataKey, deviceId;
        bool sent;
    } cases[] = {
        {"data key and device id", "key", "dev", true},
        {"no data key", "", "dev", false},
        {"no device id", "key", "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZvAccClient::shared()->setupDatakey(c.dataKey, c.deviceId);
        sent.clear();
        sentAsync.clear();
        host->texts.clear();
        host->pendingSeen.clear();
        // Drains earlier log lines so that the checks below see only this report's lines.
        syslog.take();
        mgr().addEventInfo({5, "noted"});
        mgr().recordZvAccLuanchedSuccess("1.2.3.4", "cid");
        auto text = mgr().reportSummaryInfo(AccType::socks5, AccMode::redundant, "device-4f2a",
                                            false, ZvError::sdk("x", -1));
        ASSERT_TRUE(text);
        EXPECT_EQ(sent, c.sent ? std::vector<std::string>{*text} : std::vector<std::string>{});
        EXPECT_EQ(sentAsync, c.sent ? std::vector<bool>{false} : std::vector<bool>{})
            << "a report that waits sends on its own thread";
        bool channelLine = false, summaryLine = false;
        for (auto &l : syslog.take()) {
            channelLine |= l.find("channel says no") != std::string::npos;
            summaryLine |= l.find("\"connectId\":\"cid\"") != std::string::npos;
            EXPECT_EQ(std::string::npos, l.find("device-4f2a")) << "the device id is logged";
        }
        EXPECT_EQ(channelLine, c.sent);
        EXPECT_TRUE(summaryLine) << "the summary is logged";
        EXPECT_TRUE(host->texts.empty());  // later, on the callback queue
        callbacks->runPending();
        EXPECT_EQ(host->texts, std::vector<std::string>{*text});
        EXPECT_EQ(host->pendingSeen, std::vector<size_t>{0});
        // After the report the summary is fresh, with no connection id and end reason kMax.
        auto fresh = mgr().summaryInfo();
        EXPECT_EQ(fresh.connectId, "");
        EXPECT_EQ(fresh.endReason, kMax);
    }
}

// The first report carries everything noted so far. The second, made right after, has only the
// measurement's event 99 and a reset summary, and both reports reach the host.
TEST_F(SummaryTest, TwoReportsInARow) {
    zv_seams().getSummaryInfo = [](AccMode) { return std::optional<std::string>("m"); };
    mgr().addEventInfo({2000, "[Network Changed: wifi]"});
    mgr().recordZvAccLuanchedSuccess("1.2.3.4", "cid");
    mgr().setEndReason(42);
    AccReportComponent c(0, 0, {rec(ZvInterfaceType::wifi, 100, 10, 500)});
    // Interval 1 with one Wi-Fi record of rx 100 makes maxRx 100.
    mgr().preProcessAccData(c, 1);
    auto first = report(ZvError::sdk("x", -1));
    // The network change event plus event 99 from the measurement.
    EXPECT_EQ(first["events"].size(), 2u);
    EXPECT_EQ(first["pathDetails"].size(), 1u);
    EXPECT_EQ(first["maxRx"], 100);
    EXPECT_EQ(first["endReason"], 42);

    // Advances the clock so that the second report has its own time.
    clock += 10;
    auto second = report(ZvError::sdk("x", -1));
    ASSERT_EQ(second["events"].size(), 1u);
    EXPECT_EQ(second["events"][0]["event"], 99);
    EXPECT_EQ(second["pathDetails"].size(), 0u);
    EXPECT_EQ(second["maxRx"], 0);
    EXPECT_EQ(second["endReason"], kMax);
    EXPECT_EQ(second["connectId"], "");
    EXPECT_EQ(second["startTime"], 0);
    EXPECT_EQ(second["isAccSuccess"], false);
    callbacks->runPending();
    EXPECT_EQ(host->texts.size(), 2u);
}

// Text that is not UTF-8 in an event does not cost the session its summary.
TEST_F(SummaryTest, EventTextThatIsNotUtf8StillReports) {
    mgr().addEventInfo({100, std::string("engine \xff\xfe said")});
    auto j = report();
    ASSERT_EQ(j["events"].size(), 1u);
    // Each of the two invalid bytes becomes the same three-byte replacement sequence, and the text
    // around them is kept.
    EXPECT_EQ(j["events"][0]["msg"], "engine \xEF\xBF\xBD\xEF\xBF\xBD said");
}

// Events noted from several threads while reports are made are each
// reported exactly once (below the cap nothing may be lost or repeated).
TEST_F(SummaryTest, EventsFromManyThreadsAreReportedOnce) {
    // 4 threads times 20 events gives 80, below the cap of 101, so no event may be dropped.
    constexpr int kThreads = 4, kEach = 20;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &finished] {
            for (int i = 0; i < kEach; i++) {
                ZvSummaryInfoManager::shared().addEventInfo({t * 100 + i, "x"});
                // Pre-processing runs at the same time, competing with the reports.
                AccReportComponent c(0, 0, {rec(ZvInterfaceType::wifi, 10)});
                ZvSummaryInfoManager::shared().preProcessAccData(c, 1);
            }
            finished++;
        });
    std::vector<std::string> texts;
    // last is read before the report, so once the threads have finished, one more report runs and
    // collects the remaining events.
    for (bool last = false; !last;) {
        last = finished == kThreads;
        if (auto t = mgr().reportSummaryInfo(AccType::socks5, AccMode::redundant, "d", true,
                                             std::nullopt))
            texts.push_back(*t);
    }
    for (auto &t : threads) t.join();
    EXPECT_TRUE(mgr().getEventInfos().empty());
    std::multiset<int64_t> seen;
    for (auto &t : texts) {
        const json j = json::parse(t);
        for (auto &e : j["events"]) seen.insert(e["event"].get<int64_t>());
    }
    std::multiset<int64_t> added;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kEach; i++) added.insert(t * 100 + i);
    // Equal multisets mean each event was reported once, with none lost and none repeated.
    EXPECT_EQ(seen, added);
}

// Same fixture, grouping the pre-processing tests.
class PreProcessTest : public SummaryTest {};

TEST_F(PreProcessTest, SumsTotalsPeaksAndTheAggregateRecord) {
    const auto wifi = ZvInterfaceType::wifi, mobile = ZvInterfaceType::mobile;
    syslog.take();
    // With interval 2, maxRx is 100 + 300 + 50 = 450 and maxTx is the halves, 225. Wi-Fi's totals
    // start at the first record's 5000, and the rx=300 record adds 600.
    AccReportComponent first(
        0, 0, {rec(wifi, 100, 40, 5000), rec(wifi, 300, 0), rec(mobile, 50, 70, 900)});
    mgr().preProcessAccData(first, 2);
    EXPECT_EQ(mgr().summaryInfo().maxRx, 450);
    EXPECT_EQ(mgr().summaryInfo().maxTx, 50 + 150 + 25);
    ASSERT_EQ(mgr().summaryInfo().pathDetails.size(), 2u);  // one per interface type
    // The first Wi-Fi record starts the type's totals; the second adds rate x interval.
    EXPECT_EQ(first.pathDetails[1]->TotalRxBytes, 5000 + 300 * 2);
    EXPECT_EQ(first.pathDetails[0]->TotalRxBytes, 5000 + 300 * 2);  // the type's record
    EXPECT_EQ(first.pathDetails[1]->peakRxBytes, 300);
    EXPECT_EQ(first.pathDetails[2]->peakRxBytes, 50);
    // The call appends one aggregate record, named tun and of type acc, with zero traffic.
    ASSERT_EQ(first.pathDetails.size(), 4u);
    auto &tun = *first.pathDetails.back();
    EXPECT_EQ(tun.InterfaceName(), "tun");
    EXPECT_EQ(tun.type(), ZvInterfaceType::acc);
    EXPECT_EQ(tun.rxBytes() + tun.txBytes() + tun.TotalRxBytes + tun.peakRxBytes, 0);

    // This continues Wi-Fi's session totals: 5600 + 200×2 = 6000, then + 10×2 = 6020. The peak
    // stays 300, and maxRx stays 450 because 210 is smaller.
    AccReportComponent second(0, 0, {rec(wifi, 200, 40), rec(wifi, 10, 70)});
    mgr().preProcessAccData(second, 2);
    EXPECT_EQ(second.pathDetails[0]->TotalRxBytes, 5000 + 600 + 400);
    EXPECT_EQ(second.pathDetails[1]->TotalRxBytes, 5000 + 600 + 400 + 20);
    EXPECT_EQ(second.pathDetails[1]->peakRxBytes, 300);  // the session's peak for Wi-Fi
    EXPECT_EQ(mgr().summaryInfo().maxRx, 450);
    // What the host got with the first report stays as delivered (the
    // statistics thread never writes to it while the host reads).
    EXPECT_EQ(first.pathDetails[0]->TotalRxBytes, 5000 + 300 * 2);
    EXPECT_EQ(first.pathDetails[0]->RTT, 0);

    // No interval: rates are 0 and totals stand still.
    AccReportComponent third(0, 0, {rec(wifi, 0)});
    // With interval 0 nothing is added, so the total stays at 6020.
    mgr().preProcessAccData(third, 0);
    EXPECT_EQ(third.pathDetails[0]->TotalRxBytes, 6020);

    // One "new link" line per interface type in the summary.
    int added = 0;
    // Counts two new-link lines over all three calls, one for Wi-Fi and one for mobile.
    for (auto &l : syslog.take()) added += l.find("Add new link information\xEF\xBC\x9A") != std::string::npos;
    EXPECT_EQ(added, 2);
    // The report carries the kept records and resets them.
    auto j = report();
    // The report lists one record per type, Wi-Fi first with its session totals, and then clears
    // them.
    ASSERT_EQ(j["pathDetails"].size(), 2u);
    EXPECT_EQ(j["pathDetails"][0]["TotalRxBytes"], 6020);
    EXPECT_EQ(j["pathDetails"][0]["peakRxBytes"], 300);
    EXPECT_EQ(j["maxRx"], 450);
    EXPECT_TRUE(mgr().summaryInfo().pathDetails.empty());
}

// A zero RTT discards the minimum found so far, so {40, 0, 70} gives 70 while {40, 70} gives 40.
// No records, or only a zero, gives 0. Each call appends exactly one aggregate record.
TEST_F(PreProcessTest, AggregateRttIsTheSmallestSinceTheLastZero) {
    struct Case {
        std::vector<int64_t> rtts;
        int64_t rtt;
    } cases[] = {{{40, 0, 70}, 70}, {{40, 70}, 40}, {{70, 40}, 40}, {{}, 0}, {{0}, 0}};
    for (auto &c : cases) {
        AccReportComponent r(0, 0, {});
        for (auto rtt : c.rtts) r.pathDetails.push_back(rec(ZvInterfaceType::wifi, 1, rtt));
        mgr().preProcessAccData(r, 1);
        ASSERT_EQ(r.pathDetails.size(), c.rtts.size() + 1);
        EXPECT_EQ(r.pathDetails.back()->RTT, c.rtt) << ::testing::PrintToString(c.rtts);
    }
}

// Sums, rate x interval and accumulated totals stop at the ends of the range.
TEST_F(PreProcessTest, OverflowSaturates) {
    // Two rates of kMax sum to kMax. kMax/2 twice is kMax - 1 because kMax is odd, and times 4 it
    // saturates. Sums of kMin saturate at kMin, so maxRx stays at its starting 0. kMax - 5 plus 10
    // stops at kMax.
    struct Case {
        const char *name;
        int64_t rx, total, interval;
        int64_t maxRx, totalAfterTwo;
    } cases[] = {
        {"rates sum past the top", kMax, 0, 1, kMax, kMax},
        {"rate x interval past the top", kMax / 2, 0, 4, kMax - 1, kMax},
        {"negative rate past the bottom", kMin, kMin + 10, 2, 0, kMin},
        {"total near the top", 10, kMax - 5, 1, 20, kMax},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets so that each case's totals and maxRx start from nothing.
        mgr().resetForTesting();
        // Two Wi-Fi records: the first starts the type's totals, the second adds to them.
        auto make = [&] {
            std::vector<std::shared_ptr<ZvPathDetail>> v;
            for (int i = 0; i < 2; i++)
                v.push_back(std::make_shared<ZvPathDetail>(
                    c.rx, c.rx, 0.0f, 0, ZvInterfaceType::wifi, "wl0", 0, 0, c.total, c.total));
            return AccReportComponent(0, 0, v);
        };
        AccReportComponent one = make();
        mgr().preProcessAccData(one, c.interval);
        AccReportComponent two = make();
        mgr().preProcessAccData(two, c.interval);
        EXPECT_EQ(mgr().summaryInfo().maxRx, c.maxRx);
        // The second record of the second call holds the starting total after three additions.
        EXPECT_EQ(two.pathDetails[1]->TotalRxBytes, c.totalAfterTwo);
    }
}

}  // namespace
}  // namespace zvacc::test
