/*
 * Runs the client engine, which holds at most one connection. Each place the connection can sit is
 * a reference marked by a flag in cn_flags: the hash (engine->hashed), the tickable and outgoing
 * min-heaps, the advisory tick queue, and the per-pass closing and ticked lists. The connection is
 * destroyed when its last flag clears. mpq_engine_packet_in hands datagrams to the connection, and
 * mpq_engine_process_conns ticks due connections and then sends their packets in batches through
 * packets_out. mpq_engine_earliest_adv_tick tells the caller when to come back. A short send
 * pauses sending until mpq_engine_send_unsent_packets or the one-second failsafe resumes it.
 */
#include "mpq/engine/mpq_engine.h"

#include <arpa/inet.h>
#include <regex.h>

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "conn/path_manager.h"
#include "mpq/conn/mpq_full_conn.h"
#include "mpq/crypto/mpq_crand.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/crypto/mpq_shared_hash.h"
#include "mpq/crypto/mpq_tokgen.h"
#include "mpq/engine/mpq_attq.h"
#include "mpq/engine/mpq_busy.h"
#include "mpq/engine/mpq_eng_hist.h"
#include "mpq/engine/mpq_min_heap.h"
#include "mpq/stream/mpq_stream_if.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/support/mpq_qlog.h"
#include "mpq/support/mpq_time.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/wire/mpq_version.h"

#define LOG(level, ...) MPQ_LOG1(MPQLM_ENGINE, level, __VA_ARGS__)
#define LOGC(level, conn, ...) MPQ_LOG2(MPQLM_ENGINE, level, mpq_conn_id(conn), __VA_ARGS__)

// send_packets_out passes packets with this bit to the batch without calling gquic_encrypt_packet.
#define PO_NOENCRYPT (1u << 11)  // sent as built, without packet protection
// One second in microseconds: after a short send, process_connections re-enables sending once this
// much time has passed.
#define RESUME_SENDING_AFTER UINT64_C(1000000)

struct mpq_engine {
    struct mpq_engine_public pub;  // first: connections cast back to the engine
    unsigned flags;
    const struct mpq_stream_if *stream_if;
    void *stream_if_ctx;
    mpq_packets_out_f packets_out;
    void *packets_out_ctx;
    mpq_peer_check_f peer_check;
    void *peer_check_ctx;
    // NULL when the caller supplied its own shared hash.
    struct mpq_stock_shared_hash *stock_shash;  // the default shared hash
    FILE *stats_fh;

    // The client holds at most one connection, hashed by address under key 0.
    struct mpq_conn *hashed;
    // All zero until connect. peer_allowed treats a zero family as having no address to check
    // against.
    struct sockaddr_storage connect_peer;  // the node address given at connect

    // A single calloc block of 2 * heap_cap entries. The tickable heap uses the first heap_cap and
    // the outgoing heap the rest, and both are regrown together.
    struct mpq_mh_elem *heap_elems;  // first half tickable, second outgoing
    unsigned heap_cap;
    struct mpq_min_heap conns_tickable, conns_out;
    struct mpq_attq *attq;
    struct eng_hist history;

    unsigned batch_size, min_batch_size, max_batch_size;
    uint64_t last_sent;
    unsigned n_sent;
    // Compiled and freed only when ENG_LOSE_PACKETS is set.
    regex_t lose_packets_re;
    unsigned n_conns;
    // deadline is the current pass's end under cfg_proc_time_limit. resume_sending_at is when a
    // paused engine starts sending again on its own.
    uint64_t deadline, resume_sending_at;
    struct mpq_crand crand;
    // Stats of destroyed connections, summed as uint64_t fields and printed on destruction when
    // stats_fh is set.
    struct {
        unsigned n;
        struct conn_stats s;
    } conns_stats;
    struct {
        unsigned n_batches, min, max;
        // avg is a moving average that moves 0.4 of the way to each new batch size.
        double avg;
    } batch_stats;

    // Per pass.
    std::vector<struct mpq_conn *> closing, ticked;
    // Outgoing-connection iterator of one send run.
    std::vector<struct mpq_conn *> coi_conns;
    // coi_next is the round-robin cursor into coi_conns. coi_last_sent is the last popped
    // cn_last_sent, which checks that pops come in time order.
    size_t coi_next;
    uint64_t coi_last_sent;

    // Batch arrays: no allocation while sending.
    struct mpq_conn *out_conns[MPQ_MAX_BATCH];
    struct mpq_out_spec out_specs[MPQ_MAX_BATCH];
    struct mpq_packet_out *out_packets[MPQ_MAX_BATCH];
    struct iovec out_iov[MPQ_MAX_BATCH];

    // Last line of earliest_adv_tick.
    struct mpq_conn *last_tick_conn;
    unsigned last_tick_why;
    int last_tick_diff;

    struct mpq_busy busy;
    // Turned into an immediate busy report at the start of the next pass.
    struct mpq_conn *last_conn_in;  // received packets since the last pass
    uint64_t last_mem_log;          // when the memory line was last written
};

// Valid because pub is the first member, and connections only ever hold &engine->pub.
static struct mpq_engine *engine_of(struct mpq_engine_public *enpub) {
    return reinterpret_cast<struct mpq_engine *>(enpub);
}

/* ---- reference flags ---- */

static const char *ref_flags_str(uint32_t flags, char *buf) {
    // Writes at most six letters and a NUL, so buf needs 7 bytes; callers pass 8.
    char *p = buf;
    if (flags & LSCONN_CLOSING) *p++ = 'C';
    if (flags & LSCONN_HASHED) *p++ = 'H';
    if (flags & LSCONN_HAS_OUTGOING) *p++ = 'O';
    if (flags & LSCONN_TICKABLE) *p++ = 'T';
    if (flags & LSCONN_ATTQ) *p++ = 'A';
    if (flags & LSCONN_TICKED) *p++ = 'K';
    *p = 0;
    return buf;
}

// Each flag in CONN_REF_FLAGS is one reference and may be set only once.
static void engine_incref_conn(struct mpq_conn *conn, uint32_t flag) {
    assert(flag & CONN_REF_FLAGS);
    assert(!(conn->cn_flags & flag));
    char before[8], after[8];
    const uint32_t old = conn->cn_flags;
    conn->cn_flags |= flag;
    LOGC(MPQ_LOG_DEBUG, conn, "incref %sconn, '%s' -> '%s'",
         (conn->cn_flags & LSCONN_MINI) ? "mini-" : "", ref_flags_str(old & CONN_REF_FLAGS, before),
         ref_flags_str(conn->cn_flags & CONN_REF_FLAGS, after));
}

// The pools' demand: at most every 10 s, and when the last connection goes.
static void log_mem_stats(struct mpq_engine *engine, uint64_t now) {
    if (!MPQ_LOG_ENABLED(MPQLM_ENGINE, MPQ_LOG_DEBUG)) return;
    // Logs when there are no connections left, on first use, or when 10,000,000 µs (10 s) have
    // passed since the last line.
    if (engine->n_conns && engine->last_mem_log && engine->last_mem_log + 10000000 > now) return;
    engine->last_mem_log = now;
    char line[4096];
    const struct mpq_mm *mm = &engine->pub.enp_mm;
    size_t n = (size_t)snprintf(line, sizeof(line),
                                "%p, conns: %u, mini_conns: %u. mm_stat, used: %zu, "
                                "pool(calls-objs_all-objs_out-max-avg-var), pib",
                                (void *)engine, engine->n_conns, 0u, mpq_mm_mem_used(mm));
    // snprintf returns the length it wanted, so after truncation n can pass the buffer end. The n
    // < sizeof(line) tests stop further writes from then on.
    auto add = [&](const struct pool_stats *ps, unsigned count) {
        for (unsigned i = 0; i < count && n < sizeof(line); ++i)
            n += (size_t)snprintf(line + n, sizeof(line) - n, ": [%u]%u-%u-%u-%u-%u-%u", i,
                                  ps[i].ps_calls, ps[i].ps_objs_all, ps[i].ps_objs_out,
                                  ps[i].ps_max, ps[i].ps_max_avg, ps[i].ps_max_var);
    };
    add(mm->packet_in_bstats, MM_N_IN_BUCKETS);
    if (n < sizeof(line)) n += (size_t)snprintf(line + n, sizeof(line) - n, ", pob");
    add(mm->packet_out_bstats, MM_N_OUT_BUCKETS);
    LOG(MPQ_LOG_DEBUG, "%s", line);
}

