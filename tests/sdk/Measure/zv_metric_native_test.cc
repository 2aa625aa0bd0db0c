// The measurement bridge and the per-link probes against the recording
// engine fake: argument forms, error mapping, the held delegate and the
// probe moves of the two links.
#include "sdk/ZvNative/Metric/zv_metric_native.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/zv_if_kind.h"
#include "sdk/Measure/Metric/zv_metric_manager.h"
#include "sdk/sdk_fixture.h"

namespace zvacc::test {
namespace {

// Turns each of the five notifications into one text line in `seen`, so a test can compare a whole
// run of callbacks with a single vector; booleans print through `to_string` as 1 or 0.
class RecordingDelegate : public ZvAccNotifyDelegate {
  public:
    std::vector<std::string> seen;
    void notifyBestProbeAddr(const ZvBestProbeAddrEvent &e) override {
        seen.push_back("best " + e.probeAddr + " " + e.metricObject);
    }
    void notifyDisableAcc(const ZvDisableAccEvent &e) override {
        // The mandatory flag prints as 1 or 0, so the event `{2, true, -6, "loss"}` fed below
        // becomes "disable 2 1 -6 loss".
        seen.push_back("disable " + std::to_string(e.accMode) + " " + std::to_string(e.mandatory) +
                       " " + std::to_string(e.code) + " " + e.reason);
    }
    void notifyEnableAcc(const ZvEnableAccEvent &e) override {
        // " events" is added only when `metricEvents` is set, so the event `{2, false, 1, "rtt"}`
        // below records as "enable 2 1 rtt" with no suffix.
        seen.push_back("enable " + std::to_string(e.accMode) + " " + std::to_string(e.code) + " " +
                       e.reason + (e.metricEvents ? " events" : ""));
    }
    void notifyMetricOutput(const ZvMetricOutput &o) override {
        // Only accMode, connName, ifType and rtt go into the line, so the other fields of an
        // output are not checked: `{3, "acc", 2, 7, "l", "p", "r", 42}` records as "output 3 acc 2
        // 42".
        seen.push_back("output " + std::to_string(o.accMode) + " " + o.connName + " " +
                       std::to_string(o.ifType) + " " + std::to_string(o.rtt));
    }
    void notifyStatus(int64_t code, const std::string &msg) override {
        seen.push_back("status " + std::to_string(code) + " " + msg);
    }
};

// The bridge and the shared manager keep the held delegate, the proxy settings and each link's
// probe state. Both are reset before and after every test so that nothing carries from one test
// into the next.
class MetricNativeTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
    }
    void TearDown() override {
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
        SdkFixture::TearDown();
    }
};

