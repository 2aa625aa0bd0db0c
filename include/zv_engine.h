/*
 * Exported interface of the multipath engine (libZvVadAZU.so).
 *
 * Every call that reports returns 0 on success or a negated result code;
 * the code and a text are kept as the last error (GetError) and handed to
 * the status callback as a positive code. Strings returned by the engine
 * are heap copies that the caller frees with FreeString. Records are passed
 * by value.
 */
#ifndef ZV_ENGINE_H
#define ZV_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_EXPORT __attribute__((visibility("default")))

/* Result codes. A call returns them negated (-103); the status callback and
 * the SDK's onAccFail receive the same failure with the positive code (103),
 * the text from GetError. StartMultipathCore blocks until it is connected or
 * has failed: a node that does not answer fails with 107 "hand shark fail"
 * after three attempts of 10 s each (about 30 s; the status callback hears
 * each attempt's 107), one that answers the handshake but not the sign-in
 * with 105 after some 5 to 10 s more per attempt. StopMultipathCore from
 * another thread ends a start that is under way at once: the start returns
 * -101 "connect fail: stopped before connected" (the status callback hears
 * 101), and the stop returns 0. */
enum zv_result_code {
    ZV_ERR_ALREADY_STARTED = 100,
    ZV_ERR_CONNECT = 101,
    ZV_ERR_REMOTE_ADDR = 103,
    ZV_ERR_INVALID_MODE = 104,
    ZV_ERR_AUTH = 105,
    ZV_ERR_HANDSHAKE = 107,
    ZV_ERR_RECONNECT = 108,
    ZV_ERR_SOCKS5 = 109,
    ZV_ERR_NOT_STARTED = 200,
    ZV_ERR_NO_CONNECTION = 201,
    ZV_ERR_SETTING = 112, /* a host setting refused; not handed to the status callback */
};

/* The access node and the session, for StartMultipathCore. The engine only
 * reads the texts (it copies what it keeps); fields marked "not read" are
 * carried for the record's layout and ignored. */
typedef struct zv_core_profile {
    int64_t service_mode; /* not read */
    /* The node's IPv4 address: "a.b.c.d", or a list "a.b.c.d[:port],..." of
     * which only the first item counts and any ":port" in it is ignored (the
     * port is the next field). Anything but an IPv4 literal (an IPv6 address,
     * a host name), NULL or "" gives -103 "remote_addr parse error ...". */
    const char *remote_addr;
    /* The node's UDP port, required: 0 gives -103 ("... parse error a.b.c.d:0"),
     * also when remote_addr names a port. */
    int64_t port;
    /* Scheduling mode, by the values the SDK's AccMode maps to:
     *   1       bonding (no AccMode; each datagram on one path)
     *   2 or 6  redundant, AccMode::redundant (the SDK sends 6)
     *   7 or 8  fast switching, AccMode::fastSwitching (the SDK sends 8)
     * Any other value gives -104 "invalid mode: N": AccMode's raw values are
     * not modes here (3, AccMode::fastSwitching's, is refused). */
    int64_t mode;
    const char *aggregated_interface; /* not read */
    int64_t congestion_mode;          /* not read: every path uses BBR */
    int64_t encryption_mode; /* 0: packets sealed with AES-128-GCM after the handshake
                                (any value but 1 counts as 0); 1: cleartext mode, for a
                                node that requires it: the session, token included, is
                                readable and forgeable on the way; each start warns */
    const char *token;       /* the access token the node checks at sign-in */
    int64_t session_num;     /* not read */
    const char *key_id;      /* not read (the SDK's signed-key values) */
    const char *cipher_text; /* not read */
    const char *signature;   /* not read */
    uint8_t tcp_direct;      /* not read */
    uint8_t udp_direct;      /* not read */
    uint8_t dns_direct;      /* not read */
    int64_t max_reconnect_timeout; /* not read */
    int64_t udp_time_out;          /* not read */
    uint8_t mpm;                   /* not read */
    uint8_t allow_private;         /* not read */
    const char *server_name;       /* not read */
    uint8_t enable_multipath_handshake; /* not read */
} zv_core_profile;

typedef struct zv_debug_profile {
    int64_t log_level;
    int64_t latest_rtt_sample_interval;
    const char *extend_config;
} zv_debug_profile;