// Folds the connection's stats into the aggregate and clears every engine pointer to it before
// ci_destroy. LSCONN_NEVER_TICKABLE makes add_to_tickable ignore it during teardown.
static void destroy_conn(struct mpq_engine *engine, struct mpq_conn *conn) {
    if (conn->cn_if->ci_get_stats) {
        if (const struct conn_stats *s = conn->cn_if->ci_get_stats(conn)) {
            const uint64_t *src = reinterpret_cast<const uint64_t *>(s);
            uint64_t *dst = reinterpret_cast<uint64_t *>(&engine->conns_stats.s);
            for (size_t i = 0; i < sizeof(*s) / sizeof(uint64_t); ++i) dst[i] += src[i];
            ++engine->conns_stats.n;
        }
    }
    if (engine->last_tick_conn == conn) engine->last_tick_conn = nullptr;
    mpq_busy_forget(&engine->busy, conn);
    if (engine->last_conn_in == conn) engine->last_conn_in = nullptr;
    --engine->n_conns;
    conn->cn_flags |= LSCONN_NEVER_TICKABLE;
    conn->cn_if->ci_destroy(conn);
    // n_conns has already dropped, so the last connection going forces the memory line.
    log_mem_stats(engine, mpq_time_now());
}

// Clears a reference; the last one destroys the connection. 1 when it did.
static int engine_decref_conn(struct mpq_engine *engine, struct mpq_conn *conn, uint32_t flag) {
    assert(flag & CONN_REF_FLAGS);
    assert(conn->cn_flags & flag);
    // Precondition: a closing connection must already be out of the hash.
    if (flag == LSCONN_CLOSING) assert(!(conn->cn_flags & LSCONN_HASHED));
    char before[8], after[8];
    const uint32_t old = conn->cn_flags;
    conn->cn_flags &= ~flag;
    LOGC(MPQ_LOG_DEBUG, conn, "decref %sconn, '%s' -> '%s'",
         (conn->cn_flags & LSCONN_MINI) ? "mini-" : "", ref_flags_str(old & CONN_REF_FLAGS, before),
         ref_flags_str(conn->cn_flags & CONN_REF_FLAGS, after));
    // Any other reference flag left keeps the connection alive, and the function returns 0.
    if (conn->cn_flags & CONN_REF_FLAGS) return 0;
    mpq_eng_hist_inc(&engine->history, 0, HI_CONNS_DESTROYED);
    destroy_conn(engine, conn);
    return 1;
}

// There is only one hash slot, so unhashing just clears it if it holds conn.
static void unhash_conn(struct mpq_engine *engine, struct mpq_conn *conn) {
    if (engine->hashed == conn) engine->hashed = nullptr;
}

/* ---- queues ---- */

static void add_to_tickable(struct mpq_engine *engine, struct mpq_conn *conn) {
    // A no-op for a connection already queued or being destroyed. The key cn_last_ticked makes the
    // least recently ticked connection pop first.
    if (conn->cn_flags & (LSCONN_TICKABLE | LSCONN_NEVER_TICKABLE)) return;
    mpq_mh_insert(&engine->conns_tickable, conn, conn->cn_last_ticked);
    engine_incref_conn(conn, LSCONN_TICKABLE);
}

static void enpub_add_conn_to_tickable(struct mpq_engine_public *enpub, struct mpq_conn *conn) {
    if (enpub->enp_flags & ENPUB_PROC) return;  // the pass requeues what it ticked
    add_to_tickable(engine_of(enpub), conn);
}

static void enpub_add_conn_to_attq(struct mpq_engine_public *enpub, struct mpq_conn *conn,
                                   uint64_t tick_time, unsigned why) {
    struct mpq_engine *engine = engine_of(enpub);
    if (conn->cn_flags & LSCONN_TICKABLE) return;
    if (conn->cn_flags & LSCONN_ATTQ) {
        if (conn->cn_attq_elem && conn->cn_attq_elem->ae_adv_time == tick_time) return;
        mpq_attq_remove(engine->attq, conn);
        if (mpq_attq_add(engine->attq, conn, tick_time, why) != 0)
            engine_decref_conn(engine, conn, LSCONN_ATTQ);
    } else if (mpq_attq_add(engine->attq, conn, tick_time, why) == 0) {
        engine_incref_conn(conn, LSCONN_ATTQ);
    }
}

static int enpub_can_send(struct mpq_engine_public *enpub) {
    return !!(enpub->enp_flags & ENPUB_CAN_SEND);
}

/* ---- creation ---- */

static void *stock_alloc(void *, void *, void *, unsigned short size, char) { return malloc(size); }
static void stock_free(void *, void *, void *buf, char) { free(buf); }
static const struct mpq_packout_mem_if stock_pmi = {stock_alloc, stock_free, stock_free};

// Returns 1 when the variable is set. Its value is atoi's, so non-numeric text reads as 0.
static int env_number(const char *name, int *value) {
    const char *s = getenv(name);
    if (!s) return 0;
    *value = atoi(s);
    return 1;
}

// Checks the callbacks and settings, then builds the engine. Failures before the attq exists free
// pieces by hand; later ones go through mpq_engine_destroy.
struct mpq_engine *mpq_engine_new(unsigned flags, const struct mpq_engine_api *api) {
    if (!api->api_packets_out) {
        LOG(MPQ_LOG_ERROR, "packets_out callback is not specified");
        return nullptr;
    }
    if (!api->api_stream_if) {
        LOG(MPQ_LOG_ERROR, "stream interface is not specified");
        return nullptr;
    }
    if (api->api_settings) {
        char err[100];
        if (mpq_engine_check_settings(api->api_settings, flags, err, sizeof(err)) != 0) {
            LOG(MPQ_LOG_ERROR, "cannot create engine: %s", err);
            return nullptr;
        }
    }
    // Value-initialized, so every plain field starts at zero or NULL, which the cleanup paths rely
    // on.
    struct mpq_engine *engine = new (std::nothrow) mpq_engine();
    if (!engine) return nullptr;
    struct mpq_engine_public *pub = &engine->pub;
    if (mpq_mm_init(&pub->enp_mm) != 0) {
        delete engine;
        return nullptr;
    }
    if (api->api_settings)
        pub->enp_settings = *api->api_settings;
    else
        mpq_engine_init_settings(&pub->enp_settings, flags);
    const struct mpq_engine_settings *cfg = &pub->enp_settings;

    unsigned char tags[40];
    // Only checks that the configured versions yield tags; the buffer is not kept.
    if (mpq_gen_ver_tags(tags, sizeof(tags), cfg->cfg_versions) <= 0) {
        LOG(MPQ_LOG_ERROR, "cannot generate version tags buffer");
        mpq_mm_cleanup(&pub->enp_mm);
        delete engine;
        return nullptr;
    }

