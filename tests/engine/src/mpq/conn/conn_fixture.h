// Test helper: a full connection on a scripted engine and path table (no
// sockets), with the server's side of the wire built by hand: packets are
// fed to the connection's packet-in operation, and what the connection hands
// out is read back frame by frame. Time is the test's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conn/path_manager.h"
#include "conn/zv_conn.h"
#include "mpq/conn/mpq_datagram.h"
#include "mpq/conn/mpq_full_conn.h"
#include "mpq/crypto/mpq_handshake.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/support/mpq_hash.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_version.h"
#include "support/log_capture.h"
#include "utils/hashmap.h"

namespace conntest {

// One frame of a packet the connection handed out.
struct OutFrame {
    // This is the frame type from the packet's frame record. bytes holds the frame's encoded
    // bytes, copied out of po_data from fe_off for fe_len bytes.
    unsigned type;
    std::string bytes;
};
// A snapshot that Collect takes of one outgoing packet before reporting it sent. frame_types is
// po_frame_types as it was, and frames follow the packet's frame-record iterator order.
struct OutPacket {
    uint8_t path_id;
    uint64_t packno;
    uint32_t frame_types;
    std::vector<OutFrame> frames;
};

// What the application sees through its stream callbacks.
struct App {
    // Every non-null stream given to on_new_stream, in arrival order. Calls with a null stream are
    // only counted, in null_streams.
    std::vector<mpq_stream *> new_streams;
    unsigned null_streams = 0;
    std::vector<mpq_datagram *> flows;
    std::vector<std::string> datagrams;
    unsigned dg_closed = 0;
    // Bytes are appended per stream id over every on_read call, so this holds all that the stream
    // has delivered so far.
    std::map<uint64_t, std::string> read;  // stream id -> bytes read
    std::set<uint64_t> closed;
    // This stays -1 until on_hsk_done runs.
    int hsk_status = -1;
    bool conn_closed = false;
};

// Every context the callbacks receive is the App passed to the connection, so a cast recovers it.
inline App *app_of(void *ctx) { return static_cast<App *>(ctx); }

// The ctx given at creation (the App) becomes the connection's context, which is what
// mpq_conn_get_ctx returns later.
inline mpq_conn_ctx_t *on_new_conn(void *ctx, mpq_conn *) {
    return reinterpret_cast<mpq_conn_ctx_t *>(ctx);
}
inline void on_conn_closed(mpq_conn *conn) { app_of(mpq_conn_get_ctx(conn))->conn_closed = true; }
// The App is returned as the stream context so that on_read and on_close can reach it. A null
// stream gets a null context, and on_close skips those.
inline mpq_stream_ctx_t *on_new_stream(void *ctx, mpq_stream *s) {
    if (!s) {
        ++app_of(ctx)->null_streams;
        return nullptr;
    }
    app_of(ctx)->new_streams.push_back(s);
    mpq_stream_wantread(s, 1);
    return reinterpret_cast<mpq_stream_ctx_t *>(ctx);
}
// Reads until mpq_stream_read returns 0 or less. On end of stream (0), or on an error other than
// EWOULDBLOCK, interest in reading is dropped; on EWOULDBLOCK it stays on so later data calls back
// again.
inline void on_read(mpq_stream *s, mpq_stream_ctx_t *ctx) {
    char buf[4096];
    ssize_t n;
    while ((n = mpq_stream_read(s, buf, sizeof(buf))) > 0)
        app_of(ctx)->read[s->id].append(buf, (size_t)n);
    if (n == 0 || (n < 0 && errno != EWOULDBLOCK)) mpq_stream_wantread(s, 0);
}
// The application never writes here; interest in writing is dropped at the first call.
inline void on_write(mpq_stream *s, mpq_stream_ctx_t *) { mpq_stream_wantwrite(s, 0); }
inline void on_close(mpq_stream *s, mpq_stream_ctx_t *ctx) {
    if (ctx) app_of(ctx)->closed.insert(s->id);
}
// Records each non-null flow and returns nullptr. on_datagram and on_dg_close find the App through
// dg->cb_ctx, not through this return value.
inline void *on_new_datagram(void *ctx, mpq_datagram *dg) {
    if (dg) app_of(ctx)->flows.push_back(dg);
    return nullptr;
}
inline void on_datagram(mpq_datagram *dg, const void *data, size_t size) {
    app_of(dg->cb_ctx)->datagrams.emplace_back(static_cast<const char *>(data), size);
}
inline void on_dg_close(mpq_datagram *dg) { ++app_of(dg->cb_ctx)->dg_closed; }
inline void on_hsk_done(mpq_conn *conn, int status) {
    if (App *a = app_of(mpq_conn_get_ctx(conn))) a->hsk_status = status;
}

// A positional initializer, so the order must follow mpq_stream_if's fields. Slots left nullptr
// are callbacks this fixture does not install.
inline const mpq_stream_if kAppIf = {
    on_new_conn, nullptr,  on_conn_closed, on_new_stream, on_new_datagram,
    on_read,     on_write, on_close,       on_datagram,   on_dg_close,
    on_hsk_done, nullptr,  nullptr,        nullptr,       nullptr,
};

// Each test calls Make once after SetUp. self_ lets the static AddToTickable reach the running
// fixture.
class ConnFixture : public ::testing::Test {
  public:
    static void SetUpTestSuite() { mpq_handshake_init(0); }

