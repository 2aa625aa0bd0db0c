// Shared fixture of the SDK tests: every process-wide seam of the SDK gets a
// fake (settings store, network monitor on manual queues, callback queue,
// engine interface, radio, system log) and is put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/zv_radio_tech.h"
#include "platform/zv_settings_store.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"
#include "sdk/ZvNative/Utils/zv_engine_api.h"
#include "zvacc/zvacc.h"

namespace zvacc::test {

// Records every call of the exported interface; results are scripted per
// function. Failures are reported through the status callback first, as the
// engine does (positive code and text), then returned negated.
class FakeEngine : public ZvEngineApi {
  public:
    std::vector<std::string> calls;
    // An entry makes every later call of that function fail until it is erased.
    std::map<std::string, std::pair<int, std::string>> fail;  // function -> (code, text)
    zv_log_callback log_cb = nullptr;
    zv_status_callback status_cb = nullptr;
    zv_stat_callback stat_cb = nullptr;
    void *context = nullptr;
    uint64_t interval = 0;
    // Copies of the last records handed over.
    std::map<std::string, std::string> core_text;  // field -> text ("<null>" for none)
    zv_core_profile core{};
    zv_debug_profile debug{};
    std::string extend_config;
    std::vector<zv_speed_mode_rule> rules;
    std::vector<std::string> rule_cidrs;
    std::string socks_ip, socks_user, socks_password;
    int socks_port = 0;
    bool core_started = false, socks_started = false;
    std::optional<std::string> last_error;
    std::optional<std::string> connection_id;

    // A scripted failure first reaches the status callback with the positive code and text, then
    // returns the negated code. For example, fail["AddRule"] = {7, "x"} gives status_cb(context,
    // 7, "x", 1) and a return of -7, and GetError() then returns "x". Success clears the last
    // error.
    int result(const std::string &fn) {
        auto it = fail.find(fn);
        if (it == fail.end()) {
            last_error.reset();
            return 0;
        }
        last_error = it->second.second;
        if (status_cb)
            status_cb(context, it->second.first, it->second.second.c_str(),
                      it->second.second.size());
        return -it->second.first;
    }
    // The engine's own refusal of one call, as the host hears it.
    int failOnce(const std::string &fn, int code, const char *why) {
        // emplace plus erase makes this a one-call failure that goes through the same reporting
        // path as scripted failures.
        fail.emplace(fn, std::make_pair(code, why));
        int rc = result(fn);
        fail.erase(fn);
        return rc;
    }
    // Null becomes "<null>" so that records can tell a null pointer from an empty text.
    static std::string text(const char *p) { return p ? p : "<null>"; }