    pub->enp_flags = ENPUB_CAN_SEND;
    // Coalescing starts on; MPQ_COALESCE below can turn it off.
    engine->flags = flags | ENG_COALESCE;
    engine->stream_if = api->api_stream_if;
    engine->stream_if_ctx = api->api_stream_if_ctx;
    engine->packets_out = api->api_packets_out;
    engine->packets_out_ctx = api->api_packets_out_ctx;
    engine->peer_check = api->api_peer_check;
    engine->peer_check_ctx = api->api_peer_check_ctx;
    pub->enp_path_manager = api->api_path_manager;
    if (api->api_shi) {
        pub->enp_shi = api->api_shi;
        pub->enp_shi_ctx = api->api_shi_ctx;
    } else {
        engine->stock_shash = mpq_stock_shared_hash_new();
        if (!engine->stock_shash) {
            mpq_mm_cleanup(&pub->enp_mm);
            delete engine;
            return nullptr;
        }
        pub->enp_shi = &stock_shi;
        pub->enp_shi_ctx = engine->stock_shash;
    }
    pub->enp_verify_cert = api->api_verify_cert;
    pub->enp_verify_ctx = api->api_verify_ctx;
    if (api->api_pmi) {
        pub->enp_pmi = api->api_pmi;
        pub->enp_pmi_ctx = api->api_pmi_ctx;
    } else {
        pub->enp_pmi = &stock_pmi;
        pub->enp_pmi_ctx = nullptr;
    }
    pub->enp_add_conn_to_attq = enpub_add_conn_to_attq;
    pub->enp_add_conn_to_tickable = enpub_add_conn_to_tickable;
    pub->enp_can_send = enpub_can_send;

    // ENG_CONNS_BY_ADDR is set when version bit 3 or 4 is enabled, when any of bits 0 to 2 is
    // enabled together with cfg_zero_cid, or when the SCID length is 0.
    if ((cfg->cfg_versions & ((1u << 3) | (1u << 4))) ||
        ((cfg->cfg_versions & 7u) && cfg->cfg_zero_cid) || cfg->cfg_scid_len == 0)
        engine->flags |= ENG_CONNS_BY_ADDR;

    // The result is not checked here; destruction frees it only when it is set.
    pub->enp_tokgen = mpq_tg_new(pub);
    pub->enp_crand = &engine->crand;
    // Seconds converted to microseconds; 0 leaves the field at zero.
    if (cfg->cfg_noprogress_timeout)
        pub->enp_noprog_timeout = (uint64_t)cfg->cfg_noprogress_timeout * 1000000;
    // Milliseconds converted to microseconds: the default 1000 ms becomes 1,000,000 µs.
    pub->enp_mtu_probe_timer =
        (uint64_t)(cfg->cfg_mtu_probe_timer ? cfg->cfg_mtu_probe_timer : 1000) * 1000;

    engine->attq = mpq_attq_create();
    if (!engine->attq) {
        mpq_engine_destroy(engine);
        return nullptr;
    }
    mpq_eng_hist_init(&engine->history);

    // With a cap of 100, the minimum is 4 and the start is 25. With a cap of 2, both are 2.
    // Without a cap, the range is 4 to MPQ_MAX_BATCH, starting at 32.
    if (cfg->cfg_max_batch_size) {
        engine->max_batch_size = cfg->cfg_max_batch_size;
        engine->min_batch_size = std::min(cfg->cfg_max_batch_size, 4u);
        engine->batch_size = std::max(engine->min_batch_size, cfg->cfg_max_batch_size / 4);
    } else {
        engine->min_batch_size = 4;
        engine->max_batch_size = MPQ_MAX_BATCH;
        engine->batch_size = 32;
    }

    // lose_packet tests this regex against "#" followed by the packet number.
    if (const char *re = getenv("MPQ_LOSE_PACKETS_RE")) {
        const int rc = regcomp(&engine->lose_packets_re, re, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char err[0x100];
            regerror(rc, &engine->lose_packets_re, err, sizeof(err));
            LOG(MPQ_LOG_ERROR, "could not compile lost packet regex `%s': %s", re, err);
            mpq_engine_destroy(engine);
            return nullptr;
        }
        engine->flags |= ENG_LOSE_PACKETS;
        LOG(MPQ_LOG_WARN, "will lose packets that match the following regex: %s", re);
    }
    int n;
    if (env_number("MPQ_FORCE_RETRY", &n) && n) {
        engine->flags |= ENG_FORCE_RETRY;
        LOG(MPQ_LOG_WARN, "will force retry");
    }
    // When set, 0 turns coalescing off and any other number turns it on.
    if (env_number("MPQ_COALESCE", &n)) {
        engine->flags &= ~ENG_COALESCE;
        if (n) {
            engine->flags |= ENG_COALESCE;
            LOG(MPQ_LOG_NOTICE, "will coalesce packets");
        } else {
            LOG(MPQ_LOG_NOTICE, "will not coalesce packets");
        }
    }
    engine->stats_fh = api->api_stats_fh;
    LOG(MPQ_LOG_INFO, "instantiated engine");
    return engine;
}

/* ---- connect ---- */

static int maybe_grow_conn_heaps(struct mpq_engine *engine) {
    if (engine->n_conns < engine->heap_cap) return 0;
    const unsigned cap = engine->heap_cap ? engine->heap_cap * 2 : 4;
    struct mpq_mh_elem *els =
        static_cast<struct mpq_mh_elem *>(calloc((size_t)cap * 2, sizeof(*els)));
    if (!els) {
        LOG(MPQ_LOG_ERROR, "%s: malloc failed", "maybe_grow_conn_heaps");
        return -1;
    }
    if (engine->heap_elems) {
        memcpy(els, engine->conns_tickable.mh_elems,
               engine->conns_tickable.mh_nelem * sizeof(*els));
        memcpy(els + cap, engine->conns_out.mh_elems, engine->conns_out.mh_nelem * sizeof(*els));
        free(engine->heap_elems);
    }
    engine->heap_elems = els;
    engine->heap_cap = cap;
    engine->conns_tickable.mh_elems = els;
    engine->conns_tickable.mh_nalloc = cap;
    engine->conns_out.mh_elems = els + cap;
    engine->conns_out.mh_nalloc = cap;
    LOG(MPQ_LOG_DEBUG, "grew heaps to %u elements", cap);
    return 0;
}

