// A stand-in for the connection as its streams see it: the public part with
// its queues and windows, a path table, one fake send controller per path
// that hands out packets from the real pools, and the connection's read,
// write and service passes. Also builds incoming STREAM frames on pool
// packets and parses what the streams wrote. Header-only: used by the stream
// tests and the stream benchmark.
#pragma once

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mpq/stream/mpq_cfcw.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/engine/mpq_settings.h"
#include "mpq/stream/mpq_spi.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_version.h"

namespace fake {

struct SendCtl {
    uint8_t path_id = 0;
    bool can_send = true;
    bool delayed = false;
    int packets_left = INT_MAX;  // new packets it may still hand out
    bool recycle = false;        // acknowledge and free a full packet at once (benchmarks)
    int turn_on_fin_result = -1;
    unsigned turn_on_fin_calls = 0;
    unsigned scheduled_bytes = 0;
    std::vector<uint64_t> elided;
    std::vector<mpq_packet_out *> packets;  // in the order they were handed out
    mpq_packet_out *open = nullptr;         // the packet still taking frames
};

// One STREAM frame read back from a written packet.
struct SentFrame {
    uint8_t path_id;
    uint64_t stream_id;
    uint64_t offset;
    std::string data;
    bool fin;
};

class Conn {
  public:
    static constexpr uint16_t kPackSize = 1370;

    explicit Conn(uint32_t conn_window = 0) {
        memset(&pub, 0, sizeof(pub));
        mpq_mm_init(&mm);
        mpq_engine_init_settings(&settings, 0);
        if (conn_window) settings.cfg_conn_window = conn_window;
        pub.cp_stream_if = &kIf;
        pub.lconn = reinterpret_cast<mpq_conn *>(this);
        pub.cp_settings = &settings;
        pub.cp_pf = &mpq_parse_funcs_gquic_Q039;
        pub.mm = &mm;
        pub.path = this;  // the send controllers find their connection through it
        pub.cp_pack_size = kPackSize;
        pub.cp_tag_len = GQUIC_PACKET_HASH_SZ;
        mpq_conn_public_init_queues(&pub);
        mpq_cfcw_init(&pub.cfcw, &pub, settings.cfg_conn_window);
        pub.conn_cap.cc_max = UINT64_MAX / 2;
        for (unsigned i = 0; i < MPQ_MAX_PATHS; ++i) {
            ctls[i].path_id = (uint8_t)i;
            pub.send_ctls[i] = reinterpret_cast<mpq_send_ctl *>(&ctls[i]);
        }
        paths = {{0, 1, MPQ_PATH_RUNNING}};
    }

    ~Conn() {
        for (auto &ctl : ctls)
            for (mpq_packet_out *po : ctl.packets)
                mpq_packet_out_destroy(po, &mm, nullptr, nullptr, nullptr);
        mpq_mm_cleanup(&mm);
    }

    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    static Conn *of(const mpq_conn_public *cp) { return reinterpret_cast<Conn *>(cp->lconn); }
    static SendCtl *ctl(mpq_send_ctl *c) { return reinterpret_cast<SendCtl *>(c); }
    static const SendCtl *ctl(const mpq_send_ctl *c) {
        return reinterpret_cast<const SendCtl *>(c);
    }

    // A STREAM frame on a pool packet holding a copy of data.
    stream_frame *frame(uint64_t stream_id, uint64_t offset, const std::string &data,
                        bool fin = false) {
        mpq_packet_in *pi = mpq_mm_get_packet_in(&mm);
        const size_t sz = data.size() ? data.size() : 1;
        pi->pi_data = (unsigned char *)mpq_mm_get_packet_in_buf(&mm, sz);
        pi->pi_data_sz = (uint16_t)sz;
        pi->pi_flags |= PI_OWN_DATA;
        memcpy(pi->pi_data, data.data(), data.size());
        pi->pi_refcnt = 1;
        stream_frame *f = (stream_frame *)mpq_malo_get(mm.malo.stream_frame);
        memset(f, 0, sizeof(*f));
        f->packet_in = pi;
        f->stream_id = (uint32_t)stream_id;
        f->data_frame.df_data = pi->pi_data;
        f->data_frame.df_offset = offset;
        f->data_frame.df_size = (uint16_t)data.size();
        f->data_frame.df_fin = fin;
        return f;
    }

    // Every STREAM frame written so far, packet by packet, path by path.
    std::vector<SentFrame> sent_frames() const {
        std::vector<SentFrame> out;
        for (const auto &c : ctls)
            for (mpq_packet_out *po : c.packets) {
                packet_out_frec_iter it;
                for (frec *f = mpq_pofi_first(&it, po); f; f = mpq_pofi_next(&it)) {
                    if (f->fe_frame_type != QUIC_FRAME_STREAM) continue;
                    stream_frame sf;
                    if (pub.cp_pf->pf_parse_stream_frame(po->po_data + f->fe_off, f->fe_len,
                                                         &sf) < 0)
                        continue;
                    out.push_back({po->po_path_id, sf.stream_id, sf.data_frame.df_offset,
                                   std::string((const char *)sf.data_frame.df_data,
                                               sf.data_frame.df_size),
                                   sf.data_frame.df_fin != 0});
                }
            }
        return out;
    }

    // The bytes a stream wrote, in offset order; every frame must continue
    // where the previous one ended.
    std::string sent_data(uint64_t stream_id, bool *contiguous = nullptr,
                          bool *fin = nullptr) const {
        std::map<uint64_t, SentFrame> by_off;
        for (auto &f : sent_frames())
            if (f.stream_id == stream_id) by_off.emplace(f.offset, f);
        std::string data;
        bool ok = true, got_fin = false;
        for (auto &[off, f] : by_off) {
            if (off != data.size()) ok = false;
            data += f.data;
            got_fin = got_fin || f.fin;
        }
        if (contiguous) *contiguous = ok;
        if (fin) *fin = got_fin;
        return data;
    }

