// udp_conn: probe connections. One UDP socket per measured physical link or
// acceleration mode sends echo requests to the probe addresses and reads the
// replies; every reply or time-out becomes one sample for UpdateRtt. The
// connection manager keeps the connections by name. Created, changed and
// stopped on the service loop's thread only; the sockets are made before on
// the caller's thread. A connection asked to stop from inside one of its own
// callbacks is freed once that callback returned.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "speedtest/metric_config.h"
#include "speedtest/metric_service.h"

struct event;
struct hashmap;

struct PendingReq {
    uint64_t id;
    uint64_t send_time;  // monotonic ms
};

// What one connection knows of one probe address; owns its text.
struct AddrEntry {
    std::string addr;
    uint64_t next_id = 0;
    std::deque<PendingReq> pending;  // oldest first
    uint64_t rtt_sum = 0;
    uint64_t samples = 0;
};

struct UdpConn;

struct MsgHandler {
    hashmap *entries;  // {key text, AddrEntry *} by address text
    MsgCheckCfg *check;
    UdpConn *conn;
};

struct UdpConn {
    char name[32];
    int32_t if_type;
    int32_t mode;
    int fd;
    int ctrl_fd;
    bool is_proxy;
    uint32_t relay_addr;  // network order
    uint16_t relay_port;  // network order
    char local_addr[32];
    bool adopted;          // sends to the service's best address only
    uint64_t select_time;  // monotonic ms of the adoption
    std::shared_ptr<const ProbeAddrList> probe_addrs;
    MsgProbeCfg *probe_cfg;
    event *send_timer;
    event *read_ev;
    event *select_timer;
    MsgHandler handler;
    ZvMetricService *service;
    int in_call;          // callbacks of this connection running
    bool stop_requested;  // stopped from inside one of them
};

// Loop thread. The socket(s) belong to the connection from here on, also on
// failure. start false leaves the events out (tests drive the connection).
int NewUdpConn(ZvMetricService *s, int fd, const char *name, int32_t if_type, int32_t mode,
               bool start = true);
int NewUdpProxyConn(ZvMetricService *s, int fd, int ctrl_fd, const char *name, int32_t if_type,
                    int32_t mode, uint32_t relay_addr, uint16_t relay_port, bool start = true);
// Caller's thread: the socket of a direct acceleration connection, bound to
// the mode's fixed port (1011 bonding, 1013 redundant, 1012 fast switching),
// else to any port. -1 on failure.
int CreateAccNormalConn(ZvMetricService *s, int64_t mode);
void stopUdpConn(UdpConn *c);

// The connection's work, also driven directly by tests.
void udp_conn_send_tick(UdpConn *c);
void udp_conn_receive(UdpConn *c);
void udp_conn_select(UdpConn *c);
const AddrEntry *udp_conn_entry(const UdpConn *c, const char *addr);

ConnManager *NewConnManager();
void ClearConnManager(ConnManager *m);  // frees the map; connections must be gone
int ConnMgrAdd(ConnManager *m, UdpConn *c);
UdpConn *ConnMgrGet(ConnManager *m, const char *name);
UdpConn *ConnMgrRemove(ConnManager *m, const char *name);
void ConnMgrClear(ConnManager *m);  // removes and stops every connection
void AddProbeAddrsToConnMgr(ConnManager *m, const std::shared_ptr<const ProbeAddrList> &list);