static size_t sa_len(const struct sockaddr *sa) {
    // Any family other than AF_INET is sized as IPv6.
    return sa->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

// The trailing token and context parameters are unused, and a second connection is refused.
struct mpq_conn *mpq_engine_connect(struct mpq_engine *engine, unsigned version,
                                    const struct sockaddr *local, const struct sockaddr *peer,
                                    void *peer_ctx, void *conn_ctx, const char *hostname,
                                    unsigned short base_plpmtu, const unsigned char *sess_resume,
                                    size_t sess_resume_len, const unsigned char *, size_t,
                                    void *) {
    if (engine->hashed) {
        LOG(MPQ_LOG_ERROR, "cannot have more than one connection on the same port");
        return nullptr;
    }
    if (maybe_grow_conn_heaps(engine) != 0) return nullptr;
    if (sess_resume && sess_resume_len) {
        // The handshake checks the data's version itself; none is used here.
        LOG(MPQ_LOG_INFO, "session resumption version is bad, won't use");
        sess_resume = nullptr;
        sess_resume_len = 0;
    }
    unsigned versions;
    // A version index below N_MPQ_VERSIONS selects that one version, so 1 gives mask 0b10. Exactly
    // N_MPQ_VERSIONS quietly selects the configured set, and anything above it also warns.
    if (version < N_MPQ_VERSIONS) {
        versions = 1u << version;
    } else {
        if (version > N_MPQ_VERSIONS) LOG(MPQ_LOG_WARN, "invalid version specified, engine will pick");
        versions = engine->pub.enp_settings.cfg_versions;
    }
    struct mpq_conn *conn = mpq_gquic_full_conn_client_new(
        &engine->pub, engine->stream_if, engine->stream_if_ctx, versions, 0, hostname, base_plpmtu,
        peer->sa_family == AF_INET, sess_resume, sess_resume_len, mpq_time_now());
    if (!conn) return nullptr;
    mpq_eng_hist_inc(&engine->history, 0, HI_CONNS_CREATED);
    ++engine->n_conns;
    mpq_ev_log_create_connection(mpq_conn_id(conn));
    mpq_qlog_create_connection(mpq_conn_id(conn), local, peer);
    mpq_ev_log_version_negotiation(mpq_conn_id(conn), "proposed", mpq_ver2str[conn->cn_version]);
    mpq_qlog_version_negotiation(mpq_conn_id(conn), "proposed", mpq_ver2str[conn->cn_version]);
    char ltext[INET6_ADDRSTRLEN] = "", ptext[INET6_ADDRSTRLEN] = "";
    (void)ltext;
    (void)ptext;
    conn->cn_if->ci_record_addrs(conn, peer_ctx, local, peer);
    memset(&engine->connect_peer, 0, sizeof(engine->connect_peer));
    // Fixes the address that incoming packets are checked against when neither a hook nor a path
    // with a remote address decides.
    memcpy(&engine->connect_peer, peer, sa_len(peer));
    // The hash and the tickable heap each take a reference. The context is set before
    // ci_client_call_on_new runs.
    engine->hashed = conn;
    conn->cn_flags |= LSCONN_HASHED;
    add_to_tickable(engine, conn);
    mpq_conn_set_ctx(conn, conn_ctx);
    conn->cn_if->ci_client_call_on_new(conn);
    return conn;
}

/* ---- packets in ---- */

static int same_addr(const struct sockaddr *a, const struct sockaddr *b) {
    // Compares port and address only; other families never match.
    if (a->sa_family != b->sa_family) return 0;
    if (a->sa_family == AF_INET) {
        const auto *x = reinterpret_cast<const struct sockaddr_in *>(a);
        const auto *y = reinterpret_cast<const struct sockaddr_in *>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        const auto *x = reinterpret_cast<const struct sockaddr_in6 *>(a);
        const auto *y = reinterpret_cast<const struct sockaddr_in6 *>(b);
        return x->sin6_port == y->sin6_port &&
               memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
    }
    return 0;
}

// Returns nonzero to accept. A peer_check hook decides alone. Otherwise a known path with a remote
// address must match it; failing that, the connect address must match, or anything passes if none
// was recorded.
static int peer_allowed(struct mpq_engine *engine, uint8_t path_id, void *peer_ctx,
                        const struct sockaddr *local, const struct sockaddr *peer) {
    if (engine->peer_check)
        return engine->peer_check(engine->peer_check_ctx, peer_ctx, path_id, local, peer);
    if (struct path_manager *pm = engine->pub.enp_path_manager) {
        if (const zv_path *path = paths_find(pm, path_id)) {
            const struct sockaddr *remote =
                reinterpret_cast<const struct sockaddr *>(&path->remote_addr);
            if (remote->sa_family) return same_addr(remote, peer);
        }
    }
    const struct sockaddr *first = reinterpret_cast<const struct sockaddr *>(&engine->connect_peer);
    return !first->sa_family || same_addr(first, peer);
}

static int cid_eq(const struct mpq_cid *a, const struct mpq_cid *b) {
    return a->len == b->len && memcmp(a->idbuf, b->idbuf, a->len) == 0;
}

// Returns 1 when the packet is dropped and 0 when it is handed to the connection.
static int process_packet_in(struct mpq_engine *engine, struct mpq_conn *conn,
                             struct mpq_packet_in *pi, struct packin_parse_state *st,
                             const unsigned char *data, const struct sockaddr *local,
                             const struct sockaddr *peer, void *peer_ctx) {
    // In a GQUIC packet, bit 0x02 of the first byte is treated as a public reset. It is dropped
    // unless the settings say to honor it.
    if ((pi->pi_flags & PI_GQUIC) && (data[0] & 0x02) &&
        !engine->pub.enp_settings.cfg_honor_public_reset) {
        LOG(MPQ_LOG_DEBUG, "public reset packet: discarding");
        return 1;
    }
    const struct full_conn *fc = full_conn_of(conn);
    // Checked only when the packet carries a CID and the connection has a non-empty one.
    if ((pi->pi_flags & PI_HAS_CID) && fc->fc_cid.len && !cid_eq(&pi->pi_cid, &fc->fc_cid)) {
        char cidtext[2 * MPQ_MAX_CID_LEN + 1];
        LOGC(MPQ_LOG_DEBUG, conn, "DCID matches no SCID in connection %s: drop it",
             mpq_cid2str(mpq_conn_id(conn), cidtext));
        return 1;
    }
    // Finishing the parse uses the largest packet number received on the packet's path, using the
    // connection's own parser when it has one.
    if (conn->cn_pf)
        conn->cn_pf->pf_parse_packet_in_finish(pi, st,
                                               mpq_full_conn_largest_recv(conn, pi->pi_path_id));
    else
        mpq_gquic_be_parse_packet_in_finish(pi, st,
                                            mpq_full_conn_largest_recv(conn, pi->pi_path_id));
    if (!peer_allowed(engine, pi->pi_path_id, peer_ctx, local, peer)) {
        LOGC(MPQ_LOG_INFO, conn, "packet for path %u is not from its remote address: drop it",
             (unsigned)pi->pi_path_id);
        return 1;
    }
    // Queued for a tick before the connection takes the packet.
    add_to_tickable(engine, conn);
    conn->cn_if->ci_record_addrs(conn, peer_ctx, local, peer);
    ++pi->pi_refcnt;
    conn->cn_if->ci_packet_in(conn, pi);
    return 0;
}

// Returns -1 without a usable connection or packet record, 1 when the packet is dropped or cannot
// be parsed, and 0 when it is accepted.
int mpq_engine_packet_in(struct mpq_engine *engine, const unsigned char *data, size_t size,
                         const struct sockaddr *local, const struct sockaddr *peer, void *peer_ctx,
                         int ecn) {
    struct mpq_conn *conn = engine->hashed;
    // Connections whose cn_version is above 2 are not fed.
    if (!conn || conn->cn_version > 2) return -1;
    struct mpq_mm *mm = &engine->pub.enp_mm;
    struct mpq_packet_in *pi = mpq_mm_get_packet_in(mm);
    if (!pi) return -1;
    // The caller's bytes, not a copy: opening writes the cleartext into a
    // pool buffer of the record's own, and only that outlives this call.
    pi->pi_data = const_cast<unsigned char *>(data);
    struct packin_parse_state st = {};
    // An empty datagram is rejected before parsing.
    if (size == 0 ||
        mpq_parse_packet_in_begin(pi, size, 0, engine->pub.enp_settings.cfg_scid_len, &st) != 0) {
        LOG(MPQ_LOG_DEBUG, "Cannot parse incoming packet's header");
        mpq_mm_put_packet_in(mm, pi);
        return 1;
    }
    const uint64_t now = mpq_time_now();
    pi->pi_rx_time = now;
    // The low two bits of ecn are stored in the packet flags.
    pi->pi_flags |= (unsigned)(ecn & 3) << PI_ECN_SHIFT;
    mpq_eng_hist_inc(&engine->history, 0, HI_PACKETS_IN);
    const int rc = process_packet_in(engine, conn, pi, &st, data, local, peer, peer_ctx);
    if (rc == 0) {
        engine->last_conn_in = conn;
        mpq_qlog_packet_rx(mpq_conn_id(conn), pi, data, size);
    }
    if (rc == 0) --pi->pi_refcnt;
    // The record goes back to the pool once its count is zero.
    if (pi->pi_refcnt == 0) mpq_mm_put_packet_in(mm, pi);
    return rc;
}

/* ---- send path ---- */

static void coi_add(struct mpq_engine *engine, struct mpq_conn *conn) {
    conn->cn_flags |= LSCONN_COI_ACTIVE;
    engine->coi_conns.push_back(conn);
}

// Drains conns_out first, oldest cn_last_sent first, adding each popped connection to the run.
// Once the heap is empty, it cycles through the run's still-active connections, one lap at most,
// and returns NULL when none is left, which ends the run.
static struct mpq_conn *coi_next(struct mpq_engine *engine) {
    if (struct mpq_conn *conn = mpq_mh_pop(&engine->conns_out)) {
        assert(conn->cn_last_sent >= engine->coi_last_sent);
        engine->coi_last_sent = conn->cn_last_sent;
        coi_add(engine, conn);
        return conn;
    }
    const size_t n = engine->coi_conns.size();
    for (size_t k = 0; k < n; ++k) {
        struct mpq_conn *conn = engine->coi_conns[engine->coi_next++ % n];
        if (conn->cn_flags & LSCONN_COI_ACTIVE) return conn;
    }
    return nullptr;
}

// Marks that the connection has nothing more for this run; the end of send_packets_out then drops
// its outgoing reference.
static void coi_deactivate(struct mpq_conn *conn) {
    conn->cn_flags &= ~LSCONN_COI_ACTIVE;
    conn->cn_flags |= LSCONN_COI_INACTIVE;
}

static void coi_reactivate(struct mpq_conn *conn) {
    // Evanescent or already active connections are left alone.
    if (conn->cn_flags & (LSCONN_EVANESCENT | LSCONN_COI_ACTIVE)) return;
    conn->cn_flags &= ~LSCONN_COI_INACTIVE;
    conn->cn_flags |= LSCONN_COI_ACTIVE;
}

static void remove_from(std::vector<struct mpq_conn *> &list, struct mpq_conn *conn) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == conn) {
            list.erase(it);
            return;
        }
}