    // Incoming packet records that are neither free nor held by a frame: 0
    // once every frame let its packet go.
    unsigned packets_in_held() {
        unsigned n_out = 0, n_free = 0;
        for (void *p = mpq_malo_first(mm.malo.packet_in); p; p = mpq_malo_next(mm.malo.packet_in))
            ++n_out;
        mpq_packet_in *pi;
        TAILQ_FOREACH(pi, &mm.free_packets_in, pi_next) ++n_free;
        return n_out - n_free;
    }

    // The connection's passes.
    void read_pass() { pass(&pub.read_streams, offsetof(mpq_stream, next_read_stream), "read",
                            mpq_stream_dispatch_read_events); }
    void write_pass() { pass(&pub.write_streams, offsetof(mpq_stream, next_write_stream), "write",
                             mpq_stream_dispatch_write_events); }
    // on_close, then free; a stream asking for an abort is noted.
    void service_pass() {
        std::vector<mpq_stream *> due;
        mpq_stream *s;
        TAILQ_FOREACH(s, &pub.service_streams, next_service_stream) due.push_back(s);
        for (mpq_stream *st : due) {
            if (st->sm_qflags & SMQF_ABORT_CONN_DUE) ++aborts;
            if (st->sm_qflags & SMQF_ONCLOSE_DUE) mpq_stream_call_on_close(st);
            if (st->sm_qflags & SMQF_FREE_DUE) {
                ++freed;
                mpq_stream_destroy(st);
            }
        }
    }

    mpq_conn_public pub;
    mpq_mm mm;
    mpq_engine_settings settings;
    SendCtl ctls[MPQ_MAX_PATHS];
    std::vector<mpq_path_view> paths;  // the path table in its iteration order
    unsigned tickable = 0;
    bool in_callback = false;
    unsigned aborts = 0, freed = 0;

  private:
    void pass(mpq_stream_tailq *q, size_t link, const char *name, void (*dispatch)(mpq_stream *)) {
        stream_prio_iter spi;
        mpq_spi_init(&spi, TAILQ_FIRST(q), TAILQ_LAST(q, mpq_stream_tailq), link, &pub, name,
                     nullptr, nullptr);
        in_callback = true;
        for (mpq_stream *s = mpq_spi_first(&spi); s; s = mpq_spi_next(&spi)) dispatch(s);
        in_callback = false;
    }

    static void add_to_tickable(mpq_conn_public *cp) { ++of(cp)->tickable; }
    static int is_in_callback(const mpq_conn_public *cp) { return of(cp)->in_callback; }
    static int path_at(const mpq_conn_public *cp, unsigned idx, mpq_path_view *pv) {
        const Conn *c = of(cp);
        if (idx >= c->paths.size()) return -1;
        *pv = c->paths[idx];
        return 0;
    }

    mpq_packet_out *new_packet(SendCtl *c) {
        if (c->packets_left <= 0) return nullptr;
        mpq_packet_out *po =
            mpq_packet_out_new(&mm, nullptr, 1, pub.cp_pf, MPQ_VER_DODUZI, 0, GQUIC_PACKNO_LEN_2,
                               nullptr, nullptr, pub.path, pub.cp_pack_size);
        if (!po) return nullptr;
        --c->packets_left;
        if (c->recycle) {
            if (c->open) {
                mpq_packet_out_ack_streams(c->open);
                mpq_packet_out_destroy(c->open, &mm, nullptr, nullptr, nullptr);
                c->packets.clear();
            }
        }
        c->packets.push_back(po);
        return po;
    }

    static mpq_packet_out *get_packet_for_stream(mpq_send_ctl *sc, unsigned need, void *,
                                                 const mpq_stream *stream) {
        SendCtl *c = ctl(sc);
        Conn *conn = of(stream->conn_pub);
        if (c->open && (unsigned)(c->open->po_n_alloc - c->open->po_data_sz) >= need) return c->open;
        c->open = conn->new_packet(c);
        return c->open;
    }
    static mpq_packet_out *new_packet_out(mpq_send_ctl *sc, unsigned, void *path) {
        return static_cast<Conn *>(path)->new_packet(ctl(sc));
    }
    static void scheduled_one(mpq_send_ctl *sc, mpq_packet_out *po) {
        po->po_flags |= PO_SCHED;
        ctl(sc)->scheduled_bytes += po->po_data_sz;
    }
    static int turn_on_fin(mpq_send_ctl *sc, const mpq_stream *) {
        ++ctl(sc)->turn_on_fin_calls;
        return ctl(sc)->turn_on_fin_result;
    }
    static void elide_stream_frames(mpq_send_ctl *sc, uint64_t stream_id) {
        ctl(sc)->elided.push_back(stream_id);
    }
    static int can_send(mpq_send_ctl *sc) { return ctl(sc)->can_send; }
    static int have_delayed(const mpq_send_ctl *sc) { return ctl(sc)->delayed; }
    static enum packno_bits packno_bits(mpq_send_ctl *) { return GQUIC_PACKNO_LEN_2; }
    static void incr_bytes_scheduled(mpq_send_ctl *sc, unsigned n) {
        ctl(sc)->scheduled_bytes += n;
    }

    static inline const mpq_conn_stream_if kIf = {
        add_to_tickable, is_in_callback, path_at,      get_packet_for_stream,
        new_packet_out,  scheduled_one,  turn_on_fin,  elide_stream_frames,
        can_send,        have_delayed,   packno_bits,  incr_bytes_scheduled,
    };
};

}  // namespace fake
