/*
 * Runs the engine's single measurement service behind the C exports. Each export takes
 * g_metric_mutex and does blocking set-up such as socket creation and the SOCKS5 exchange on the
 * calling thread. It then pushes every change to the service's records onto the service's message
 * loop through on_loop, which waits until the step has run. Physical-link and acceleration events
 * create checkers and UDP connections keyed by a name, and they report failures through
 * notifyStatus rather than return codes. The loop publishes checker statistics into a
 * mutex-guarded copy that GetZvMetricSummary turns into JSON.
 */
#include "speedtest/metric_service.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "mpq/support/mpq_logger.h"
#include "speedtest/metric_socks5.h"
#include "speedtest/probe_cache.h"
#include "speedtest/udp_conn.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"

#define SVC_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

// ---- running on the loop ----------------------------------------------------

static void *run_function(void *arg) {
    (*static_cast<std::function<void()> *>(arg))();
    return nullptr;
}

// Runs f on the service's loop and waits for it (in place on the loop).
static void on_loop(ZvMetricService *s, std::function<void()> f) {
    // Because sync_message_notify returns only after f has run, f and everything its lambda
    // captures by reference stay valid; every by-reference capture in this file relies on that.
    sync_message_notify(s->loop, run_function, &f);
}

// ---- summary copy -------------------------------------------------------------

namespace {
// What GetZvMetricSummary reads: a copy the loop refreshes, so a reader
// never waits for the loop or g_metric_mutex, and a stop cannot free it
// under the reader. Never destroyed: the loop may still publish into it while
// the process exits.
std::mutex g_summary_mutex;
// While false, metric_summary_json returns -1 for every mode.
bool g_summary_running = false;
std::vector<MetricStats> *const g_summary_lists = new std::vector<MetricStats>[4];  // physical links, then modes 1..3
bool g_summary_has[4] = {false, false, false, false};
}  // namespace

void metric_summary_publish(ZvMetricService *s) {
    std::vector<MetricStats> lists[4];
    // Slot 0 counts as present whenever a physical checker exists; slots 1 to 3 count only once an
    // acceleration event has created their mode's AccChecker.
    bool has[4] = {s->phy_checker != nullptr, false, false, false};
    if (s->phy_checker) lists[0] = PhysicalCheckerSummary(s->phy_checker);
    for (int m = 1; m <= 3; m++) {
        if (!s->acc_checkers[m - 1]) continue;
        has[m] = true;
        lists[m] = AccCheckerSummary(s->acc_checkers[m - 1]);
    }
    // The lists are built before the lock is taken and only swapped under it; the lock_guard is
    // destroyed before lists, so the replaced vectors are freed after the mutex is released.
    std::lock_guard<std::mutex> lock(g_summary_mutex);
    for (int i = 0; i < 4; i++) {
        g_summary_lists[i].swap(lists[i]);
        g_summary_has[i] = has[i];
    }
}

// Empties every slot on both start and stop, so a restarted service never shows figures from the
// previous one.
static void summary_set_running(bool running) {
    std::lock_guard<std::mutex> lock(g_summary_mutex);
    g_summary_running = running;
    for (int i = 0; i < 4; i++) {
        g_summary_lists[i].clear();
        g_summary_has[i] = false;
    }
}

int metric_summary_json(int64_t mode, char **out) {
    if (!out) {
        SVC_LOG(MPQ_LOG_ERROR, "para json_result is NULL");
        return -1;
    }
    std::vector<MetricStats> list;
    {
        std::lock_guard<std::mutex> lock(g_summary_mutex);
        // Modes 1 to 3 pick their own slot; every other value, including 100 and 0, reads the
        // physical links. Example: mode 100 → slot 0, mode 2 → slot 2.
        const int slot = mode >= 1 && mode <= 3 ? (int)mode : 0;
        if (!g_summary_running || !g_summary_has[slot]) return -1;
        // Copied so the JSON is built after the lock is released.
        list = g_summary_lists[slot];
    }
    // -1 also when the checker exists but has no entries; *out is written only on success.
    if (list.empty()) return -1;
    cJSON *root = cJSON_CreateObject();
    for (const MetricStats &m : list) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "Tx", m.samples);
        cJSON_AddNumberToObject(o, "Rx", m.answered);
        cJSON_AddNumberToObject(o, "LossRate", m.loss_rate);
        cJSON_AddNumberToObject(o, "MinRTT", (double)m.min_rtt);
        cJSON_AddNumberToObject(o, "MaxRTT", (double)m.max_rtt);
        cJSON_AddNumberToObject(o, "AvgRTT", (double)m.avg_rtt);
        cJSON_AddNumberToObject(o, "SRTT", (double)m.srtt);
        cJSON_AddNumberToObject(o, "MdevRTT", (double)m.mdev);
        cJSON_AddNumberToObject(o, "MedianRTT", (double)m.median_rtt);
        cJSON_AddItemToObject(root, m.name, o);
    }
    // The caller receives the buffer from cJSON_Print and owns it.
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return -1;
    SVC_LOG(MPQ_LOG_DEBUG, "JSON string: %s", text);
    *out = text;
    return 0;
}