// Moves the connection to the closing list with its own reference and out of the hash. It also
// drops its ticked reference, so the end of the pass does not requeue it.
static void close_conn_immediately(struct mpq_engine *engine, struct mpq_conn *conn) {
    conn->cn_flags |= LSCONN_IMMED_CLOSE;
    if (!(conn->cn_flags & LSCONN_CLOSING)) {
        engine->closing.push_back(conn);
        engine_incref_conn(conn, LSCONN_CLOSING);
        if (conn->cn_flags & LSCONN_HASHED) {
            unhash_conn(engine, conn);
            engine_decref_conn(engine, conn, LSCONN_HASHED);
        }
    }
    if (conn->cn_flags & LSCONN_TICKED) {
        remove_from(engine->ticked, conn);
        engine_decref_conn(engine, conn, LSCONN_TICKED);
    }
}

static const char *sa2str(const struct sockaddr *sa, char *buf, size_t sz) {
    buf[0] = 0;
    if (!sa) return buf;
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
    }
    snprintf(buf, sz, "%s:%u", host, port);
    return buf;
}

// idx indexes the batch arrays.
static void close_conn_on_send_error(struct mpq_engine *engine, unsigned idx, int err) {
    struct mpq_conn *conn = engine->out_conns[idx];
    const struct mpq_out_spec *spec = &engine->out_specs[idx];
    char cidtext[2 * MPQ_MAX_CID_LEN + 1], src[64], dst[64];
    LOGC(MPQ_LOG_WARN, conn,
         "error sending packet for %s connection %s - close it; src: %s; dst: %s; errno: %d",
         (conn->cn_flags & LSCONN_EVANESCENT) ? "evanecsent"
         : (conn->cn_flags & LSCONN_MINI)     ? "mini"
                                              : "regular",
         mpq_cid2str(mpq_conn_id(conn), cidtext), sa2str(spec->local_sa, src, sizeof(src)),
         sa2str(spec->dest_sa, dst, sizeof(dst)), err);
    close_conn_immediately(engine, conn);
}

// Returns the encrypted buffer to the packet-out allocator, with the path's peer context and the
// IPv6 flag. It clears the flag so the packet can be encrypted afresh if it is sent again.
static void release_enc_data(struct mpq_engine *engine, struct mpq_packet_out *po) {
    if (!(po->po_flags & PO_ENCRYPTED)) return;
    const struct network_path *np = static_cast<const struct network_path *>(po->po_path);
    engine->pub.enp_pmi->pmi_release(engine->pub.enp_pmi_ctx, np ? np->np_peer_ctx : nullptr,
                                     po->po_enc_data, !!(po->po_flags & PO_IPv6));
    po->po_enc_data = nullptr;
    po->po_flags &= ~PO_ENCRYPTED;
}

static int lose_packet(struct mpq_engine *engine, const struct mpq_packet_out *po) {
    char text[32];
    // Packet 17 is matched as "#17".
    snprintf(text, sizeof(text), "#%" PRIu64, po->po_packno);
    return regexec(&engine->lose_packets_re, text, 0, nullptr, 0) == 0;
}

// Returns the number of packets that left: those packets_out accepted minus those it flagged
// not_sent.
static unsigned send_batch(struct mpq_engine *engine, unsigned n_to_send) {
    auto &bs = engine->batch_stats;
    // The first batch seeds the stats. After that, avg 10 and a batch of 20 give 14.
    if (bs.n_batches++ == 0) {
        bs.min = bs.max = n_to_send;
        bs.avg = n_to_send;
    } else {
        bs.min = std::min(bs.min, n_to_send);
        bs.max = std::max(bs.max, n_to_send);
        bs.avg += 0.4 * ((double)n_to_send - bs.avg);
    }
    if (engine->flags & ENG_LOSE_PACKETS)
        for (unsigned i = 0; i < n_to_send; ++i)
            if (engine->out_iov[i].iov_len && lose_packet(engine, engine->out_packets[i])) {
                --engine->out_iov[i].iov_len;
                LOGC(MPQ_LOG_WARN, engine->out_conns[i], "losing packet #%" PRIu64,
                     engine->out_packets[i]->po_packno);
            }
    const uint64_t now = mpq_time_now();
    // Send times are stamped before the callback runs.
    for (unsigned i = 0; i < n_to_send; ++i) engine->out_packets[i]->po_sent = now;

    // errno is cleared first, so a stale value is not read as this call's error.
    errno = 0;
    int n = engine->packets_out(engine->packets_out_ctx, engine->out_specs, n_to_send);
    const int err = errno;
    // A short send or EAGAIN pauses sending for RESUME_SENDING_AFTER, except for EMSGSIZE, which
    // is handled below.
    if ((n < (int)n_to_send || err == EAGAIN) && err != EMSGSIZE) {
        engine->pub.enp_flags &= ~ENPUB_CAN_SEND;
        engine->resume_sending_at = now + RESUME_SENDING_AFTER;
        LOG(MPQ_LOG_DEBUG, "all path cannot send packets");
        MPQ_LOG1(MPQLM_EVENT, MPQ_LOG_DEBUG, "cannot send packets");
        // Errors other than EAGAIN or EWOULDBLOCK close the connection of the first packet not
        // accepted.
        if (err != EAGAIN && err != EWOULDBLOCK)
            close_conn_on_send_error(engine, n > 0 ? (unsigned)n : 0, err);
    }
    if (n < 0) {
        LOG(MPQ_LOG_DEBUG, "packets out returned an error: %s", strerror(err));
        n = 0;
    } else {
        LOG(MPQ_LOG_DEBUG, "packets out returned %d (out of %u)", n, n_to_send);
    }
    // A callback claiming more than it was given is clamped to the batch size.
    if ((unsigned)n > n_to_send) n = (int)n_to_send;
    if (n > 0) {
        engine->last_sent = now + (unsigned)n;
        engine->n_sent += (unsigned)n;
    }
    for (unsigned i = 0; i < (unsigned)n; ++i) {
        if (engine->out_specs[i].not_sent) continue;
        struct mpq_conn *conn = engine->out_conns[i];
        struct mpq_packet_out *po = engine->out_packets[i];
        mpq_eng_hist_inc(&engine->history, 0, HI_PACKETS_OUT);
        // now + i gives each sent packet's connection a distinct, increasing key in conns_out.
        conn->cn_last_sent = now + i;
        mpq_ev_log_packet_sent(mpq_conn_id(conn), po);
        release_enc_data(engine, po);
        conn->cn_if->ci_packet_sent(conn, po);
    }
    // The packet at index n was too large; its connection is closed.
    if (err == EMSGSIZE && (unsigned)n < n_to_send) {
        LOG(MPQ_LOG_WARN, "packet #%d could not be sent out for being too large", n);
        close_conn_on_send_error(engine, (unsigned)n, err);
    }
    // What did not leave goes back newest first, each packet to the head of
    // its path's queue, in one pass over the batch: those handled but not
    // sent (their path failed or waits) and those not handled (behind a full
    // buffer) alike. A path then keeps its packets in the order they were
    // handed out; a pass for each kind would put a waiting path's later
    // packets ahead of its earlier ones. The send run stops here (a short
    // send), so a packet given back is not taken again at once.
    unsigned failed = 0;
    for (unsigned i = n_to_send; i-- > 0;) {
        const bool handled = i < (unsigned)n;
        if (handled && !engine->out_specs[i].not_sent) continue;
        struct mpq_conn *conn = engine->out_conns[i];
        LOGC(MPQ_LOG_DEBUG, conn, "packet #%" PRIu64 " %s", engine->out_packets[i]->po_packno,
             handled ? "failed to send" : "not sent");
        mpq_ev_log_packet_not_sent(mpq_conn_id(conn), engine->out_packets[i]);
        conn->cn_if->ci_packet_not_sent(conn, engine->out_packets[i]);
        // Unhandled packets' connections are reactivated, so the end of the run puts them back in
        // conns_out.
        if (handled)
            ++failed;
        else
            coi_reactivate(conn);
    }
    return (unsigned)n - failed;
}

