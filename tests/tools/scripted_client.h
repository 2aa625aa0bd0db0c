// Test helper: a scripted client at packet level, built from the client's own
// pieces (crypto record, header writer and parser, frame writers and parsers,
// receive history). It writes the packets a test asks for, one path-id byte
// and one packet-number space per path, and opens and reads what the server
// side sends back. No connection logic: the test decides every frame.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_handshake.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/engine/mpq_settings.h"
#include "mpq/sendctl/mpq_rechist.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_version.h"
#include "peer/peer_conn.h"

namespace sclient {

inline const unsigned char *ub(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

struct Frame {
    enum quic_frame_type type;
    std::string bytes;
};

// A packet from the server side, opened.
struct ServerPacket {
    uint8_t path_id = 0;
    uint64_t packno = 0;
    int level = -1;
    std::vector<Frame> frames;
    bool has(enum quic_frame_type t) const {
        for (const auto &f : frames)
            if (f.type == t) return true;
        return false;
    }
};

// Frame writers over the client's own code.
inline std::string stream_frame(uint32_t id, uint64_t off, const std::string &data, bool fin,
                                bool with_len = true) {
    struct Src {
        const std::string *d;
        size_t pos;
    } src{&data, 0};
    auto read = [](void *ctx, void *buf, size_t len, int *fin_out) -> size_t {
        Src *s = static_cast<Src *>(ctx);
        const size_t n = std::min(len, s->d->size() - s->pos);
        memcpy(buf, s->d->data() + s->pos, n);
        s->pos += n;
        *fin_out = 0;
        return n;
    };
    unsigned char buf[2048];
    // Room for exactly the frame without its length field when asked to.
    const size_t hdr = mpq_calc_stream_frame_header_sz_gquic(id, off, (unsigned)data.size());
    const size_t room = with_len ? sizeof(buf) : hdr + data.size();
    const int n = mpq_gquic_be_gen_stream_frame(buf, room, id, off, fin, data.size(), read, &src);
    EXPECT_GT(n, 0);
    return std::string(reinterpret_cast<char *>(buf), n > 0 ? (size_t)n : 0);
}

inline std::string ping_frame(uint16_t code, uint16_t seq) {
    unsigned char b[8];
    EXPECT_EQ(5, mpq_gquic_be_gen_ping_frame(b, sizeof(b), code, seq));
    return std::string(reinterpret_cast<char *>(b), 5);
}

inline std::string datagram_frame(uint32_t flow, uint32_t seq, uint16_t off, bool more,
                                  const std::string &data, bool ack = true) {
    datagram_header h = {};
    h.FlowID = flow;
    h.Seq = seq;
    h.HasAck = ack;
    h.MoreFragments = more;
    h.FragOffset = off;
    h.HasLength = 1;
    std::string f(mpq_gquic_be_datagram_frame_size(&h, data.size()), '\0');
    unsigned char *b = reinterpret_cast<unsigned char *>(f.data());
    const int hl = mpq_gquic_be_gen_datagram_frame(b, f.size(), (ssize_t)data.size(), &h);
    EXPECT_GT(hl, 0);
    memcpy(b + hl, data.data(), data.size());
    return f;
}

inline std::string path_info_frame(uint8_t id, uint8_t prio, const char *addr, const char *nic) {
    path_info pi = {id, prio, addr, nic};
    unsigned char b[256];
    const int n = mpq_gquic_be_gen_path_info_frame2(b, sizeof(b), &pi);
    EXPECT_GT(n, 0);
    return std::string(reinterpret_cast<char *>(b), n > 0 ? (size_t)n : 0);
}

inline std::string close_path_frame(uint8_t id) {
    unsigned char b[8];
    const int n = mpq_gquic_be_gen_close_path_frame(b, sizeof(b), id);
    return std::string(reinterpret_cast<char *>(b), n > 0 ? (size_t)n : 0);
}

inline std::string rst_frame(uint32_t stream_id, uint64_t offset, uint32_t code) {
    unsigned char b[32];
    const int n = mpq_gquic_be_gen_rst_frame(b, sizeof(b), stream_id, offset, code);
    return std::string(reinterpret_cast<char *>(b), n > 0 ? (size_t)n : 0);
}

inline std::string connection_close_frame(uint32_t code, const std::string &reason) {
    unsigned char b[256];
    const int n = mpq_gquic_be_gen_connect_close_frame(b, sizeof(b), code, reason.data(),
                                                       (int)reason.size());
    return std::string(reinterpret_cast<char *>(b), n > 0 ? (size_t)n : 0);
}

class Client {
  public:
    // Sealed packets after the handshake, as the engine's default; 1 asks
    // for cleartext mode (NENC in the hello).
    explicit Client(int cleartext = MPQ_DF_CLEARTEXT) {
        memset(static_cast<void *>(&enpub_), 0, sizeof(enpub_));
        EXPECT_EQ(0, mpq_mm_init(&enpub_.enp_mm));
        mpq_engine_init_settings(&enpub_.enp_settings, 0);
        enpub_.enp_settings.cfg_cleartext = (uint32_t)cleartext;
        cid_.len = 8;
        for (int i = 0; i < 8; ++i) cid_.idbuf[i] = (uint8_t)(0xA0 + i);
        es_ = mpq_enc_session_create_client(nullptr, "127.0.0.1:443", &enpub_, nullptr, 0, &cid_);
        EXPECT_TRUE(es_);
    }
    ~Client() {
        mpq_enc_session_destroy(es_);
        for (auto &kv : rh_) mpq_rechist_cleanup(&kv.second);
        mpq_mm_cleanup(&enpub_.enp_mm);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Headers carry the version, as before a server packet arrived.
    bool send_version = false;

    mpq_enc_session *es() { return es_; }
    const mpq_cid &cid() const { return cid_; }
    bool hsk_done() { return mpq_enc_session_is_hsk_done(es_) != 0; }

    // A sealed packet of these frames on a path; packno 0 writes an
    // unnumbered one, otherwise the path's next number is used.
    std::string packet(uint8_t path_id, const std::string &frames, bool numbered = true,
                       bool hello = false, uint64_t *packno_out = nullptr) {
        const uint64_t packno = numbered ? ++next_packno_[path_id] : 0;
        if (packno_out) *packno_out = packno;
        mpq_packet_out po = {};
        po.po_packno = packno;
        po.po_path_id = path_id;
        po.po_flags =
            PO_HAS_CID | ((numbered ? GQUIC_PACKNO_LEN_4 : GQUIC_PACKNO_LEN_1) << PO_BITS_SHIFT);
        unsigned char hdr[64], out[2048];
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po, hdr, sizeof(hdr));
        EXPECT_GT(hl, 0);
        size_t n = 0;
        const int lev = gquic_encrypt_buf(es_, 0, path_id, packno, hdr, (size_t)hl, ub(frames),
                                          frames.size(), out, sizeof(out), &n, hello);
        EXPECT_GE(lev, 0);
        return std::string(reinterpret_cast<char *>(out), lev >= 0 ? n : 0);
    }

    // Opens a server packet and splits its frames; false when it does not
    // open or a frame does not parse. Numbered packets go into the path's
    // receive history.
    bool open(const std::string &pkt, uint64_t now, ServerPacket *sp) {
        std::string copy = pkt;
        mpq_packet_in pi = {};
        pi.pi_data = reinterpret_cast<unsigned char *>(copy.data());
        packin_parse_state st = {};
        if (mpq_parse_packet_in_begin(&pi, copy.size(), 0, 8, &st) != 0) return false;
        mpq_rechist &rh = rechist(pi.pi_path_id);
        mpq_gquic_be_parse_packet_in_finish(&pi, &st, mpq_rechist_largest_packno(&rh));
        size_t hl = pi.pi_header_sz, out_len = 0;
        unsigned char out[GQUIC_DEC_BUF_SZ];
        const int lev = mpq_enc_session_decrypt(
            es_, 0, pi.pi_path_id, pi.pi_packno, pi.pi_data, &hl, copy.size() - hl,
            pi.pi_nonce_off ? pi.pi_data + pi.pi_nonce_off : nullptr, out, sizeof(out), &out_len);
        if (lev < 0) return false;
        sp->path_id = pi.pi_path_id;
        sp->packno = pi.pi_packno;
        sp->level = lev;
        sp->frames.clear();
        if (pi.pi_packno && mpq_rechist_received(&rh, pi.pi_packno, now) != RECHIST_OK)
            return false;
        const unsigned char *p = out + hl;
        size_t left = out_len - hl;
        const parse_funcs *pf = &mpq_parse_funcs_gquic_Q039;
        while (left > 0) {
            const enum quic_frame_type t = pf->pf_parse_frame_type(p, left);
            const int n = peer_frame_len(t, p, left);
            if (n <= 0 || (size_t)n > left) return false;
            sp->frames.push_back({t, std::string(reinterpret_cast<const char *>(p), (size_t)n)});
            if (t == QUIC_FRAME_STREAM) take_stream(sp->frames.back().bytes);
            p += n;
            left -= (size_t)n;
        }
        return true;
    }

    static const mpq_packno_range *rechist_first(void *r) {
        return mpq_rechist_first(static_cast<mpq_rechist *>(r));
    }
    static const mpq_packno_range *rechist_next(void *r) {
        return mpq_rechist_next(static_cast<mpq_rechist *>(r));
    }

    // An ACK frame of what arrived on the path.
    std::string ack_frame(uint8_t path_id, uint64_t now) {
        mpq_rechist &rh = rechist(path_id);
        unsigned char b[1024];
        int miss = 0;
        uint64_t largest = 0;
        const int n =
            mpq_gquic_be_gen_ack_frame(b, sizeof(b), rechist_first, rechist_next, &rh, now,
                                       mpq_rechist_largest_recv(&rh), path_id, &miss, &largest);
        return n > 0 ? std::string(reinterpret_cast<char *>(b), (size_t)n) : std::string();
    }

    // Bytes received in order on a stream, and whether its FIN came.
    const std::string &stream(uint32_t id) { return streams_[id].data; }
    bool stream_fin(uint32_t id) { return streams_[id].fin; }

    // Hello, REJ, full hello, SHLO through a server-side object with
    // receive(bytes, now) and drain(now). True when the client completed.
    template <class Server>
    bool handshake(Server &srv, uint64_t now, uint8_t path_id = 0) {
        for (int round = 0; round < 2; ++round) {
            unsigned char buf[4096];
            size_t len = sizeof(buf);
            if (mpq_enc_session_gen_chlo(es_, 0, buf, &len) != 0) return false;
            const std::string chlo(reinterpret_cast<char *>(buf), len);
            // The hello spans packets of at most 1200 frame bytes.
            for (size_t off = 0; off < chlo.size(); off += 1200) {
                const std::string piece = chlo.substr(off, 1200);
                if (srv.receive(
                        packet(path_id, stream_frame(1, hsk_out_ + off, piece, false), true, true),
                        now) != 0)
                    return false;
            }
            hsk_out_ += chlo.size();
            // Packets under a key the client has not got yet are dropped,
            // as the client drops them.
            for (const auto &o : srv.drain(now)) {
                ServerPacket sp;
                open(o.bytes, now, &sp);
            }
            const std::string &in = streams_[1].data;
            if (in.size() <= hsk_read_) return false;
            const std::string reply = in.substr(hsk_read_);
            hsk_read_ = in.size();
            const int rc = mpq_enc_session_handle_chlo_reply(es_, ub(reply), (int)reply.size());
            if (rc != HS_SHLO) return false;
            if (hsk_done()) return true;
        }
        return false;
    }

  private:
    struct InStream {
        std::map<uint64_t, std::string> pending;
        std::string data;
        bool fin = false;
        uint64_t fin_off = UINT64_MAX;
    };

    mpq_rechist &rechist(uint8_t path_id) {
        auto it = rh_.find(path_id);
        if (it == rh_.end()) {
            it = rh_.emplace(path_id, mpq_rechist{}).first;
            mpq_rechist_init(&it->second, 0, 256);
        }
        return it->second;
    }

    void take_stream(const std::string &bytes) {
        struct stream_frame sf = {};
        if (mpq_gquic_be_parse_stream_frame(ub(bytes), bytes.size(), &sf) <= 0) return;
        InStream &s = streams_[sf.stream_id];
        const std::string data(reinterpret_cast<const char *>(sf.data_frame.df_data),
                               sf.data_frame.df_size);
        if (sf.data_frame.df_fin) s.fin_off = sf.data_frame.df_offset + data.size();
        // Copies of the same bytes may come cut differently: keep the longest.
        if (!data.empty()) {
            std::string &slot = s.pending[sf.data_frame.df_offset];
            if (data.size() > slot.size()) slot = data;
        }
        for (auto it = s.pending.begin(); it != s.pending.end();) {
            const uint64_t have = s.data.size();
            if (it->first > have) break;
            if (it->first + it->second.size() > have)
                s.data += it->second.substr((size_t)(have - it->first));
            it = s.pending.erase(it);
        }
        if (s.data.size() == s.fin_off) s.fin = true;
    }

    mpq_engine_public enpub_;
    mpq_cid cid_ = {};
    mpq_enc_session *es_ = nullptr;
    std::map<uint8_t, uint64_t> next_packno_;
    std::map<uint8_t, mpq_rechist> rh_;
    std::map<uint32_t, InStream> streams_;
    uint64_t hsk_out_ = 0;
    size_t hsk_read_ = 0;
};

}  // namespace sclient