// ---- probe addresses ---------------------------------------------------------

std::string probe_addr_text(const zv_probe_addr &a) {
    // A missing or empty ip is skipped without a warning; only dotted IPv4 text passes the next
    // check.
    if (!a.ip || !a.ip[0]) return "";
    in_addr v4;
    if (inet_pton(AF_INET, a.ip, &v4) != 1) {
        SVC_LOG(MPQ_LOG_WARN, "[Metric] AddProbeAddr %s ip invalid", a.ip);
        return "";
    }
    if (a.port < 1 || a.port > 65535) {
        SVC_LOG(MPQ_LOG_WARN, "[Metric] AddProbeAddr %s port invalid", a.ip);
        return "";
    }
    char text[32];
    snprintf(text, sizeof text, "%s:%d", a.ip, (int)a.port);
    return text;
}

static std::shared_ptr<const ProbeAddrList> valid_list(const zv_probe_addr *addrs, int32_t count) {
    auto list = std::make_shared<ProbeAddrList>();
    // Invalid entries are dropped one by one; NULL addrs or count ≤ 0 leaves the list empty.
    // Example: three entries, one with port 0, give a list of two.
    for (int32_t i = 0; addrs && i < count; i++) {
        std::string t = probe_addr_text(addrs[i]);
        if (!t.empty()) list->push_back(std::move(t));
    }
    if (list->empty()) {
        SVC_LOG(MPQ_LOG_WARN, "[Metric] AddProbeAddr failed, all addrs are invaild");
        return nullptr;
    }
    return list;
}

static int AddServerProbeAddrs(ZvMetricService *s, const zv_probe_addr *addrs, int32_t count) {
    // Validation and formatting run on the caller's thread; only the replacement of the shared
    // list and its hand-over to the connection manager run on the loop, the one thread that
    // touches probe_addrs.
    std::shared_ptr<const ProbeAddrList> list = valid_list(addrs, count);
    if (!list) return -1;
    on_loop(s, [s, &list] {
        s->probe_addrs = list;
        AddProbeAddrsToConnMgr(s->conn_mgr, list);
    });
    return 0;
}

// ---- the service --------------------------------------------------------------

const char *metric_acc_mode_name(int64_t mode) {
    switch (mode) {
        case 1:
            return "Bonding";
        case 2:
            return "Redundant";
        case 3:
            return "FastSwitching";
        default:
            return nullptr;
    }
}

static void notify_status(ZvMetricService *s, const char *text) {
    // Status code -3 for every message; nothing is sent when the SDK gave no notifyStatus.
    if (s->callbacks.notifyStatus) s->callbacks.notifyStatus(s->context, -3, text);
}

// Mode order used both for resetting acceleration windows and for stopping the acceleration
// checkers.
static const int64_t kResetOrder[3] = {2, 1, 3};