// A limit of 0 disables the deadline. Passing it sets ENG_PAST_DEADLINE, so the next
// earliest_adv_tick asks to be called at once.
static int past_deadline(struct mpq_engine *engine) {
    if (!engine->pub.enp_settings.cfg_proc_time_limit) return 0;
    if (mpq_time_now() <= engine->deadline) return 0;
    LOG(MPQ_LOG_INFO, "went past threshold of %u usec, stop sending",
        engine->pub.enp_settings.cfg_proc_time_limit);
    engine->flags |= ENG_PAST_DEADLINE;
    return 1;
}

// Batches each connection's packets, encrypting them as needed, and sends a batch whenever it
// fills. The batch size doubles after each fully sent batch and halves after a short send. Finally
// each connection of the run either returns to conns_out or loses its outgoing reference.
static void send_packets_out(struct mpq_engine *engine) {
    engine->coi_conns.clear();
    engine->coi_next = 0;
    engine->coi_last_sent = 0;
    unsigned n = 0, n_sent = 0, n_batches = 0, n_refused = 0;
    bool shrink = false, deadline_passed = false;
    while (struct mpq_conn *conn = coi_next(engine)) {
        struct mpq_packet_out *po = conn->cn_if->ci_next_packet_to_send(conn, nullptr);
        if (!po) {
            LOGC(MPQ_LOG_DEBUG, conn, "batched all outgoing packets for %s conn",
                 (conn->cn_flags & LSCONN_MINI) ? "mini" : "full");
            coi_deactivate(conn);
            continue;
        }
        if (!(po->po_flags & (PO_ENCRYPTED | PO_NOENCRYPT))) {
            const int rc = gquic_encrypt_packet(conn->cn_enc_session, &engine->pub, conn, po);
            // Out of memory gives the packet back and ends the whole run.
            if (rc == ENCPA_NOMEM) {
                conn->cn_if->ci_packet_not_sent(conn, po);
                break;
            }
            if (rc == ENCPA_REFUSED) {
                // Given back to be numbered anew past what the path sealed.
                // Refused again, the connection waits for its next tick.
                conn->cn_if->ci_packet_not_sent(conn, po);
                // n_refused counts refusals across the whole run, so every refusal after the first
                // deactivates the connection that got it.
                if (++n_refused > 1) coi_deactivate(conn);
                continue;
            }
            // A crypto failure gives the packet back and closes the connection at once.
            if (rc == ENCPA_BADCRYPT) {
                conn->cn_if->ci_packet_not_sent(conn, po);
                char cidtext[2 * MPQ_MAX_CID_LEN + 1];
                LOGC(MPQ_LOG_INFO, conn, "conn %s has unsendable packets",
                     mpq_cid2str(mpq_conn_id(conn), cidtext));
                coi_deactivate(conn);
                close_conn_immediately(engine, conn);
                continue;
            }
        }
        LOGC(MPQ_LOG_DEBUG, conn, "batched packet #%" PRIu64, po->po_packno);
        struct iovec *iov = &engine->out_iov[n];
        if (po->po_flags & PO_ENCRYPTED) {
            iov->iov_base = po->po_enc_data;
            iov->iov_len = po->po_enc_data_sz;
        } else {
            iov->iov_base = po->po_data;
            iov->iov_len = po->po_data_sz;
        }
        const struct network_path *np = static_cast<const struct network_path *>(po->po_path);
        struct mpq_out_spec *spec = &engine->out_specs[n];
        spec->path_id = po->po_path_id;
        spec->packno = po->po_packno;
        spec->frame_types = po->po_frame_types;
        spec->iov = iov;
        spec->iovlen = 1;
        spec->local_sa = np ? reinterpret_cast<const struct sockaddr *>(&np->np_local_addr) : nullptr;
        spec->dest_sa = np ? reinterpret_cast<const struct sockaddr *>(&np->np_peer_addr) : nullptr;
        spec->peer_ctx = np ? np->np_peer_ctx : nullptr;
        spec->conn_ctx = mpq_conn_get_ctx(conn);
        // The ECN codepoint sits in bits 4 and 5 of po_lflags.
        spec->ecn = (po->po_lflags >> 4) & 3;
        spec->not_sent = 0;
        engine->out_conns[n] = conn;
        engine->out_packets[n] = po;
        // The batch is full when it reaches batch_size or MPQ_MAX_BATCH.
        if (++n < engine->batch_size && n < MPQ_MAX_BATCH) continue;
        const unsigned sent = send_batch(engine, n);
        ++n_batches;
        n_sent += sent;
        const bool short_send = sent < n;
        n = 0;
        // A short send stops the run; the batch size is halved below.
        if (short_send) {
            shrink = true;
            break;
        }
        if (past_deadline(engine)) {
            deadline_passed = true;
            break;
        }
        // A fully sent batch doubles the size up to the maximum: 32 becomes 64.
        engine->batch_size = std::min(engine->batch_size * 2, engine->max_batch_size);
    }
    // The remaining partial batch is sent.
    if (n > 0) {
        const unsigned sent = send_batch(engine, n);
        ++n_batches;
        n_sent += sent;
        if (sent < n) shrink = true;
    }
    // A shrink halves the size down to the minimum: 64 becomes 32. Otherwise, more than one batch
    // without a deadline doubles it again.
    if (shrink)
        engine->batch_size = std::max(engine->batch_size / 2, engine->min_batch_size);
    else if (n_batches > 1 && !deadline_passed && !(engine->flags & ENG_PAST_DEADLINE))
        engine->batch_size = std::min(engine->batch_size * 2, engine->max_batch_size);

    for (struct mpq_conn *conn : engine->coi_conns) {
        if (conn->cn_flags & LSCONN_COI_ACTIVE) {
            conn->cn_flags &= ~LSCONN_COI_ACTIVE;
            // Still active means packets remain. The connection goes back into conns_out, unless
            // the outgoing reference is all that holds it or it is closing now, in which case that
            // reference is dropped and may destroy it.
            if ((conn->cn_flags & CONN_REF_FLAGS) == LSCONN_HAS_OUTGOING ||
                (conn->cn_flags & LSCONN_IMMED_CLOSE))
                engine_decref_conn(engine, conn, LSCONN_HAS_OUTGOING);
            else
                mpq_mh_insert(&engine->conns_out, conn, conn->cn_last_sent);
        } else {
            conn->cn_flags &= ~LSCONN_COI_INACTIVE;
            engine_decref_conn(engine, conn, LSCONN_HAS_OUTGOING);
        }
    }
    engine->coi_conns.clear();
    LOG(MPQ_LOG_DEBUG, "%s: sent %u packet%.*s", "send_packets_out", n_sent, n_sent != 1, "s");
}

int mpq_engine_has_unsent_packets(struct mpq_engine *engine) {
    return mpq_mh_count(&engine->conns_out) > 0;
}

// The list is swapped out first, so destruction triggered by a decref cannot alter the vector
// being walked.
static void settle_closing(struct mpq_engine *engine) {
    std::vector<struct mpq_conn *> closing;
    closing.swap(engine->closing);
    for (struct mpq_conn *conn : closing) engine_decref_conn(engine, conn, LSCONN_CLOSING);
}