    // Zeroes enpub_ before the memory manager and settings are set up on it. Pacing is turned off,
    // and the tickable hook and packet-out memory hooks are routed into this fixture.
    void SetUp() override {
        app_ = App();
        now_ = 1000000;
        dropped_ = tickable_requests_ = 0;
        pending_.clear();
        memset(static_cast<void *>(&enpub_), 0, sizeof(enpub_));
        ASSERT_EQ(0, mpq_mm_init(&enpub_.enp_mm));
        mpq_engine_init_settings(&enpub_.enp_settings, 0);
        enpub_.enp_settings.cfg_cc_algo = 1;
        enpub_.enp_settings.cfg_pace_packets = 0;
        enpub_.enp_add_conn_to_tickable = &ConnFixture::AddToTickable;
        enpub_.enp_pmi = &kPmi;
        init_path_mananger(nullptr, nullptr, &pm_);
        enpub_.enp_path_manager = &pm_;
        self_ = this;
    }

    // The connection is destroyed before the path manager and memory manager it was built on.
    void TearDown() override {
        if (conn_) conn_->cn_if->ci_destroy(conn_);
        conn_ = nullptr;
        destroy_path_manager(&pm_);
        mpq_mm_cleanup(&enpub_.enp_mm);
        self_ = nullptr;
    }

    // The connection in a scheduling mode; path 0 exists and runs.
    void Make(int mode, bool hsk_done = true) {
        enpub_.enp_sched_mode = mode;
        // Path 0 must exist before the connection is created. AddPath adds it to neither a path
        // group nor pending_.
        AddPath(0, PATH_STATE_RUNNING);
        conn_ = mpq_gquic_full_conn_client_new(&enpub_, &kAppIf, &app_, 1u << MPQ_VER_DODUZI, 0,
                                               "access.test", 0, 1, nullptr, 0, now_);
        ASSERT_NE(nullptr, conn_);
        // This runs on_new_conn, which attaches the App as the connection's context.
        conn_->cn_if->ci_client_call_on_new(conn_);
        // Paths added before Make were parked in pending_. Paths added after Make are initialized
        // on the connection by AddPath itself.
        for (auto &[id, path] : pending_) mpq_conn_init_path_ctl(conn_, id);
        if (hsk_done) {
            // As if the handshake had succeeded; without keys packets go
            // out null-protected, and Deliver hands them in opened.
            fc()->fc_hsk_done = 1;
            fc()->fc_pub.cp_hsk_done = 1;
            fc()->fc_ver_neg.vn_state = VN_END;
            mpq_alarmset_unset(&fc()->fc_alset, AL_HANDSHAKE);
            // The handshake alarm is removed and the handshake stream stops wanting to write.
            mpq_stream_wantwrite(fc()->fc_hsk_stream, 0);
        }
    }

    // Only valid after Make has set conn_.
    full_conn *fc() { return full_conn_of(conn_); }

    // A path record with a stand-in socket, grouped by its local address.
    zv_path *AddPath(uint8_t id, int32_t state, const char *local = nullptr) {
        zv_path *p = static_cast<zv_path *>(calloc(1, sizeof(zv_path)));
        p->path_id = id;
        p->state = state;
        p->priority = PATH_PRIORITY;
        p->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
        mpq_path_reset_pinger(p);
        char text[32];
        snprintf(text, sizeof(text), "10.0.%u.1:0", (unsigned)id);
        zv_string_from_cstr(&p->local_text, local ? local : text);
        snprintf(p->if_name, sizeof(p->if_name), "veth%u", (unsigned)id);
        // Nonzero paths go into a path group; every path goes into the hash, keyed by its one-byte
        // path_id.
        if (id != 0) add_path_to_path_group(&pm_, p);
        mpq_hash_insert(pm_.paths, &p->path_id, 1, p, &p->hash_el);
        // A nonzero path gets its control state now if the connection exists; otherwise it waits
        // in pending_ for Make.
        if (conn_ && id != 0) mpq_conn_init_path_ctl(conn_, id);
        if (!conn_ && id != 0) pending_[id] = p;
        return p;
    }
    zv_path *Path(uint8_t id) { return paths_find(&pm_, id); }