static int SentMetricPhyEvent(ZvMetricService *s, const zv_metric_phy_event *e) {
    const char *ip = e->ip ? e->ip : "";
    const char *if_name = e->if_name ? e->if_name : "";
    SVC_LOG(MPQ_LOG_INFO,
            "[Metric]Received phy event: ismaster %ld, status: %d, ifname: %s, network_type:%ld, "
            "ip: %s",
            (long)e->is_master, e->status, if_name, (long)e->network_type, ip);
    char name[32];
    // The connection name is the network type in decimal, cut to 7 characters: network_type 12 →
    // "12", 123456789 → "1234567".
    snprintf(name, sizeof name, "%.7s", std::to_string(e->network_type).c_str());
    // A down event forgets the master name if the link was the master and stops the connection of
    // that name.
    if (!e->status) {
        on_loop(s, [s, e, &name] {
            if (e->is_master) s->master_conn_name[0] = 0;
            stopUdpConn(ConnMgrRemove(s->conn_mgr, name));
        });
        return 0;
    }
    bool exists = false;
    on_loop(s, [s, e, &name, &exists] {
        // A master that comes up restarts the physical observer and the window of every existing
        // acceleration checker, in kResetOrder.
        if (e->is_master) {
            ResetPhysicalObserver(&s->phy_checker->observer);
            for (int64_t m : kResetOrder)
                if (AccChecker *c = s->acc_checkers[m - 1]) ResetAccCheckWindow(c);
        }
        exists = ConnMgrGet(s->conn_mgr, name) != nullptr;
    });
    // An existing connection of that name is kept as is, and no second socket is created.
    if (exists) return 0;
    if (!s->socket_creator) {
        SVC_LOG(MPQ_LOG_ERROR, "Listen UDP socket failed");
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The ip is passed only when it parses as IPv4; otherwise the creator gets NULL for the
    // address.
    const bool have_ip = ip[0] && inet_pton(AF_INET, ip, &addr.sin_addr) == 1;
    // The socket is made on the caller's thread; the second argument is the unused one of
    // metric_socket_creator.
    const int fd =
        s->socket_creator(have_ip ? &addr : nullptr, 1, (int32_t)e->network_type, if_name);
    if (fd < 0) {
        SVC_LOG(MPQ_LOG_ERROR, "Create UDP socket failed");
        notify_status(s, "Create UDP socket failed");
        return 0;
    }
    SVC_LOG(MPQ_LOG_INFO, "Create Phy UDP socket successful.");
    int r = -1;
    // The master name is recorded in the same loop step that registers the connection; mode 100
    // marks it as a physical link.
    on_loop(s, [s, e, fd, &name, &r] {
        if (e->is_master) snprintf(s->master_conn_name, sizeof s->master_conn_name, "%s", name);
        r = NewUdpConn(s, fd, name, (int32_t)e->network_type, METRIC_MODE_DIRECT);
    });
    // Failures reach the SDK only through notifyStatus; every path returns 0.
    if (r < 0) notify_status(s, "");
    return 0;
}

static void ClearAccModeStats(ZvMetricService *s, int64_t mode) {
    // Modes outside 1 to 3 have no checker slot and are ignored.
    if (mode < 1 || mode > 3) return;
    on_loop(s, [s, mode] {
        if (AccChecker *c = s->acc_checkers[mode - 1]) ClearAccStats(c);
        // Republished right away so GetZvMetricSummary shows the cleared statistics at once.
        metric_summary_publish(s);
    });
}

static int SentMetricAccEvent(ZvMetricService *s, const zv_metric_acc_event *e) {
    SVC_LOG(MPQ_LOG_INFO, "[Metric]Received acc event: mode %ld, status: %d, network_type:%ld",
            (long)e->mode, e->status, (long)e->network_type);
    const char *name = metric_acc_mode_name(e->mode);
    // Modes without a name (anything but 1, 2, 3) are logged and ignored with 0.
    if (!name) return 0;
    const int64_t mode = e->mode;
    // A down event keeps the AccChecker; it only drops the mode's connection and clears
    // acc_running.
    if (!e->status) {
        on_loop(s, [s, name] {
            ResetPhysicalObserver(&s->phy_checker->observer);
            s->acc_running = 0;
            stopUdpConn(ConnMgrRemove(s->conn_mgr, name));
        });
        return 0;
    }
    bool exists = false;
    on_loop(s, [s, mode, name, &exists] {
        ResetPhysicalObserver(&s->phy_checker->observer);
        // A mode's checker is created on its first up event and reused, with a fresh window, on
        // later ones.
        AccChecker *&c = s->acc_checkers[mode - 1];
        if (!c)
            c = NewAccChecker((uint32_t)mode);
        else
            ResetAccCheckWindow(c);
        exists = ConnMgrGet(s->conn_mgr, name) != nullptr;
    });
    // The mode's statistics are cleared on every up event, even when its connection already
    // exists.
    s->ops->ClearAccModeStats(s, mode);
    if (!exists) {
        int r = -1;
        if (!e->use_proxy) {
            // The direct socket is made on the caller's thread; a failure is notified and returns
            // before acc_running is set.
            const int fd = CreateAccNormalConn(s, mode);
            if (fd < 0) {
                notify_status(s, "");
                SVC_LOG(MPQ_LOG_ERROR, "Create acc conn failed");
                return 0;
            }
            on_loop(s,
                    [&] { r = NewUdpConn(s, fd, name, (int32_t)e->network_type, (int32_t)mode); });
            if (r < 0) {
                notify_status(s, "");
                return 0;
            }
        } else {
            const char *proxy = e->proxy ? e->proxy : "";
            const char *colon = strchr(proxy, ':');
            char ip[16] = "", port[8] = "";
            if (colon) {
                snprintf(ip, sizeof ip, "%.*s", (int)(colon - proxy), proxy);
                snprintf(port, sizeof port, "%s", colon + 1);
            }
            uint16_t relay_port = 0;
            int udp_fd = -1, ctrl_fd = -1;
            // Each step of the SOCKS5 exchange blocks this thread for at most its time-out; a
            // failure here is only logged, with no notifyStatus.
            if (!colon || CreateAccProxyConn(ip, atoi(port), e->user, e->password, &relay_port,
                                             &udp_fd, &ctrl_fd) != 0) {
                SVC_LOG(MPQ_LOG_ERROR, "Create acc proxy failed");
                return 0;
            }
            in_addr relay{};
            // CreateAccProxyConn already accepted ip with inet_pton, so this parse succeeds; the
            // relay is the proxy's own address with the port from its reply, both in network byte
            // order.
            inet_pton(AF_INET, ip, &relay);
            on_loop(s, [&] {
                r = NewUdpProxyConn(s, udp_fd, ctrl_fd, name, (int32_t)e->network_type,
                                    (int32_t)mode, relay.s_addr, relay_port);
            });
            if (r < 0) notify_status(s, "");
        }
    }
    // Reached when the connection already existed or was just made, and also after a failed
    // NewUdpProxyConn, which was notified above.
    on_loop(s, [s] { s->acc_running = 1; });
    return 0;
}

static void StopMetricServer(ZvMetricService *s) {
    // Teardown runs as separate loop steps: the connections first, then the physical checker, the
    // acceleration checkers in kResetOrder and the probe list. s is deleted only after the last
    // step returns, and the loop itself is left to the caller.
    on_loop(s, [s] {
        ConnMgrClear(s->conn_mgr);
        ClearConnManager(s->conn_mgr);
        s->conn_mgr = nullptr;
    });
    on_loop(s, [s] {
        StopPhysicalChecker(s->phy_checker);
        s->phy_checker = nullptr;
    });
    for (int64_t m : kResetOrder) {
        on_loop(s, [s, m] {
            StopAccChecker(s->acc_checkers[m - 1]);
            s->acc_checkers[m - 1] = nullptr;
        });
    }
    on_loop(s, [s] { s->probe_addrs.reset(); });
    delete s;
}

static int op_zero(ZvMetricService *) { return 0; }
static void *op_null(ZvMetricService *) { return nullptr; }
static void op_nothing(ZvMetricService *) {}
static std::shared_ptr<const ProbeAddrList> GetProbeAddrs(ZvMetricService *s) {
    return s->probe_addrs;
}
static const char *GetBestProbeAddr(ZvMetricService *) { return nullptr; }
static void SetBestProbeAddr(ZvMetricService *, const char *) {}
static int64_t GetDefaultAccMode(ZvMetricService *) { return 0; }
static int GetMetricSummary(ZvMetricService *, int64_t mode, char **out) {
    return metric_summary_json(mode, out);
}

// The entries are positional and must follow the field order of ZvMetricServiceOps; UpdateAccMode
// is the NULL entry.
static const ZvMetricServiceOps kServiceOps = {
    StopMetricServer,
    op_zero,
    op_null,
    op_nothing,
    nullptr,
    op_nothing,
    SentMetricPhyEvent,
    SentMetricAccEvent,
    GetProbeAddrs,
    GetBestProbeAddr,
    SetBestProbeAddr,
    AddServerProbeAddrs,
    op_nothing,
    GetDefaultAccMode,
    GetMetricSummary,
    ClearAccModeStats,
    op_zero,
    op_zero,
};

ZvMetricService *NewZvMetricService(message_loop *loop, metric_socket_creator creator,
                                    int64_t acc_mode, const zv_metric_callbacks *callbacks,
                                    void *context) {
    ZvMetricService *s = new (std::nothrow) ZvMetricService();
    if (!s) return nullptr;
    s->ops = &kServiceOps;
    s->loop = loop;
    // callbacks must not be NULL; the struct is copied into the service.
    s->callbacks = *callbacks;
    s->context = context;
    s->socket_creator = creator;
    s->acc_mode = acc_mode;
    // Puts the default records in place unless a metric JSON was already applied.
    InitConfig();
    s->phy_checker = NewPhysicalChecker();
    if (!s->phy_checker) {
        delete s;
        return nullptr;
    }
    s->conn_mgr = NewConnManager();
    if (!s->conn_mgr) {
        // On failure everything made so far is freed; the loop stays with the caller.
        StopPhysicalChecker(s->phy_checker);
        delete s;
        return nullptr;
    }
    // Points into the process-lifetime record, so later SetMetricConfig calls are seen through it;
    // modes other than 1 to 3 get the physical links' part.
    s->enable_cfg = GetEnableAccConfig(acc_mode);
    return s;
}

// ---- exports ---------------------------------------------------------------------

static ZvMetricService *service() {
    return static_cast<ZvMetricService *>(g_profile.metric_service);
}

static int fail(const char *text) {
    // Records the text as the last error and gives the export its -1.
    zv_report_error(-1, "%s", text);
    return -1;
}

extern "C" {

int StartZvMetricService(void *context, int64_t acc_mode, const char *, zv_metric_callbacks cbs) {
    std::lock_guard<std::mutex> lock(g_metric_mutex);
    // A second Start returns 0 and keeps the first service's callbacks, context and mode.
    if (service()) return 0;
    g_profile.metric_callbacks = cbs;
    g_profile.metric_context = context;
    // Each service gets a fresh loop, which is destroyed here on failure and by Stop otherwise.
    message_loop *loop = init_message_loop();
    ZvMetricService *s =
        loop ? NewZvMetricService(loop, listen_udp_for_metric, acc_mode, &cbs, context) : nullptr;
    if (!s) {
        if (loop) destroy_message_loop(loop);
        return fail("Init metric server failed");
    }
    g_profile.metric_service = s;
    // Enabled before the first publish so the physical slot is readable at once.
    summary_set_running(true);
    on_loop(s, [s] { metric_summary_publish(s); });
    // Addresses given to AddProbeAddrs before Start are applied now; their strings live in cache
    // until the call returns, and the result is ignored.
    const auto cache = GetCacheProbeAddrs();
    if (!cache.empty()) {
        std::vector<zv_probe_addr> addrs;
        for (const auto &[ip, port] : cache) addrs.push_back({ip.c_str(), port});
        s->ops->AddServerProbeAddrs(s, addrs.data(), (int32_t)addrs.size());
    }
    zv_clear_error();
    return 0;
}

int StopZvMetricService(void) {
    std::lock_guard<std::mutex> lock(g_metric_mutex);
    if (ZvMetricService *s = service()) {
        // Readers are cut off before teardown. The loop pointer is saved because Stop deletes s,
        // and the loop is destroyed only after Stop's last step.
        summary_set_running(false);
        message_loop *loop = s->loop;
        s->ops->Stop(s);
        g_profile.metric_service = nullptr;
        destroy_message_loop(loop);
    }
    zv_clear_error();
    return 0;
}

int SetMetricConfig(int64_t mode, const char *json, bool is_enhanced) {
    std::lock_guard<std::mutex> lock(g_metric_mutex);
    int r;
    // With a service running, the records change on its loop, which reads them without a lock;
    // otherwise they change on this thread. r is always set, because on_loop waits.
    if (ZvMetricService *s = service())
        on_loop(s, [&] { r = SetMetricCfg(mode, json, is_enhanced); });
    else
        r = SetMetricCfg(mode, json, is_enhanced);
    return r == 0 ? 0 : fail("set metric config failed");
}

int SendZvMetricAccEvent(zv_metric_acc_event event) {
    std::lock_guard<std::mutex> lock(g_metric_mutex);
    ZvMetricService *s = service();
    if (!s) return fail("metric server is not ready");
    // event lives on this stack for the whole synchronous call, so passing its address is enough.
    return s->ops->SentMetricAccEvent(s, &event);
}

int SendZvMetricPhyEvent(zv_metric_phy_event event) {
    std::lock_guard<std::mutex> lock(g_metric_mutex);
    ZvMetricService *s = service();
    if (!s) return fail("metric server is not ready");
    return s->ops->SentMetricPhyEvent(s, &event);
}

int AddProbeAddrs(zv_probe_addr *addrs, int32_t count) {
    std::lock_guard<std::mutex> lock(g_metric_mutex);
    int r;
    if (ZvMetricService *s = service())
        r = s->ops->AddServerProbeAddrs(s, addrs, count);
    else
        r = valid_list(addrs, count) ? AddCacheProbeAddrs(addrs, count) : -1;
    return r == 0 ? 0 : fail("[Metric] AddProbeAddr failed, all addrs are invaild");
}

// Takes only the summary's own mutex, not g_metric_mutex, so it can run from inside the service's
// callbacks.
int GetZvMetricSummary(int64_t mode, char **out) { return metric_summary_json(mode, out); }

}  // extern "C"