static void enable_sending(struct mpq_engine *engine) {
    engine->pub.enp_flags |= ENPUB_CAN_SEND;
}

// Runs a pass of its own, only sending. A paused engine starts sending again, and the hashed
// connection is queued if it reports itself tickable. Then the closing connections are settled.
void mpq_engine_send_unsent_packets(struct mpq_engine *engine) {
    assert(!(engine->pub.enp_flags & ENPUB_PROC));
    engine->pub.enp_flags |= ENPUB_PROC;
    engine->closing.clear();
    engine->ticked.clear();
    engine->deadline = mpq_time_now() + engine->pub.enp_settings.cfg_proc_time_limit;
    engine->flags &= ~ENG_PAST_DEADLINE;
    if (!(engine->pub.enp_flags & ENPUB_CAN_SEND)) {
        LOG(MPQ_LOG_DEBUG, "can send again");
        MPQ_LOG1(MPQLM_EVENT, MPQ_LOG_DEBUG, "can send again");
        enable_sending(engine);
        unsigned count = 0;
        struct mpq_conn *conn = engine->hashed;
        if (conn && !(conn->cn_flags & LSCONN_TICKABLE) && conn->cn_if->ci_is_tickable(conn)) {
            add_to_tickable(engine, conn);
            ++count;
        }
        if (count)
            LOG(MPQ_LOG_DEBUG, "%u connection%s tickable again after sending has been re-enabled",
                count, count == 1 ? " is" : "s are");
    }
    if (mpq_engine_has_unsent_packets(engine)) send_packets_out(engine);
    settle_closing(engine);
    engine->pub.enp_flags &= ~ENPUB_PROC;
}

/* ---- processing ---- */

static void process_connections(struct mpq_engine *engine, uint64_t now) {
    mpq_eng_hist_update(&engine->history, 0);
    engine->closing.clear();
    engine->ticked.clear();
    engine->deadline = now + engine->pub.enp_settings.cfg_proc_time_limit;
    engine->flags &= ~ENG_PAST_DEADLINE;
    // The failsafe: a paused engine resumes once resume_sending_at has passed.
    if (!(engine->pub.enp_flags & ENPUB_CAN_SEND) && engine->resume_sending_at < now) {
        LOG(MPQ_LOG_NOTICE, "failsafe activated: resume sending packets again after timeout");
        MPQ_LOG1(MPQLM_EVENT, MPQ_LOG_NOTICE, "resume sending packets again after timeout");
        enable_sending(engine);
    }
    if (engine->last_conn_in) {
        mpq_busy_update(&engine->busy, engine->last_conn_in, 1);
        engine->last_conn_in = nullptr;
    }
    unsigned k = 0;
    while (struct mpq_conn *conn = mpq_mh_pop(&engine->conns_tickable)) {
        // The heap holds a reference; keep the connection alive while ticking.
        conn->cn_flags &= ~LSCONN_TICKABLE;
        // The TICKABLE and ATTQ flags are cleared without a decref. A connection left with no
        // reference flag is destroyed right away instead of being ticked.
        if (conn->cn_flags & LSCONN_ATTQ) {
            mpq_attq_remove(engine->attq, conn);
            conn->cn_flags &= ~LSCONN_ATTQ;
        }
        if (!(conn->cn_flags & CONN_REF_FLAGS)) {
            // Only the queues held it: it was closed elsewhere.
            mpq_eng_hist_inc(&engine->history, 0, HI_CONNS_DESTROYED);
            destroy_conn(engine, conn);
            continue;
        }
        const uint64_t prev_tick = conn->cn_last_ticked;
        const unsigned tick = conn->cn_if->ci_tick(conn, now);
        // now + k gives each connection of the pass a distinct, increasing cn_last_ticked.
        conn->cn_last_ticked = now + k++;
        mpq_busy_after_tick(&engine->busy, conn, prev_tick, now);
        // Joins conns_out at most once, with one reference.
        if ((tick & TICK_SEND) && !(conn->cn_flags & LSCONN_HAS_OUTGOING)) {
            mpq_mh_insert(&engine->conns_out, conn, conn->cn_last_sent);
            engine_incref_conn(conn, LSCONN_HAS_OUTGOING);
        }
        // A closing connection moves from the hash to the closing list. Any other connection is
        // held by the ticked list until after sending.
        if (tick & TICK_CLOSE) {
            engine->closing.push_back(conn);
            engine_incref_conn(conn, LSCONN_CLOSING);
            if (conn->cn_flags & LSCONN_HASHED) {
                unhash_conn(engine, conn);
                engine_decref_conn(engine, conn, LSCONN_HASHED);
            }
        } else {
            engine->ticked.push_back(conn);
            engine_incref_conn(conn, LSCONN_TICKED);
        }
    }
    // Nothing is sent while sending is paused.
    if ((engine->pub.enp_flags & ENPUB_CAN_SEND) && mpq_engine_has_unsent_packets(engine))
        send_packets_out(engine);
    settle_closing(engine);
    std::vector<struct mpq_conn *> ticked;
    ticked.swap(engine->ticked);
    // ENPUB_PROC is still set, so this loop does the requeuing. A survivor goes back to the
    // tickable heap if it says so, or otherwise into the attq at its next tick time; a time of 0
    // means no tick is wanted.
    for (struct mpq_conn *conn : ticked) {
        if (engine_decref_conn(engine, conn, LSCONN_TICKED)) continue;
        if (!(conn->cn_flags & LSCONN_TICKABLE) && conn->cn_if->ci_is_tickable(conn)) {
            add_to_tickable(engine, conn);
        } else if (!(conn->cn_flags & LSCONN_ATTQ)) {
            unsigned why = 0;
            const uint64_t t = conn->cn_if->ci_next_tick_time(conn, &why);
            if (t && mpq_attq_add(engine->attq, conn, t, why) == 0)
                engine_incref_conn(conn, LSCONN_ATTQ);
        }
    }
}

// Moves every attq entry due before now into the tickable heap, trading the ATTQ reference for a
// TICKABLE one, then ticks.
void mpq_engine_process_conns(struct mpq_engine *engine) {
    assert(!(engine->pub.enp_flags & ENPUB_PROC));
    engine->pub.enp_flags |= ENPUB_PROC;
    const uint64_t now = mpq_time_now();
    while (struct mpq_conn *conn = mpq_attq_pop(engine->attq, now)) {
        if (engine_decref_conn(engine, conn, LSCONN_ATTQ)) continue;
        add_to_tickable(engine, conn);
    }
    process_connections(engine, now);
    engine->pub.enp_flags &= ~ENPUB_PROC;
}