typedef struct zv_speed_mode_rule {
    int64_t priority;
    const char *src_ipcidr;
    const char *dst_ipcidr;
    const char *src_port_range;
    const char *dst_port_range;
    const char *proto;
    int64_t type;
    int32_t mode;
} zv_speed_mode_rule;

/* Each finished engine log line; the text is valid only during the call. */
typedef void (*zv_log_callback)(void *context, const char *line, int length);
/* Status and error reports: positive code (0 once the SOCKS5 server runs). */
typedef void (*zv_status_callback)(void *context, long code, const char *text, size_t length);
/* Statistics JSON once per interval. */
typedef void (*zv_stat_callback)(void *context, const char *json, int length);
/* Binds a socket to the interface of the given type; true on success. */
typedef bool (*zv_bind_callback)(int socket, int interface_type);

ZV_EXPORT int GetVersionInfo(void);
ZV_EXPORT char *GetError(void);
ZV_EXPORT void FreeString(char **text);

ZV_EXPORT int InitLogService(zv_log_callback callback, int level);
ZV_EXPORT int InitMultipathService(zv_status_callback callback);
ZV_EXPORT int InitStatService(zv_stat_callback callback, uint64_t interval_seconds);
ZV_EXPORT void InitNetworkService(zv_bind_callback callback, int value);
ZV_EXPORT int SetupContextAcc(void *context);
ZV_EXPORT int SetupContextRegister(void *context);

ZV_EXPORT int StartMultipathCore(zv_core_profile core, zv_debug_profile debug);
ZV_EXPORT int StopMultipathCore(void);
ZV_EXPORT int StartSocksProxy(const char *ip, int port, const char *user, const char *password);
ZV_EXPORT int StopSocksProxy(void);
ZV_EXPORT int GetConnectionID(char **out);
ZV_EXPORT int SetNetworkStatus(int interface_type, bool enable, const char *ip, const char *name);

/* Registration with the service. The cache callbacks receive the context of
 * SetupContextRegister; the text the getter returns must stay valid until
 * the registration returns. */
typedef const char *(*zv_register_cache_get)(void *context);
typedef bool (*zv_register_cache_set)(void *context, const char *text);

/* Registers (or takes the cached registration), pings the access points and
 * writes the result JSON to *out (freed with FreeString): 0, or a negative
 * code with {"Code": code}. env: -2 pre-release, -1 test, else production.
 * ZvMultiRegister tries every usable local interface instead of one unbound
 * socket. */
ZV_EXPORT int ZvRegister(const char *request, int env, zv_register_cache_get get_cache,
                         zv_register_cache_set set_cache, int timeout_seconds, char **out);
ZV_EXPORT int ZvMultiRegister(const char *request, int env, zv_register_cache_get get_cache,
                              zv_register_cache_set set_cache, int timeout_seconds, char **out);
/* The SLA configuration into *out (FreeString): 0 (also when no endpoint
 * answered; *out is then untouched), or the service's code negated. */
ZV_EXPORT int GetSlaConfig(const char *request, int env, int timeout_seconds, char **out);

/* Host settings. Each returns 0, or -ZV_ERR_SETTING with the reason as the
 * last error (GetError) and the setting left as it was; a refused setting is
 * not a state of the engine, so the status callback does not hear of it.
 *
 * Registration endpoints of one environment (env as for ZvRegister), each
 * "host" or "host:port" (port 443 when absent; a host name or IPv4 address).
 * NULL or "" puts that endpoint back to its default, a placeholder under
 * ".invalid" that registration refuses to use. */
ZV_EXPORT int ZvSetRegisterEndpoints(int env, const char *first, const char *second);
/* A PEM file of trust anchors added to the system's for the registration
 * service's certificate; NULL or "" for none. The file must hold at least
 * one certificate. */
ZV_EXPORT int ZvSetRegisterCaFile(const char *path);
/* Trust in the access node's certificate, for the next StartMultipathCore:
 * anchors_pem, PEM text of one or more certificates the node's chain must
 * verify to (an intermediate may stand as an anchor), and pins, SHA-256
 * digests (64 hex digits, separated by commas or blanks) of the
 * SubjectPublicKeyInfo of the node's certificate. The chain passes when it
 * matches a pin or verifies to an anchor; otherwise the handshake fails. Both
 * NULL or "": the node's certificate is not checked beyond its proof, and each
 * start logs a warning saying so. */