    // The server's packet on a path: a public header, then the frames, taken
    // in as an opened packet (nothing to remove). Not owned: the record
    // points at the caller's bytes, which are overwritten once taken in.
    void Deliver(uint8_t path_id, uint64_t packno, const std::string &frames, bool owned = true) {
        mpq_packet_out po = {};
        po.po_packno = packno;
        // The 4-byte packet-number length fixes the header layout that the byte patch below relies
        // on.
        po.po_flags = GQUIC_PACKNO_LEN_4 << PO_BITS_SHIFT;
        po.po_path_id = path_id;
        unsigned char hdr[64];
        mpq_cid cid = {};
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid, &po, hdr, sizeof(hdr));
        ASSERT_GT(hl, 0);
        // The header ends with the 4-byte packet number, so hl - 5 is the byte before it. With hl
        // = 14, byte 9 is set to path_id.
        hdr[hl - 5] = path_id;  // the path-id byte precedes the packet number
        DeliverRaw(std::string(reinterpret_cast<char *>(hdr), (size_t)hl) + frames, true, owned);
    }

    // A datagram as it came off the wire; opened: skip decryption.
    void DeliverRaw(const std::string &dgram, bool opened, bool owned = true) {
        mpq_mm *mm = &enpub_.enp_mm;
        mpq_packet_in *pi = mpq_mm_get_packet_in(mm);
        ASSERT_NE(nullptr, pi);
        // scratch is a local copy. When not owned, pi_data points into it, and it is filled with
        // '#' once ci_packet_in returns, so any bytes the connection kept a reference to read as
        // '#'.
        std::string scratch(dgram);
        if (owned) {
            pi->pi_data = static_cast<unsigned char *>(mpq_mm_get_packet_in_buf(mm, dgram.size()));
            memcpy(pi->pi_data, dgram.data(), dgram.size());
            pi->pi_flags = PI_OWN_DATA;
        } else {
            pi->pi_data = reinterpret_cast<unsigned char *>(scratch.data());
        }
        packin_parse_state st = {};
        // A datagram that fails to parse goes back to the memory manager and counts in dropped_,
        // without reaching the connection.
        if (mpq_parse_packet_in_begin(pi, dgram.size(), 0, 8, &st) != 0) {
            mpq_mm_put_packet_in(mm, pi);
            dropped_++;
            return;
        }
        // The parse is given the connection's largest received packet number on the packet's own
        // path.
        mpq_gquic_be_parse_packet_in_finish(pi, &st,
                                            mpq_full_conn_largest_recv(conn_, pi->pi_path_id));
        // An opened packet is marked as already decrypted at forward-secure level, so no keys are
        // needed.
        if (opened) pi->pi_flags |= PI_OPENED | (ENC_LEV_FORW << PI_ENC_LEV_SHIFT);
        pi->pi_rx_time = now_;
        // The fixture holds one reference while ci_packet_in runs. The packet is returned to the
        // memory manager only if the connection kept no reference of its own.
        pi->pi_refcnt = 1;
        conn_->cn_if->ci_packet_in(conn_, pi);
        if (--pi->pi_refcnt == 0) mpq_mm_put_packet_in(mm, pi);
        std::fill(scratch.begin(), scratch.end(), '#');
    }

    unsigned Tick() { return conn_->cn_if->ci_tick(conn_, now_); }

    // Every packet the connection hands out now, reported sent at now_.
    std::vector<OutPacket> Collect() {
        std::vector<OutPacket> out;
        // Frames are copied out before ci_packet_sent hands the packet back. po_sent is stamped
        // with now_ first, so the connection sees it sent at the test's time.
        while (mpq_packet_out *po = conn_->cn_if->ci_next_packet_to_send(conn_, nullptr)) {
            OutPacket o{po->po_path_id, po->po_packno, po->po_frame_types, {}};
            packet_out_frec_iter it;
            for (frec *f = mpq_pofi_first(&it, po); f; f = mpq_pofi_next(&it))
                o.frames.push_back(
                    {f->fe_frame_type,
                     std::string(reinterpret_cast<char *>(po->po_data) + f->fe_off, f->fe_len)});
            out.push_back(o);
            po->po_sent = now_;
            conn_->cn_if->ci_packet_sent(conn_, po);
        }
        return out;
    }
    // Tick, then collect.
    std::vector<OutPacket> Run() {
        Tick();
        return Collect();
    }

    // path -1 counts across all paths. For example, two packets on paths 0 and 1 with one ACK each
    // give 2 for path -1 and 1 for path 1.
    static size_t CountFrames(const std::vector<OutPacket> &pk, unsigned type, int path = -1) {
        size_t n = 0;
        for (auto &p : pk)
            if (path < 0 || p.path_id == path)
                for (auto &f : p.frames) n += f.type == type;
        return n;
    }