// Returns 0 when nothing is scheduled. Otherwise it returns 1 with *diff in microseconds, which is
// 0 when there are outgoing connections after a missed deadline or when any connection is
// tickable. While paused, the resume time competes with the earliest attq entry.
int mpq_engine_earliest_adv_tick(struct mpq_engine *engine, int *diff) {
    char cidtext[2 * MPQ_MAX_CID_LEN + 1];
    if ((engine->flags & ENG_PAST_DEADLINE) && mpq_mh_count(&engine->conns_out)) {
        *diff = 0;
        const unsigned n = mpq_mh_count(&engine->conns_out);
        LOG(MPQ_LOG_DEBUG,
            "next advisory tick is now: went past deadline last time and have %u outgoing "
            "connection%.*s (%s first)",
            n, n != 1, "s", mpq_cid2str(mpq_conn_id(mpq_mh_peek(&engine->conns_out)), cidtext));
        return 1;
    }
    if (mpq_mh_count(&engine->conns_tickable)) {
        *diff = 0;
        const unsigned n = mpq_mh_count(&engine->conns_tickable);
        LOG(MPQ_LOG_DEBUG, "next advisory tick is now: have %u tickable connection%.*s (%s first)",
            n, n != 1, "s",
            mpq_cid2str(mpq_conn_id(mpq_mh_peek(&engine->conns_tickable)), cidtext));
        mpq_busy_update(&engine->busy, mpq_mh_peek(&engine->conns_tickable), 1);
        return 1;
    }
    const struct mpq_attq_elem *next = mpq_attq_next(engine->attq);
    uint64_t tick_time;
    if (engine->pub.enp_flags & ENPUB_CAN_SEND) {
        if (!next) return 0;
        tick_time = next->ae_adv_time;
    } else if (next && next->ae_adv_time < engine->resume_sending_at) {
        tick_time = next->ae_adv_time;
    } else {
        next = nullptr;
        tick_time = engine->resume_sending_at;
    }
    // The difference is wrapped to 32 bits and goes negative once the time has passed. A tick at
    // 1,000,500 µs with now at 1,000,000 gives 500.
    const uint64_t now = mpq_time_now();
    *diff = (int)(int32_t)(tick_time - now);
    if (next) {
        if (next->ae_conn != engine->last_tick_conn || next->ae_why != engine->last_tick_why ||
            *diff >= engine->last_tick_diff) {
            LOG(MPQ_LOG_DEBUG, "next advisory tick is %d usec away: conn %s: %s", *diff,
                mpq_cid2str(mpq_conn_id(next->ae_conn), cidtext), mpq_attq_why2str(next->ae_why));
            engine->last_tick_conn = next->ae_conn;
            engine->last_tick_why = next->ae_why;
            engine->last_tick_diff = *diff;
        }
        // Due now, pacing, or a retransmission alarm about to ring.
        mpq_busy_update(&engine->busy, next->ae_conn,
                        *diff <= 0 || next->ae_why == AEW_PACER ||
                            (next->ae_why == 2 + AL_RETX_APP && *diff < 5000));
    } else {
        LOG(MPQ_LOG_DEBUG, "next advisory tick is %d usec away: resume sending", *diff);
    }
    return 1;
}

/* ---- destruction ---- */

static void print_stats(struct mpq_engine *engine) {
    FILE *f = engine->stats_fh;
    const struct conn_stats *s = &engine->conns_stats.s;
    auto ratio = [](uint64_t a, uint64_t b) { return b ? (double)a / (double)b : 0.0; };
    fprintf(f, "Aggregate connection stats collected by engine:\n");
    fprintf(f, "Connections: %u\n", engine->conns_stats.n);
    fprintf(f, "Ticks: %lu\n", (unsigned long)s->n_ticks);
    fprintf(f, "In:\n");
    fprintf(f, "    Total bytes: %lu\n", (unsigned long)s->in.bytes);
    fprintf(f, "    packets: %lu\n", (unsigned long)s->in.packets);
    fprintf(f, "    undecryptable packets: %lu\n", (unsigned long)s->in.undec_packets);
    fprintf(f, "    duplicate packets: %lu\n", (unsigned long)s->in.dup_packets);
    fprintf(f, "    error packets: %lu\n", (unsigned long)s->in.err_packets);
    fprintf(f, "    STREAM frame count: %lu\n", (unsigned long)s->in.stream_frames);
    fprintf(f, "    STREAM payload size: %lu\n", (unsigned long)s->in.stream_data_sz);
    fprintf(f, "    Header bytes: %lu; uncompressed: %lu; ratio %.3lf\n",
            (unsigned long)s->in.headers_comp, (unsigned long)s->in.headers_uncomp,
            ratio(s->in.headers_uncomp, s->in.headers_comp));
    fprintf(f, "    ACK frames: %lu\n", (unsigned long)s->in.n_acks);
    fprintf(f, "    ACK frames processed: %lu\n", (unsigned long)s->in.n_acks_proc);
    fprintf(f, "    ACK frames merged: %lu\n", (unsigned long)s->in.n_acks_merged);
    fprintf(f, "    DATAGRAM reassemblies dropped: %lu\n", (unsigned long)s->in.dg_reasm_dropped);
    fprintf(f, "    DATAGRAM ids let go early: %lu\n", (unsigned long)s->in.dg_ids_forgotten);
    fprintf(f, "Out:\n");
    fprintf(f, "    Total bytes: %lu\n", (unsigned long)s->out.bytes);
    fprintf(f, "    packets: %lu\n", (unsigned long)s->out.packets);
    fprintf(f, "    acked via loss record: %lu\n", (unsigned long)s->out.acked_via_loss);
    fprintf(f, "    acks: %lu\n", (unsigned long)s->out.acks);
    fprintf(f, "    retx packets: %lu\n", (unsigned long)s->out.retx_packets);
    fprintf(f, "    STREAM frame count: %lu\n", (unsigned long)s->out.stream_frames);
    fprintf(f, "    STREAM payload size: %lu\n", (unsigned long)s->out.stream_data_sz);
    fprintf(f, "    Header bytes: %lu; uncompressed: %lu; ratio %.3lf\n",
            (unsigned long)s->out.headers_comp, (unsigned long)s->out.headers_uncomp,
            ratio(s->out.headers_uncomp, s->out.headers_comp));
    fprintf(f, "    ACKs: %lu\n", (unsigned long)s->out.acks);
}

// Releases references in a fixed order: the outgoing heap, the tickable heap, the hashed
// connection's attq entry and hash slot, then anything left in the attq. After that, n_conns must
// be 0 and the helpers are freed.
void mpq_engine_destroy(struct mpq_engine *engine) {
    if (!engine) return;
    LOG(MPQ_LOG_DEBUG, "destroying engine");
    engine->flags |= ENG_DTOR;
    while (struct mpq_conn *conn = mpq_mh_pop(&engine->conns_out))
        engine_decref_conn(engine, conn, LSCONN_HAS_OUTGOING);
    while (struct mpq_conn *conn = mpq_mh_pop(&engine->conns_tickable))
        engine_decref_conn(engine, conn, LSCONN_TICKABLE);
    if (struct mpq_conn *conn = engine->hashed) {
        if (conn->cn_flags & LSCONN_ATTQ) {
            mpq_attq_remove(engine->attq, conn);
            engine_decref_conn(engine, conn, LSCONN_ATTQ);
        }
        unhash_conn(engine, conn);
        engine_decref_conn(engine, conn, LSCONN_HASHED);
    }
    if (engine->attq) {
        while (struct mpq_conn *conn = mpq_attq_pop(engine->attq, UINT64_MAX))
            engine_decref_conn(engine, conn, LSCONN_ATTQ);
        mpq_attq_destroy(engine->attq);
    }
    assert(engine->n_conns == 0);
    if (engine->stock_shash) mpq_stock_shared_hash_destroy(engine->stock_shash);
    if (engine->pub.enp_tokgen) mpq_tg_destroy(engine->pub.enp_tokgen);
    mpq_mm_cleanup(&engine->pub.enp_mm);
    free(engine->heap_elems);
    if (engine->flags & ENG_LOSE_PACKETS) regfree(&engine->lose_packets_re);
    // The stats are printed last; they use only the aggregate kept in the engine record.
    if (engine->stats_fh) print_stats(engine);
    delete engine;
}

/* ---- small accessors ---- */

struct mpq_engine_public *mpq_engine_get_public(struct mpq_engine *engine) {
    return &engine->pub;
}
unsigned mpq_engine_flags(const struct mpq_engine *engine) { return engine->flags; }
unsigned mpq_engine_n_conns(const struct mpq_engine *engine) { return engine->n_conns; }
void mpq_engine_batch_sizes(const struct mpq_engine *engine, unsigned *cur, unsigned *min,
                            unsigned *max) {
    *cur = engine->batch_size;
    *min = engine->min_batch_size;
    *max = engine->max_batch_size;
}
unsigned mpq_engine_quic_versions(const struct mpq_engine *engine) {
    return engine->pub.enp_settings.cfg_versions;
}
// from_now is a signed offset in microseconds from the current time.
unsigned mpq_engine_count_attq(struct mpq_engine *engine, int from_now) {
    return mpq_attq_count_before(engine->attq, mpq_time_now() + (int64_t)from_now);
}