    int InitLogService(zv_log_callback cb, int level) override {
        calls.push_back("InitLogService(" + std::to_string(level) + ")");
        log_cb = cb;
        return 0;
    }
    int InitMultipathService(zv_status_callback cb) override {
        calls.push_back("InitMultipathService");
        status_cb = cb;
        return 0;
    }
    int InitStatService(zv_stat_callback cb, uint64_t iv) override {
        calls.push_back("InitStatService(" + std::to_string(iv) + ")");
        stat_cb = cb;
        interval = iv;
        return 0;
    }
    int SetupContextAcc(void *ctx) override {
        calls.push_back("SetupContextAcc");
        context = ctx;
        return 0;
    }
    int StartMultipathCore(zv_core_profile c, zv_debug_profile d) override {
        calls.push_back("StartMultipathCore");
        core = c;
        debug = d;
        // The texts are copied before anything else, because the caller's pointers are only valid
        // during the call. The copies are refreshed even when the start is then refused.
        core_text = {{"remote_addr", text(c.remote_addr)},
                     {"token", text(c.token)},
                     {"aggregated_interface", text(c.aggregated_interface)},
                     {"key_id", text(c.key_id)},
                     {"cipher_text", text(c.cipher_text)},
                     {"signature", text(c.signature)},
                     {"server_name", text(c.server_name)}};
        extend_config = text(d.extend_config);
        // Text pointers are only valid during the call.
        core.remote_addr = core.token = core.aggregated_interface = core.key_id = nullptr;
        core.cipher_text = core.signature = core.server_name = nullptr;
        debug.extend_config = nullptr;
        // A second start while running fails with 100 and keeps core_started true.
        if (core_started) {
            return failOnce("StartMultipathCore", 100, "multipath core is started already");
        }
        int rc = result("StartMultipathCore");
        // Only a successful start marks the core started, so a scripted failure allows a retry.
        if (rc == 0) core_started = true;
        return rc;
    }
    int StopMultipathCore() override {
        calls.push_back("StopMultipathCore");
        // A stop without a running core fails with 200.
        if (!core_started) {
            return failOnce("StopMultipathCore", 200, "Multipath Core is not started");
        }
        // A running core counts as stopped even if a failure is scripted for the stop.
        core_started = false;
        return result("StopMultipathCore");
    }
    int StartSocksProxy(const char *ip, int port, const char *user, const char *password) override {
        calls.push_back("StartSocksProxy");
        socks_ip = text(ip);
        socks_port = port;
        socks_user = text(user);
        socks_password = text(password);
        int rc = result("StartSocksProxy");
        if (rc == 0) {
            socks_started = true;
            // A successful proxy start reports status 0 with no text through the status callback.
            if (status_cb) status_cb(context, 0, nullptr, 0);
        }
        return rc;
    }
    int StopSocksProxy() override {
        calls.push_back("StopSocksProxy");
        if (!socks_started) {
            return failOnce("StopSocksProxy", 109, "sock proxy is not started");
        }
        socks_started = false;
        return result("StopSocksProxy");
    }
    int AddRule(zv_speed_mode_rule rule) override {
        calls.push_back("AddRule");
        // Only the destination CIDR is kept as text; all text pointers of the stored rule are
        // nulled since they do not outlive the call.
        rule_cidrs.push_back(text(rule.dst_ipcidr));
        rule.src_ipcidr = rule.dst_ipcidr = rule.src_port_range = rule.dst_port_range = rule.proto =
            nullptr;
        rules.push_back(rule);
        return result("AddRule");
    }
    int UpdateTCPDirect(bool e) override {
        calls.push_back(std::string("UpdateTCPDirect(") + (e ? "1" : "0") + ")");
        return result("UpdateTCPDirect");
    }
    int UpdateUDPDirect(bool e) override {
        calls.push_back(std::string("UpdateUDPDirect(") + (e ? "1" : "0") + ")");
        return result("UpdateUDPDirect");
    }
    int GetConnectionID(std::optional<std::string> *out) override {
        calls.push_back("GetConnectionID");
        // Without a scripted connection_id the call fails with 200, and *out is not touched.
        if (!connection_id) {
            return failOnce("GetConnectionID", 200, "multipath-core instance is nil");
        }
        *out = connection_id;
        return 0;
    }
    std::optional<std::string> GetError() override { return last_error; }

