// metric_service: the engine's one measurement service (at most one per
// process). The exports of zv_engine.h drive it from the SDK layer's thread
// under g_metric_mutex: blocking set-up (sockets, the SOCKS5 exchange) and
// notifyStatus stay on that thread, every change of the service's records
// runs on its own message loop (sync_message_notify), where the probes,
// time-outs and decisions run too. The summary the SDK reads (also from
// inside the service's callbacks) is a copy under a mutex of its own.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "speedtest/checker/rtt_checker.h"
#include "zv_engine.h"

struct message_loop;
struct ConnManager;
struct ZvMetricService;

// The probe-address texts "ip:port"; connections share a list, and the list
// they replaced goes when the last of them lets go.
typedef std::vector<std::string> ProbeAddrList;

// Makes the probe socket of a physical link: address (may be NULL), unused,
// network type, interface name. The socket or -1.
typedef int (*metric_socket_creator)(const struct sockaddr_in *addr, int unused,
                                     int32_t network_type, const char *if_name);

struct ZvMetricServiceOps {
    void (*Stop)(ZvMetricService *s);
    int (*IsRunning)(ZvMetricService *s);
    void *(*GetConnMgr)(ZvMetricService *s);
    void (*AddAccMode)(ZvMetricService *s);
    void (*UpdateAccMode)(ZvMetricService *s);  // left empty
    void (*StartAccProbe)(ZvMetricService *s);
    int (*SentMetricPhyEvent)(ZvMetricService *s, const zv_metric_phy_event *e);
    int (*SentMetricAccEvent)(ZvMetricService *s, const zv_metric_acc_event *e);
    std::shared_ptr<const ProbeAddrList> (*GetProbeAddrs)(ZvMetricService *s);
    const char *(*GetBestProbeAddr)(ZvMetricService *s);
    void (*SetBestProbeAddr)(ZvMetricService *s, const char *addr);
    int (*AddServerProbeAddrs)(ZvMetricService *s, const zv_probe_addr *addrs, int32_t count);
    void (*GetObservers)(ZvMetricService *s);
    int64_t (*GetDefaultAccMode)(ZvMetricService *s);
    int (*GetMetricSummary)(ZvMetricService *s, int64_t mode, char **out);
    void (*ClearAccModeStats)(ZvMetricService *s, int64_t mode);
    int (*DumpProbeStats)(ZvMetricService *s);
    int (*DumpCheckerStats)(ZvMetricService *s);
};

struct ZvMetricService {
    const ZvMetricServiceOps *ops;
    message_loop *loop;
    zv_metric_callbacks callbacks;
    void *context;
    int64_t acc_mode;
    void *reserved;
    metric_socket_creator socket_creator;
    void *creator_ctx;
    std::shared_ptr<const ProbeAddrList> probe_addrs;  // loop thread
    char best_probe_addr[32];
    char master_conn_name[32];
    int32_t acc_running;
    PhysicalChecker *phy_checker;
    AccChecker *acc_checkers[3];  // by mode - 1
    EnableAccCfg *enable_cfg;
    ConnManager *conn_mgr;
};

// Creates the service on loop (the caller keeps the loop); NULL on failure.
ZvMetricService *NewZvMetricService(message_loop *loop, metric_socket_creator creator,
                                    int64_t acc_mode, const zv_metric_callbacks *callbacks,
                                    void *context);
// Copies the checkers' statistics for GetZvMetricSummary; loop thread.
void metric_summary_publish(ZvMetricService *s);
// The summary JSON of mode from the last published copy; 0 or -1.
int metric_summary_json(int64_t mode, char **out);

// The address text of a valid entry ("ip:port"), or "" with a warning.
std::string probe_addr_text(const zv_probe_addr &a);

// "Bonding", "Redundant" or "FastSwitching" for acceleration modes 1 to 3;
// nullptr for any other.
const char *metric_acc_mode_name(int64_t mode);