TEST_F(MetricNativeTest, ProbeAddressTable) {
    // The cases show the format rules. Parts are split on ';' and each needs exactly one colon
    // followed by a non-empty run of decimal digits. The port value is accepted up to 2147483647,
    // so 70000 and 0 reach the engine unchanged. One bad part rejects the whole text before
    // anything is sent.
    struct Case {
        const char *addrs;
        const char *handed;  // the AddProbeAddrs call, or nullptr for -1 before the engine
        const char *why;
    } cases[] = {
        {"1.2.3.4:80", "AddProbeAddrs(1.2.3.4:80)", "one address"},
        {"1.2.3.4:80;5.6.7.8:81", "AddProbeAddrs(1.2.3.4:80;5.6.7.8:81)", "two, in order"},
        {"1.2.3.4:80;5.6.7.8", nullptr, "second part without port fails all"},
        {"1.2.3.4:80:90", nullptr, "two colons"},
        {"", nullptr, "empty text is one empty part"},
        {"1.2.3.4:80;", nullptr, "trailing separator gives an empty part"},
        {"1.2.3.4:8a", nullptr, "port not decimal"},
        {"1.2.3.4:-1", nullptr, "sign is no digit"},
        {"1.2.3.4: 80", nullptr, "blank is no digit"},
        {"1.2.3.4:", nullptr, "empty port"},
        {"1.2.3.4:4294967376", nullptr, "beyond 32 bits"},
        {"1.2.3.4:70000", "AddProbeAddrs(1.2.3.4:70000)", "numeric port goes on"},
        {"1.2.3.4:0", "AddProbeAddrs(1.2.3.4:0)", "zero goes on"},
        {"host:2147483647", "AddProbeAddrs(host:2147483647)", "largest 32-bit port"},
    };
    for (const auto &c : cases) {
        // The fake keeps a call log across calls, so it is cleared for each case and
        // `metricCalls()` then shows only this case's call.
        engine->calls.clear();
        std::optional<ZvError> error;
        bool ok = ZvMetricNative::addProbeAddrs(c.addrs, &error);
        if (c.handed) {
            EXPECT_TRUE(ok) << c.why;
            EXPECT_EQ(engine->metricCalls(), std::vector<std::string>{c.handed}) << c.why;
        } else {
            EXPECT_FALSE(ok) << c.why;
            // A rejected text never reaches the engine, and the error is the bridge's own format
            // error, not text from the engine.
            EXPECT_TRUE(engine->metricCalls().empty()) << c.why;
            ASSERT_TRUE(error) << c.why;
            EXPECT_EQ(error->code(), -1);
            EXPECT_EQ(error->domain(), kZvErrorDomain);
            EXPECT_EQ(error->localizedFailureReason(), std::string(kZvProbeAddrFormatError));
        }
    }
    // Once the format passes, an engine failure still reports -1; the engine's code 1 is dropped
    // and only its message is kept as the failure reason.
    engine->fail["AddProbeAddrs"] = {1, "no valid probe address"};
    std::optional<ZvError> error;
    EXPECT_FALSE(ZvMetricNative::addProbeAddrs("x:1", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->localizedFailureReason(), std::string("no valid probe address"));
}

TEST_F(MetricNativeTest, AccEventProxyTable) {
    struct Case {
        bool enable;
        int64_t port;
        std::optional<std::string> user, password;
        const char *call;
    } cases[] = {
        {false, 1080, "u", "p", "SendZvMetricAccEvent(3,1,2,0,<null>,<null>,<null>)"},
        {true, 0, "u", "p", "SendZvMetricAccEvent(3,1,2,0,<null>,<null>,<null>)"},
        {true, 1080, std::nullopt, std::nullopt,
         "SendZvMetricAccEvent(3,1,2,1,127.0.0.1:1080,<null>,<null>)"},
        {true, 1080, "u", std::nullopt,
         "SendZvMetricAccEvent(3,1,2,1,127.0.0.1:1080,<null>,<null>)"},
        {true, 1080, "u", "", "SendZvMetricAccEvent(3,1,2,1,127.0.0.1:1080,<null>,<null>)"},
        {true, 1080, "u", "p", "SendZvMetricAccEvent(3,1,2,1,127.0.0.1:1080,u,p)"},
    };
    for (const auto &c : cases) {
        engine->calls.clear();
        // The proxy settings are kept by the bridge and read by the next acc event, so the setting
        // has to come before the send.
        ZvMetricNative::setSocksProxy(c.enable, c.port, c.user, c.password);
        std::optional<ZvError> error;
        EXPECT_TRUE(ZvMetricNative::sendMetricAccEvnetWithMode(3, true, &error));
        EXPECT_EQ(engine->metricCalls(), std::vector<std::string>{c.call});
    }
}

TEST_F(MetricNativeTest, FailuresCarryTheEngineText) {
    engine->fail["SendZvMetricPhyEvent"] = {1, "metric server is not ready"};
    std::optional<ZvError> error;
    EXPECT_FALSE(
        ZvMetricNative::sendZvMetricPhyEventWithStatus(true, 1, "10.0.0.2", "1", true, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->localizedFailureReason(), std::string("metric server is not ready"));
    error.reset();
    // Mode 2 has no summary in the fake yet, so this call fails and fills the error.
    EXPECT_FALSE(ZvMetricNative::getMetricSummaryWithMode(2, &error));
    ASSERT_TRUE(error);
    engine->metric_summary[2] = "{\"a\":1}";
    // A null error pointer is allowed; on success the summary text is returned as the engine gave
    // it.
    EXPECT_EQ(ZvMetricNative::getMetricSummaryWithMode(2, nullptr), "{\"a\":1}");
}

// The bridge keeps its own strong reference to the first delegate. It does so because the engine
// may call back after the host has dropped its own reference.
TEST_F(MetricNativeTest, DelegateIsHeldUntilStopReturns) {
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    std::weak_ptr<RecordingDelegate> weakFirst = first;
    ASSERT_TRUE(ZvMetricNative::startZvMetricWithDelegate(first, 2, "key", nullptr));
    EXPECT_EQ(engine->calls.back(), "StartZvMetricService(2,key)");
    // A second start keeps the running service and the first delegate.
    EXPECT_TRUE(ZvMetricNative::startZvMetricWithDelegate(second, 3, std::nullopt, nullptr));
    EXPECT_EQ(engine->calls.back(), "StartZvMetricService(3,<null>)");
    EXPECT_EQ(ZvMetricNative::heldDelegate(), first);
    first.reset();  // the owner went away; the service may still call
    // Only the bridge's reference keeps the first delegate alive now, so the callbacks below reach
    // an object that has no other owner.
    ASSERT_FALSE(weakFirst.expired());
    // These are the callback table and context the bridge handed to the engine at start; calling
    // them directly plays the role of the engine.
    auto &cb = engine->metric_cbs;
    void *ctx = engine->metric_context;
    cb.notifyBestProbeAddr(ctx, "1.2.3.4:80", "wifi");
    cb.notifyDisableAcc(ctx, zv_acc_event{2, true, -6, "loss"});
    cb.notifyEnableAcc(ctx, zv_acc_event{2, false, 1, "rtt"});
    cb.notifyMetricOutput(ctx, zv_metric_output{3, "acc", 2, 7, "l", "p", "r", 42});
    cb.notifyStatus(ctx, 5, "bad");
    EXPECT_EQ(weakFirst.lock()->seen,
              (std::vector<std::string>{"best 1.2.3.4:80 wifi", "disable 2 1 -6 loss",
                                        "enable 2 1 rtt", "output 3 acc 2 42", "status 5 bad"}));
    // The second delegate was never taken over, so none of the callbacks reach it.
    EXPECT_TRUE(second->seen.empty());
    ASSERT_TRUE(ZvMetricNative::stopMetricService(nullptr));
    // Stopping releases the bridge's reference, and with it the last owner of the first delegate.
    EXPECT_TRUE(weakFirst.expired());
    EXPECT_EQ(ZvMetricNative::heldDelegate(), nullptr);
    cb.notifyStatus(ctx, 6, "late");  // after the stop nothing is called
    // A start that fails with no service running holds nothing.
    engine->fail["StartZvMetricService"] = {1, "no"};
    // With no service running, a failed start must not keep the delegate it was given.
    EXPECT_FALSE(ZvMetricNative::startZvMetricWithDelegate(second, 2, "k", nullptr));
    EXPECT_EQ(ZvMetricNative::heldDelegate(), nullptr);
}

// Adds two known link interfaces and a manual queue, so that each probe move runs only when the
// test drains the queue.
class MetricProbeTest : public MetricNativeTest {
  protected:
    void SetUp() override {
        MetricNativeTest::SetUp();
        // Tags the interface names so the platform layer treats wlan9 as Wi-Fi and wwan9 as
        // cellular.
        zv_if_kind_set("wlan9", ZV_IF_WIFI);
        zv_if_kind_set("wwan9", ZV_IF_CELLULAR);
        queue = std::make_shared<ZvManualQueue>("tracker");
    }
    void TearDown() override {
        zv_if_kind_unset(nullptr);
        MetricProbeTest::MetricNativeTest::TearDown();
    }
    // Puts up the chosen links, each with one IPv4 address, and settles the network path so the
    // manager sees them before the next `run`.
    void links(bool wifi, const std::string &wifiIp, bool cell, const std::string &cellIp) {
        std::vector<ZvNwInterface> ifs;
        std::vector<ZvIfAddress> addrs;
        if (wifi) {
            ifs.push_back({"wlan9", ZvNwInterfaceType::wifi});
            addrs.push_back({"wlan9", AF_INET, wifiIp});
        }
        if (cell) {
            ifs.push_back({"wwan9", ZvNwInterfaceType::cellular});
            addrs.push_back({"wwan9", AF_INET, cellIp});
        }
        paths->setAddresses(addrs);
        settlePath(make_path(ifs));
    }
    // Asks for the link set `l` and runs the queued work, returning only the metric calls it
    // caused. In these tables 1 is cellular, 2 is Wi-Fi and 3 is both.
    std::vector<std::string> run(int64_t l) {
        engine->calls.clear();
        ZvMetricManager::shared().startTest(ZvAccLinks{l}, queue);
        queue->runPending();
        return engine->metricCalls();
    }
    std::shared_ptr<ZvManualQueue> queue;
};

TEST_F(MetricProbeTest, LinkMovesTable) {
    // In the expected calls, the first argument is 1 for start and 0 for stop. The second and
    // fourth arguments are 1 for Wi-Fi and 0 for cellular. The last argument is 1 while the link
    // is master.
    struct Step {
        bool wifi;
        bool cell;
        int64_t links;
        std::vector<std::string> calls;
        const char *why;
    } steps[] = {
        {false, true, 1, {"SendZvMetricPhyEvent(1,0,10.1.0.2,0,1)"}, "cellular alone is master"},
        {true,
         true,
         3,
         {"SendZvMetricPhyEvent(1,1,10.0.0.2,1,1)", "SendZvMetricPhyEvent(0,0,10.1.0.2,0,1)",
          "SendZvMetricPhyEvent(1,0,10.1.0.2,0,0)"},
         "Wi-Fi joins as master, cellular restarts as slave"},
        {true,
         true,
         1,
         {"SendZvMetricPhyEvent(0,1,10.0.0.2,1,1)"},
         "Wi-Fi stops; cellular with the same address stays a slave"},
        {true, true, 3, {"SendZvMetricPhyEvent(1,1,10.0.0.2,1,1)"}, "Wi-Fi back"},
        {true,
         true,
         0,
         {"SendZvMetricPhyEvent(0,1,10.0.0.2,1,1)", "SendZvMetricPhyEvent(0,0,10.1.0.2,0,0)"},
         "no links"},
        {true, true, 0, {}, "stopped probes send nothing"},
    };
    // Each step starts from the probe state the previous step left, so the order of the steps is
    // part of the test.
    for (const auto &s : steps) {
        links(s.wifi, "10.0.0.2", s.cell, "10.1.0.2");
        EXPECT_EQ(run(s.links), s.calls) << s.why;
    }
    // Cellular was demoted when Wi-Fi joined and is not promoted again, not even after Wi-Fi left
    // or the probes stopped.
    EXPECT_FALSE(ZvMetricManager::shared().mobileMetric.isMaster);
}

TEST_F(MetricProbeTest, NewAddressMovesTheProbe) {
    links(true, "10.0.0.2", false, "");
    run(2);
    links(true, "10.0.0.9", false, "");
    // A new address on a running link stops the probe on the old address, then starts a probe on
    // the new one.
    EXPECT_EQ(run(2), (std::vector<std::string>{"SendZvMetricPhyEvent(0,1,10.0.0.2,1,1)",
                                                "SendZvMetricPhyEvent(1,1,10.0.0.9,1,1)"}));
    // Asking again with an unchanged address sends nothing.
    EXPECT_EQ(run(2), std::vector<std::string>{});
    // A failing start keeps the new address and the old state.
    links(true, "10.0.0.7", false, "");
    engine->fail["SendZvMetricPhyEvent"] = {1, "metric server is not ready"};
    run(2);
    auto &w = ZvMetricManager::shared().wifiMetric;
    EXPECT_EQ(w.ip, "10.0.0.9");  // the stop of the old address failed first
    EXPECT_TRUE(w.isStart);
    engine->fail.clear();
    engine->calls.clear();
    ZvMetricManager::shared().stopTest(queue);
    queue->runPending();
    EXPECT_EQ(engine->metricCalls(),
              std::vector<std::string>{"SendZvMetricPhyEvent(0,1,10.0.0.9,1,1)"});
    EXPECT_FALSE(w.isStart);
    EXPECT_FALSE(w.ip);
}

}  // namespace
}  // namespace zvacc::test