    // Measurement service: calls are recorded with their arguments; a
    // scripted failure sets the last error and returns its code negated.
    void *metric_context = nullptr;
    zv_metric_callbacks metric_cbs{};
    bool metric_running = false;
    std::map<int64_t, std::string> metric_summary;  // mode -> text
    // Unlike result(), failures of the measurement service are not reported through the status
    // callback.
    int metricResult(const std::string &fn) {
        auto it = fail.find(fn);
        if (it == fail.end()) {
            last_error.reset();
            return 0;
        }
        last_error = it->second.second;
        return -it->second.first;
    }
    int StartZvMetricService(void *ctx, int64_t mode, const char *key,
                             zv_metric_callbacks cbs) override {
        calls.push_back("StartZvMetricService(" + std::to_string(mode) + "," + text(key) + ")");
        // A start while running returns 0 without consulting fail, and keeps the first context and
        // callbacks.
        if (metric_running) return 0;  // the running service and its context stay
        int rc = metricResult("StartZvMetricService");
        if (rc == 0) {
            metric_context = ctx;
            metric_cbs = cbs;
            metric_running = true;
        }
        return rc;
    }
    int StopZvMetricService() override {
        calls.push_back("StopZvMetricService");
        // Stopping always clears the running flag, even when a failure is scripted.
        metric_running = false;
        return metricResult("StopZvMetricService");
    }
    int SetMetricConfig(int64_t mode, const char *json, bool enhanced) override {
        calls.push_back("SetMetricConfig(" + std::to_string(mode) + "," + (enhanced ? "1" : "0") +
                        "," + text(json) + ")");
        return metricResult("SetMetricConfig");
    }
    int SendZvMetricAccEvent(zv_metric_acc_event e) override {
        calls.push_back("SendZvMetricAccEvent(" + std::to_string(e.mode) + "," +
                        (e.status ? "1" : "0") + "," + std::to_string(e.network_type) + "," +
                        (e.use_proxy ? "1" : "0") + "," + text(e.proxy) + "," + text(e.user) + "," +
                        text(e.password) + ")");
        return metricResult("SendZvMetricAccEvent");
    }
    int SendZvMetricPhyEvent(zv_metric_phy_event e) override {
        calls.push_back(std::string("SendZvMetricPhyEvent(") + (e.status ? "1" : "0") + "," +
                        std::to_string(e.network_type) + "," + text(e.ip) + "," + text(e.if_name) +
                        "," + (e.is_master ? "1" : "0") + ")");
        return metricResult("SendZvMetricPhyEvent");
    }
    int AddProbeAddrs(zv_probe_addr *addrs, int32_t count) override {
        std::string c = "AddProbeAddrs(";
        for (int32_t i = 0; i < count; i++)
            c += (i ? ";" : "") + text(addrs[i].ip) + ":" + std::to_string(addrs[i].port);
        calls.push_back(c + ")");
        return metricResult("AddProbeAddrs");
    }
    int GetZvMetricSummary(int64_t mode, std::optional<std::string> *out) override {
        calls.push_back("GetZvMetricSummary(" + std::to_string(mode) + ")");
        auto it = metric_summary.find(mode);
        // A mode without a scripted summary fails with -1.
        if (it == metric_summary.end()) {
            last_error = "metric server is not ready";
            return -1;
        }
        *out = it->second;
        return 0;
    }
    // Calls of the measurement service starting with prefix.
    std::vector<std::string> metricCalls(const std::string &prefix = "") const {
        std::vector<std::string> out;
        // Keeps the calls that contain "Metric" or "ProbeAddrs" and start with prefix (rfind at
        // 0); an empty prefix keeps them all.
        for (auto &c : calls)
            if (c.find("Metric") != std::string::npos || c.find("ProbeAddrs") != std::string::npos)
                if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    // Reports from the engine's own threads.
    void emitStatus(long code, const std::string &text) {
        // An empty text is passed as null with size 0. This requires InitMultipathService to have
        // set status_cb.
        status_cb(context, code, text.empty() ? nullptr : text.c_str(), text.size());
    }
};

// Collects system-log lines.
struct SystemLog {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> take() {
        // Flushing first lets queued log lines reach the sink before they are taken; the exchange
        // leaves the list empty.
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(lines, {});
    }
};

// Releases *ended when the calling thread ends: thread_local destructors run
// after the thread's function has returned.
struct ThreadEnd {
    std::binary_semaphore *ended = nullptr;
    ~ThreadEnd() {
        if (ended) ended->release();
    }
};
// Each thread has its own instance, and its destructor releases the semaphore only if the thread
// called signal_when_this_thread_ends.
inline thread_local ThreadEnd t_thread_end;
// Must be called on the thread to be watched, since it sets that thread's own instance.
inline void signal_when_this_thread_ends(std::binary_semaphore *ended) {
    t_thread_end.ended = ended;
}

inline ZvNwPath make_path(std::vector<ZvNwInterface> ifs,
                          ZvPathStatus st = ZvPathStatus::satisfied) {
    ZvNwPath p;
    p.status = st;
    p.availableInterfaces = std::move(ifs);
    return p;
}

class SdkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Files the SDK keeps (the registration cache) go to a data root of the test's own.
        char dir[] = "/tmp/zvsdk.XXXXXX";
        // mkdtemp replaces the XXXXXX in dir in place; the resulting path is used for both dataDir
        // and the environment.
        ASSERT_TRUE(mkdtemp(dir));
        dataDir = dir;
        // Set before any SDK seam is installed, so that every file the SDK keeps during the test
        // goes under this directory.
        setenv("ZV_DATA_DIR", dir, 1);
        store = std::make_shared<ZvMemorySettingsStore>();
        // Each test starts with an empty in-memory settings store.
        ZvSettingsStore::setStandard(store);
        ZvAccUserDefualt::resetForTesting();
        ZvLogger::resetLevelForTesting();
        ZvLogger::setDelegate(nullptr);
        // The sink may be called from other threads, so it takes syslog's lock, which is the same
        // lock take() uses.
        ZvLogger::setSystemLogSink([this](const std::string &l) {
            std::lock_guard<std::mutex> lock(syslog.mu);
            syslog.lines.push_back(l);
        });
        AccPluginManager::shared().setLogPlugin(nullptr);
        AccPluginManager::shared().setAccProxyPlugin(nullptr);
        zv_seams_reset();
        engine = std::make_shared<FakeEngine>();
        ZvEngineApi::setCurrent(engine);
        ZvAccNative::resetLogLevelForTesting();
        // Manual queues run nothing until the test runs them, so callbacks and monitor work happen
        // only at points the test chooses.
        callbacks = std::make_shared<ZvManualQueue>("callback");
        ZvCallbackManager::setCallbackQueue(callbacks);
        radio = std::make_shared<ZvFakeRadioTechnology>();
        ZvRadioTechnology::setCurrent(radio);
        paths = std::make_shared<ZvFakePathMonitor>();
        monitorQueue = std::make_shared<ZvManualQueue>("monitor");
        netQueue = std::make_shared<ZvManualQueue>("network");
        // The monitor is created with an interval of 50 ms.
        monitor =
            ZvNetworkMonitor::create(paths, monitorQueue, netQueue, std::chrono::milliseconds(50));
        ZvNetworkMonitor::setShared(monitor);
    }
    void TearDown() override {
        ZvLogger::flush();
        // Teardown clears the seams in roughly the reverse order of setup, after a final log flush
        // so that late lines still reach the sink.
        ZvCallbackManager::setCallbackQueue(nullptr);
        ZvNetworkMonitor::setShared(nullptr);
        ZvEngineApi::setCurrent(nullptr);
        ZvRadioTechnology::setCurrent(nullptr);
        AccPluginManager::shared().setLogPlugin(nullptr);
        AccPluginManager::shared().setAccProxyPlugin(nullptr);
        ZvLogger::setSystemLogSink(nullptr);
        ZvLogger::setDelegate(nullptr);
        // The store is replaced by a fresh empty one rather than left pointing at this test's
        // store.
        ZvSettingsStore::setStandard(std::make_shared<ZvMemorySettingsStore>());
        ZvLogger::resetLevelForTesting();
        zv_seams_reset();
        ZvAccUserDefualt::resetForTesting();
        std::error_code ec;
        // The error_code overload is used so that a failed removal does not throw during teardown.
        std::filesystem::remove_all(dataDir, ec);
        unsetenv("ZV_DATA_DIR");
    }
    // Wi-Fi and/or cellular with one address each, delivered at once.
    void setLinks(bool wifi, bool cell) {
        // With neither link the path is delivered unsatisfied and lists no interfaces.
        std::vector<ZvNwInterface> ifs;
        std::vector<ZvIfAddress> addrs;
        if (wifi) {
            ifs.push_back({"wlan9", ZvNwInterfaceType::wifi});
            addrs.push_back({"wlan9", AF_INET, "10.0.0.2"});
        }
        if (cell) {
            ifs.push_back({"wwan9", ZvNwInterfaceType::cellular});
            addrs.push_back({"wwan9", AF_INET, "10.1.0.2"});
        }
        paths->setAddresses(addrs);
        paths->deliver(
            make_path(ifs, ifs.empty() ? ZvPathStatus::unsatisfied : ZvPathStatus::satisfied));
        // Only the monitor queue is run here; unlike settlePath, netQueue is not advanced.
        monitorQueue->runPending();
    }
    // Delivers a path and lets the debounce pass.
    void settlePath(const ZvNwPath &p) {
        paths->deliver(p);
        monitorQueue->runPending();
        // Advances 500 ms, ten times the 50 ms given at creation.
        netQueue->advance(std::chrono::milliseconds(500));
    }

    std::string dataDir;
    std::shared_ptr<ZvMemorySettingsStore> store;
    SystemLog syslog;
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<ZvManualQueue> callbacks;
    std::shared_ptr<ZvFakeRadioTechnology> radio;
    std::shared_ptr<ZvFakePathMonitor> paths;
    std::shared_ptr<ZvManualQueue> monitorQueue, netQueue;
    std::shared_ptr<ZvNetworkMonitor> monitor;
};

}  // namespace zvacc::test