ZV_EXPORT int ZvSetNodeTrust(const char *anchors_pem, const char *pins);
/* The kind of a local interface, which the system cannot always tell (an
 * ethernet or veth link is neither Wi-Fi nor cellular to the kernel). Only
 * Wi-Fi and cellular links carry paths and are measured; without a kind the
 * kernel's answer stands (a wireless device is Wi-Fi, a wwan device
 * cellular). ZV_LINK_OTHER keeps a link out even when the kernel gives it a
 * kind; ZV_LINK_UNSET forgets what the host said; a NULL name with
 * ZV_LINK_UNSET forgets every name. A kind named while the SDK runs is a
 * change of the network path to it; name them before a start or a
 * measurement to have them from the first look. */
enum zv_link_kind {
    ZV_LINK_UNSET = -1,
    ZV_LINK_OTHER = 0,
    ZV_LINK_WIFI = 1,
    ZV_LINK_CELLULAR = 2,
};
ZV_EXPORT int ZvSetInterfaceKind(const char *ifname, int kind);

/* A probe address of the measurement service. */
typedef struct zv_probe_addr {
    const char *ip; /* dotted IPv4 */
    int32_t port;
} zv_probe_addr;

/* Measurement service: UDP echo probes over each link and the acceleration
 * path, RTT windows and advice. Results arrive on the service's own thread
 * (notifyStatus on the caller's); texts are valid during the call only.
 * The calls return 0 or -1 (last error code -1). */
typedef struct zv_acc_event {
    int64_t acc_mode;
    bool mandatory;
    int64_t code;
    const char *reason;
} zv_acc_event;

typedef struct zv_metric_output {
    int64_t acc_mode;
    const char *conn_name;
    int64_t if_type;
    uint64_t timestamp; /* ms since 1970 */
    const char *local_addr;
    const char *public_addr;
    const char *remote_addr;
    uint64_t rtt; /* ms */
} zv_metric_output;

typedef struct zv_best_probe_addr_event {
    const char *probe_addr;
    const char *conn_name;
} zv_best_probe_addr_event;

typedef struct zv_metric_acc_event {
    int64_t mode;
    bool status;
    int64_t network_type;
    bool use_proxy;
    const char *proxy; /* "ip:port" of the local SOCKS5 proxy */
    const char *user;
    const char *password;
} zv_metric_acc_event;

typedef struct zv_metric_phy_event {
    bool is_master;
    const char *if_name;
    bool status;
    const char *ip;
    int64_t network_type;
} zv_metric_phy_event;

typedef struct zv_metric_callbacks {
    void (*notifyBestProbeAddr)(void *context, const char *probe_addr, const char *conn_name);
    void (*notifyDisableAcc)(void *context, zv_acc_event event);
    void (*notifyEnableAcc)(void *context, zv_acc_event event);
    void (*notifyMetricOutput)(void *context, zv_metric_output output);
    void (*notifyStatus)(void *context, int64_t code, const char *text);
} zv_metric_callbacks;

ZV_EXPORT int StartZvMetricService(void *context, int64_t acc_mode, const char *data_key,
                                   zv_metric_callbacks callbacks);
ZV_EXPORT int StopZvMetricService(void);
ZV_EXPORT int SetMetricConfig(int64_t mode, const char *json, bool is_enhanced);
ZV_EXPORT int SendZvMetricAccEvent(zv_metric_acc_event event);
ZV_EXPORT int SendZvMetricPhyEvent(zv_metric_phy_event event);
/* Hands probe addresses to the measurement service (kept until one runs):
 * -1 when no entry is a valid IPv4 address and port. */
ZV_EXPORT int AddProbeAddrs(zv_probe_addr *addrs, int32_t count);
/* A mode's statistics as JSON into *out (FreeString); -1 without a service. */
ZV_EXPORT int GetZvMetricSummary(int64_t mode, char **out);

/* Accepted for compatibility; they return 0 and do nothing. */
ZV_EXPORT int AddRule(zv_speed_mode_rule rule);
ZV_EXPORT int StartTunDev(void *a, void *b, void *c);
ZV_EXPORT int StopTunDev(void);
ZV_EXPORT int UpdateTCPDirect(bool enable);
ZV_EXPORT int UpdateUDPDirect(bool enable);
ZV_EXPORT int SendMessage(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif /* ZV_ENGINE_H */