    // Frame builders (server side).
    static std::string AckFrame(uint64_t high, uint64_t low, uint8_t path_id = 0) {
        mpq_rechist rh;
        mpq_rechist_init(&rh, 0, 0);
        // Every number from low to high is marked received. If low > high nothing is marked.
        for (uint64_t n = low; n <= high; ++n) mpq_rechist_received(&rh, n, 1);
        unsigned char buf[512];
        int miss = 0;
        uint64_t largest = 0;
        const int w = mpq_gquic_be_gen_ack_frame(
            buf, sizeof(buf), [](void *r) { return mpq_rechist_first((mpq_rechist *)r); },
            [](void *r) { return mpq_rechist_next((mpq_rechist *)r); }, &rh, 2, 1, path_id, &miss,
            &largest);
        mpq_rechist_cleanup(&rh);
        EXPECT_GT(w, 0);
        // If the generator fails, the string is empty and EXPECT_GT fails the test.
        return std::string(reinterpret_cast<char *>(buf), w > 0 ? (size_t)w : 0);
    }
    static std::string StreamFrame(uint64_t id, uint64_t off, const std::string &data,
                                   bool fin = false) {
        struct Cur {
            const std::string *d;
            size_t off;
        } cur{&data, 0};
        unsigned char buf[1500];
        const int w = mpq_gquic_be_gen_stream_frame(
            buf, data.size() + 32, id, off, fin, data.size(),
            [](void *c, void *b, size_t len, int *f) {
                Cur *cu = static_cast<Cur *>(c);
                const size_t n = std::min(len, cu->d->size() - cu->off);
                memcpy(b, cu->d->data() + cu->off, n);
                cu->off += n;
                *f = 0;
                return n;
            },
            &cur);
        EXPECT_GT(w, 0);
        return std::string(reinterpret_cast<char *>(buf), w > 0 ? (size_t)w : 0);
    }
    static std::string PingFrame(uint16_t code, uint16_t seq) {
        unsigned char buf[8];
        const int w = mpq_gquic_be_gen_ping_frame(buf, sizeof(buf), code, seq);
        return std::string(reinterpret_cast<char *>(buf), (size_t)w);
    }
    // Entries are appended in the given order, with room for 255 paths.
    static std::string PathsFrame(std::vector<std::pair<uint8_t, uint64_t>> entries) {
        paths_info info = {};
        info.max_paths = 255;
        for (auto &[id, rtt] : entries) info.paths[info.n_paths++] = {id, rtt};
        unsigned char buf[1024];
        const int w = mpq_gquic_be_gen_paths_frame(buf, sizeof(buf), &info);
        EXPECT_GT(w, 0);
        return std::string(reinterpret_cast<char *>(buf), (size_t)w);
    }
    static std::string ClosePathFrame(uint8_t id) {
        unsigned char buf[64];
        const int w = mpq_gquic_be_gen_close_path_frame(buf, sizeof(buf), id);
        return std::string(reinterpret_cast<char *>(buf), (size_t)w);
    }
    static std::string DatagramFrame(uint32_t flow, uint32_t seq, uint16_t off, bool more,
                                     const std::string &payload) {
        datagram_header h = {};
        h.FlowID = flow;
        h.Seq = seq;
        h.MoreFragments = more;
        h.FragOffset = off;
        h.HasLength = 1;
        unsigned char buf[1500];
        const int w =
            mpq_gquic_be_gen_datagram_frame(buf, sizeof(buf), (ssize_t)payload.size(), &h);
        EXPECT_GT(w, 0);
        // The generated header carries the payload's length (HasLength), and the payload itself is
        // appended after it.
        return std::string(reinterpret_cast<char *>(buf), (size_t)w) + payload;
    }

    static void AddToTickable(mpq_engine_public *, mpq_conn *) {
        if (self_) ++self_->tickable_requests_;
    }
    // Packet-out buffers are plain malloc and free; PmiRelease fills both release slots.
    static void *PmiAlloc(void *, void *, void *, unsigned short size, char) {
        return malloc(size);
    }
    static void PmiRelease(void *, void *, void *buf, char) { free(buf); }
    static inline const mpq_packout_mem_if kPmi = {PmiAlloc, PmiRelease, PmiRelease};
    static inline ConnFixture *self_ = nullptr;

    mpq_engine_public enpub_;
    path_manager pm_;
    mpq_conn *conn_ = nullptr;
    App app_;
    // The test's clock. The fixture never advances it; tests change it directly.
    uint64_t now_ = 1000000;
    unsigned tickable_requests_ = 0;
    unsigned dropped_ = 0;
    // Paths added before the connection exists, keyed by id, waiting for Make.
    std::map<uint8_t, zv_path *> pending_;
};

}  // namespace conntest
