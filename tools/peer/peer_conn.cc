#include "peer/peer_conn.h"

#include <algorithm>
#include <cstring>

#include "mpq/conn/mpq_alarmset.h"
#include "mpq/conn/mpq_datagram.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/crypto/mpq_tag_msg.h"
#include "mpq/engine/mpq_settings.h"
#include "mpq/sendctl/mpq_rechist.h"
#include "mpq/sendctl/mpq_send_ctl.h"
#include "mpq/stream/mpq_data_in_if.h"
#include "mpq/stream/mpq_di_hash.h"
#include "mpq/support/mpq_hash.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_version.h"
#include "utils/zv_gob.h"

// Largest datagram either side sends.
#define PEER_PACK_SIZE 1370
// The diversification nonce a header carries while the initial key is used.
#define PEER_NONCE_ROOM GQUIC_NONCE_SZ
// Headers carry 4-byte packet numbers; packets are made for 1-byte ones.
#define PEER_PACKNO_ROOM 3u
// Frames the client acknowledges and so does this side (the client's mask).
#define PEER_ACKABLE 0x381001D2u
// Datagram fragments: payload pieces of at most 1300 bytes, the first one
// with the 11-byte proxy header.
#define PEER_DG_PIECE 1300
#define PEER_DG_HEADER 11
// The smallest ring of bytes waiting on a stream.
#define PEER_RING_MIN 4096u
// Rings of finished streams kept for new ones, in bytes: a new stream's
// ring is then memory that is mapped and likely still in cache.
#define PEER_SPARE_RINGS (32u << 20)

struct PeerConn::Path {
    PathState state = PATH_NONE;
    mpq_rechist rechist = {};
    mpq_alarmset alset = {};
    mpq_send_ctl ctl = {};
    bool ack_due = false, withhold_acks = false;
    int drop_out = 0, drop_in = 0;
    std::vector<uint16_t> ping_replies, ping_requests;
    std::vector<std::pair<uint16_t, uint64_t>> ping_responses;
    std::deque<std::string> frames_out;  // complete frames queued for this path
    struct Dgram {
        std::string frame;
        bool numbered;
    };
    std::deque<Dgram> dgrams_out;
    std::vector<PeerFrame> frames;
    std::vector<PeerAck> acks;
    std::vector<uint64_t> sent;
    PathStats stats;
    // Numbers up to it were the client's before the path was closed and
    // rebuilt: a packet that late is dropped.
    uint64_t late_floor = 0;
    uint64_t probe_rtt = 0;   // set_probe_rtt
    unsigned rtos_heard = 0;  // its time-outs in a row when the client was last heard on it
};

struct PeerConn::InStream {
    data_in *di = nullptr;
    uint64_t read_off = 0;
    uint64_t window = 0;  // offset up to which this side lets the client send
    std::string data;
    bool fin = false;
    bool touched = false;  // listed in touched_
    int64_t reset_code = -1;
    ~InStream() {
        if (di) di->di_if->di_destroy(di);
    }
};

// The bytes not yet put into frames wait in a ring, so taking them from the
// front and adding at the back never moves them; the ring grows (one copy of
// what waits) only when what waits and what is added do not fit. Its memory
// is not cleared first: every byte is written before it is read.
struct PeerConn::OutStream {
    std::unique_ptr<char[]> buf;
    size_t cap = 0;
    size_t head = 0;       // the first unsent byte
    size_t unsent = 0;     // bytes at buf[head] on, wrapping at cap
    uint64_t off = 0;      // stream offset of buf[head]
    uint64_t max_off = 0;  // the client's window
    bool fin_queued = false, fin_sent = false, reset = false;
    bool noted = false;  // listed in sent_from_
};

static void peer_attq_noop(struct mpq_engine_public *, struct mpq_conn *, uint64_t, unsigned) {}
static void peer_internal_error(struct mpq_conn_public *, const char *) {}

PeerConn::PeerConn(const PeerIdentity *identity) : identity_(identity) {
    memset(static_cast<void *>(&enpub_), 0, sizeof(enpub_));
    mpq_mm_init(&enpub_.enp_mm);
    mpq_engine_init_settings(&enpub_.enp_settings, 0);
    enpub_.enp_settings.cfg_pace_packets = 0;
    enpub_.enp_add_conn_to_attq = peer_attq_noop;
    conn_.cn_pf = &mpq_parse_funcs_gquic_Q039;
    conn_.cn_version = 0;
    npath_.np_pack_size = PEER_PACK_SIZE;
    pub_.lconn = &conn_;
    pub_.cp_pf = &mpq_parse_funcs_gquic_Q039;
    pub_.mm = &enpub_.enp_mm;
    pub_.cp_packets_out = mpq_malo_create(sizeof(mpq_packet_out));
    pub_.path = &npath_;
    pub_.cp_pack_size = PEER_PACK_SIZE;
    pub_.cp_max_ack_delay = 25000;
    pub_.cp_hsk_done = 1;
    pub_.cp_internal_error = peer_internal_error;
    mpq_conn_public_init_queues(&pub_);
    dg_table_ = mpq_hash_create();
}

PeerConn::~PeerConn() {
    for (auto &p : paths_)
        if (p) {
            mpq_send_ctl_cleanup(&p->ctl);
            mpq_rechist_cleanup(&p->rechist);
        }
    in_.clear();
    if (dg_table_) {
        std::vector<mpq_datagram *> flows;
        for (mpq_hash_elem *el = mpq_hash_first(dg_table_); el; el = mpq_hash_next(dg_table_))
            flows.push_back(static_cast<mpq_datagram *>(el->qhe_value));
        for (mpq_datagram *flow : flows) {
            mpq_datagram_remove(dg_table_, flow);
            mpq_datagram_destroy(flow);
        }
        mpq_hash_destroy(dg_table_);
    }
    mpq_malo_destroy(pub_.cp_packets_out);
    mpq_mm_cleanup(&enpub_.enp_mm);
}

PeerConn::Path *PeerConn::path(uint8_t id, bool create) {
    if (id >= MPQ_MAX_PATHS) return nullptr;
    if (!paths_[id] && create) {
        auto p = std::make_unique<Path>();
        mpq_rechist_init(&p->rechist, 0, 256);
        mpq_alarmset_init(&p->alset, &conn_);
        if (!mpq_send_ctl_init(&p->ctl, &p->alset, &enpub_, nullptr, &pub_, 0, id)) return nullptr;
        pub_.send_ctls[id] = &p->ctl;
        paths_[id] = std::move(p);
    }
    return paths_[id].get();
}

const PeerConn::Path *PeerConn::path(uint8_t id) const {
    return id < MPQ_MAX_PATHS ? paths_[id].get() : nullptr;
}

bool PeerConn::path_usable(uint8_t id) const {
    const Path *p = path(id);
    return p && p->state == PATH_LIVE;
}

void PeerConn::set_probe_rtt(uint8_t id, uint64_t rtt_us) {
    if (Path *p = path(id, false)) p->probe_rtt = rtt_us;
}

uint8_t PeerConn::stream_path() const {
    if (sched_mode_ == MPQ_SCHED_FAST_SWITCHING) {
        // The probes' RTT, fresh on an idle path too (a smoothed RTT from
        // ACKs stops where the path's data stopped), else the data's; 0
        // unknown.
        auto rtt = [this](unsigned i) {
            return paths_[i]->probe_rtt ? paths_[i]->probe_rtt : pub_.rtt_stats[i].srtt;
        };
        int best = -1;
        for (unsigned i = 1; i < MPQ_MAX_PATHS; ++i)
            if (path_usable((uint8_t)i) &&
                (best < 0 || (rtt(i) && (!rtt((unsigned)best) || rtt(i) < rtt((unsigned)best)))))
                best = (int)i;
        if (best > 0) return (uint8_t)best;
    } else {
        for (unsigned i = 1; i < MPQ_MAX_PATHS; ++i)
            if (path_usable((uint8_t)i)) return (uint8_t)i;
    }
    return 0;
}

/* ---- receiving ---- */

int peer_parse_client_header(const unsigned char *data, size_t len, PeerHeader *h) {
    if (len == 0 || len > GQUIC_MAX_PACKET_IN) return -1;
    const unsigned flags = data[0];
    // Client packets carry no nonce and are never resets; 0x40 and 0x80
    // belong to other header kinds.
    if (flags & (PACKET_PUBLIC_FLAGS_RST | PACKET_PUBLIC_FLAGS_NONCE | 0xC0)) return -1;
    size_t pos = 1;
    *h = PeerHeader();
    if (flags & PACKET_PUBLIC_FLAGS_CID) {
        if (len < pos + GQUIC_CID_LEN) return -1;
        h->cid.len = GQUIC_CID_LEN;
        memcpy(h->cid.idbuf, data + pos, GQUIC_CID_LEN);
        h->has_cid = true;
        pos += GQUIC_CID_LEN;
    }
    if (flags & PACKET_PUBLIC_FLAGS_VERSION) {
        if (len < pos + 4) return -1;
        const uint32_t tag = mpq_ver2tag(MPQ_VER_DODUZI);
        if (memcmp(data + pos, &tag, 4) != 0) return -1;
        h->has_version = true;
        pos += 4;
    }
    if (len < pos + 1) return -1;
    h->path_id = data[pos++];
    if (h->path_id >= MPQ_MAX_PATHS) return -1;
    h->packno_len = mpq_gquic_packno_bits2len(
        (enum packno_bits)((flags >> PACKET_PUBLIC_FLAGS_PACKNO_SHIFT) & 3));
    h->packno_bits = (flags >> PACKET_PUBLIC_FLAGS_PACKNO_SHIFT) & 3;
    if (len < pos + h->packno_len) return -1;
    for (unsigned i = 0; i < h->packno_len; ++i) h->truncated = h->truncated << 8 | data[pos + i];
    pos += h->packno_len;
    h->header_len = pos;
    return 0;
}

int PeerConn::receive(uint8_t path_id, const std::string &bytes, uint64_t now) {
    PeerHeader h;
    if (peer_parse_client_header(reinterpret_cast<const unsigned char *>(bytes.data()),
                                 bytes.size(), &h) != 0 ||
        h.path_id != path_id)
        return -1;
    return receive(bytes, now);
}

// Collects what this side needs of a client hello.
struct ChloView {
    std::string mode, nenc;
    uint32_t sfcw = 0, cfcw = 0;
};

static int chlo_entry(void *ctx, uint32_t, uint32_t tag, const unsigned char *v, size_t len) {
    ChloView *c = static_cast<ChloView *>(ctx);
    if (tag == TAG_MODE) c->mode.assign(reinterpret_cast<const char *>(v), len);
    if (tag == TAG_SFCW && len == 4) c->sfcw = mpq_tag_get_u32(v);
    if (tag == TAG_CFCW && len == 4) c->cfcw = mpq_tag_get_u32(v);
    return 0;
}

void PeerConn::read_chlo() {
    const std::string &chlo = hsk_->last_chlo();
    if (chlo.empty() || chlo.size() == chlo_seen_) return;
    chlo_seen_ = chlo.size();
    static const uint32_t tags[] = {TAG_CHLO};
    ChloView v;
    if (mpq_parse_tag_msg(reinterpret_cast<const unsigned char *>(chlo.data()), chlo.size(), tags,
                          1, chlo_entry, &v, nullptr, nullptr) != HS_SHLO)
        return;
    sched_mode_ = v.mode == "Redundant"       ? MPQ_SCHED_REDUNDANT
                  : v.mode == "FastSwitching" ? MPQ_SCHED_FAST_SWITCHING
                                              : 0;
    pub_.cp_sched_mode = sched_mode_;
    if (v.sfcw) client_sfcw_ = v.sfcw;
    if (v.cfcw) {
        conn_max_ += v.cfcw > client_cfcw_ ? v.cfcw - client_cfcw_ : 0;
        client_cfcw_ = v.cfcw;
    }
    for (auto &kv : out_)
        if (kv.first != 1) kv.second->max_off = std::max(kv.second->max_off, client_sfcw_);
}

// Opens the client's packet: the initial key or null protection first (both
// authenticate), then the forward-secure key, which in cleartext mode takes
// any packet.
long PeerConn::open_packet(const unsigned char *data, size_t len, uint8_t path_id, size_t *hl,
                           uint64_t packno) {
    unsigned char *out = plain_;
    const size_t out_sz = sizeof(plain_);
    const size_t payload_len = len - *hl;
    int level = -1;
    hsk_->set_forward_secure(false);
    long n = hsk_->open(path_id, packno, data, hl, payload_len, out, out_sz, &level);
    if (n == -1 && hsk_->keys().have_f) {
        hsk_->set_forward_secure(true);
        n = hsk_->open(path_id, packno, data, hl, payload_len, out, out_sz, &level);
        if (n >= 0 && level == ENC_LEV_FORW) fs_confirmed_ = true;
    }
    hsk_->set_forward_secure(fs_confirmed_);
    if (n == -2) return -2;
    if (n < 0 || (size_t)n < *hl) return -1;
    return n;
}

int PeerConn::receive(const unsigned char *data, size_t len, uint64_t now) {
    PeerHeader h;
    if (peer_parse_client_header(data, len, &h) != 0) return -1;
    if (h.has_cid) {
        if (!have_cid_) {
            cid_ = h.cid;
            have_cid_ = true;
            conn_.cn_cid = cid_;
            pub_.cp_cid = cid_;
        } else if (memcmp(cid_.idbuf, h.cid.idbuf, GQUIC_CID_LEN) != 0) {
            return -1;
        }
    }
    if (!have_cid_) return -1;
    Path *p = path(h.path_id, true);
    if (!p) return -1;
    if (p->state == PATH_CLOSED) {
        // A numbered packet from before the close, late: dropped. Anything
        // else means the client rebuilt the path under the same id (its
        // address came back): the path starts over. Both sides number on
        // from their old packets, so nothing of the old path (its ACKs, its
        // late packets) is ever read as the new one's.
        const uint64_t largest = mpq_rechist_largest_packno(&p->rechist);
        const uint64_t packno = mpq_restore_packno(h.truncated, h.packno_len, largest);
        if (packno != 0 && packno <= std::max(largest, p->late_floor)) {
            ++p->stats.late_in;
            return -1;
        }
        const PathStats stats = p->stats;
        const int drop_in = p->drop_in, drop_out = p->drop_out;
        // Sealing without the path form, this side restarts the rebuilt
        // path's numbers at 1 with a new controller, as a node that does not
        // know the form does; the client tells by which number opens.
        const bool restart = hsk_ && !hsk_->cleartext() && !hsk_->path_form();
        const uint64_t sent = restart ? 0 : mpq_send_ctl_largest_sent(&p->ctl);
        const uint64_t floor = std::max(largest, p->late_floor);
        mpq_send_ctl_cleanup(&p->ctl);
        mpq_rechist_cleanup(&p->rechist);
        pub_.send_ctls[h.path_id] = nullptr;
        paths_[h.path_id].reset();
        p = path(h.path_id, true);
        if (!p) return -1;
        p->stats = stats;
        p->drop_in = drop_in;
        p->drop_out = drop_out;
        p->late_floor = floor;
        if (sent) mpq_send_ctl_number_after(&p->ctl, sent);
    }
    if (p->drop_in) {
        if (p->drop_in > 0) --p->drop_in;
        ++p->stats.dropped_in;
        return -1;
    }
    if (!hsk_) {
        hsk_ = std::make_unique<PeerHandshake>(identity_, cid_);
        hsk_->cfcw = cfcw;
        hsk_->sfcw = sfcw;
        hsk_->mids = mids;
        hsk_->path_nonce = path_nonce;
        conn_window_ = cfcw;
        if (on_handshake) on_handshake(hsk_.get());
    }
    uint64_t packno =
        mpq_restore_packno(h.truncated, h.packno_len,
                           std::max(mpq_rechist_largest_packno(&p->rechist), p->late_floor));
    if (packno != 0 && packno <= p->late_floor) {
        ++p->stats.late_in;
        return -1;
    }
    // Number bytes all 0 restore to 0: a packet without a number (pings;
    // datagrams in redundant mode).
    size_t hl = h.header_len;
    const long opened = open_packet(data, len, h.path_id, &hl, packno);
    if (opened == -2) {
        ++p->stats.dup_in;  // an unnumbered packet again
        return -1;
    }
    if (opened < 0) {
        ++p->stats.undecryptable;
        return -1;
    }
    const unsigned char *payload = plain_ + hl;
    const size_t payload_len = (size_t)opened - hl;
    if (packno == 0) {
        // Unnumbered: pings, and datagrams sent on every path.
        if (payload_len == 0 || !(payload[0] == 0x07 || (payload[0] & 0xF0) == 0x30)) return -1;
    } else {
        const enum mpq_rechist_status s = mpq_rechist_received(&p->rechist, packno, now);
        if (s == RECHIST_DUP) {
            ++p->stats.dup_in;
            return -1;
        }
        if (s != RECHIST_OK) return -1;
    }
    ++p->stats.packets_in;
    p->stats.bytes_in += len;
    // The first packet after time-outs that came one after another while the
    // client was silent on the path (both its links were down, say): the
    // path carries again, so what it had in flight goes now and the
    // time-outs' back-off is forgotten, as when a suspended path comes back.
    // A path left running (the last one, never suspended) would otherwise
    // hold its ACKs and the control stream's answers behind the data the
    // back-off holds until its next time-out, up to a minute later. Two
    // time-outs at least: a client still talking on a path that carries
    // nothing back hears one between its packets, and that path keeps its
    // back-off.
    if (!keep_backoff && p->ctl.sc_n_consec_rtos >= p->rtos_heard + 2)
        mpq_send_ctl_path_back(&p->ctl);
    p->rtos_heard = p->ctl.sc_n_consec_rtos;
    if (packno && p->state < PATH_LIVE) p->state = PATH_LIVE;
    if (!packno && p->state == PATH_NONE) p->state = PATH_PINGING;

    uint32_t types = 0;
    process_frames(h.path_id, packno, h.packno_bits, payload, payload_len, now, &types);
    uint32_t ackable = PEER_ACKABLE;
    if (sched_mode_ == MPQ_SCHED_FAST_SWITCHING) ackable |= QUIC_FTBIT_DATAGRAM;
    if (packno && (types & ackable)) p->ack_due = true;
    return 0;
}

// Zero bytes from the start.
static int padding_len(const unsigned char *p, size_t len) {
    size_t n = 0;
    while (n < len && p[n] == 0) ++n;
    return (int)n;
}

int peer_frame_len(enum quic_frame_type t, const unsigned char *p, size_t left) {
    const parse_funcs *pf = &mpq_parse_funcs_gquic_Q039;
    ack_info acki;
    uint32_t u32, u32b;
    uint64_t u64;
    uint16_t u16, u16b;
    uint8_t u8;
    const char *txt;
    paths_info pinfo;
    datagram_header dh;
    const unsigned char *d;
    size_t dsz;
    struct stream_frame sf;
    switch (t) {
        case QUIC_FRAME_PADDING:
            return padding_len(p, left);
        case QUIC_FRAME_STREAM:
            return mpq_gquic_be_parse_stream_frame(p, left, &sf);
        case QUIC_FRAME_ACK:
            return pf->pf_parse_ack_frame(p, left, &acki);
        case QUIC_FRAME_RST_STREAM:
            return pf->pf_parse_rst_frame(p, left, &u32, &u64, &u32b);
        case QUIC_FRAME_CONNECTION_CLOSE:
            return pf->pf_parse_connect_close_frame(p, left, &u32, &u16, &u8);
        case QUIC_FRAME_GOAWAY:
            return pf->pf_parse_goaway_frame(p, left, &u32, &u32b, &u16, &txt);
        case QUIC_FRAME_WINDOW_UPDATE:
            return pf->pf_parse_window_update_frame(p, left, &u32, &u64);
        case QUIC_FRAME_BLOCKED:
            return pf->pf_parse_blocked_frame(p, left, &u32);
        case QUIC_FRAME_PING:
            return pf->pf_parse_ping_frame(p, left, &u16, &u16b);
        case QUIC_FRAME_CLOSE_PATH:
            return pf->pf_parse_close_path_frame(p, left, &u8);
        case QUIC_FRAME_PATHS:
            return pf->pf_parse_paths_frame(p, left, &pinfo);
        case QUIC_FRAME_DATAGRAM:
            return mpq_gquic_be_parse_datagram_frame(p, left, &dh, &d, &dsz);
        default:
            return -1;
    }
}

int PeerConn::process_frames(uint8_t path_id, uint64_t packno, unsigned bits,
                             const unsigned char *p, size_t len, uint64_t now, uint32_t *types) {
    const parse_funcs *pf = &mpq_parse_funcs_gquic_Q039;
    Path *const path_rec = path(path_id, false);
    while (len > 0) {
        const enum quic_frame_type type = pf->pf_parse_frame_type(p, len);
        int n = -1;
        switch (type) {
            case QUIC_FRAME_PADDING:
                n = padding_len(p, len);
                break;
            case QUIC_FRAME_STREAM:
                n = on_stream_frame(p, len);
                break;
            case QUIC_FRAME_ACK: {
                ack_info acki;
                n = pf->pf_parse_ack_frame(p, len, &acki);
                if (n > 0) {
                    if (keep_history) {
                        PeerAck a;
                        a.packno = packno;
                        for (unsigned i = 0; i < acki.n_ranges; ++i)
                            a.ranges.emplace_back(acki.ranges[i].high, acki.ranges[i].low);
                        path_rec->acks.push_back(a);
                    }
                    ++path_rec->stats.acks_in;
                    if (mpq_send_ctl_got_ack(&path_rec->ctl, &acki, now, now) != 0)
                        error("invalid ACK on path " + std::to_string(path_id) + " (largest " +
                              std::to_string(acki.ranges[0].high) + ", sent " +
                              std::to_string(path_rec->ctl.sc_senhist.sh_last_sent) + ")");
                }
                break;
            }
            case QUIC_FRAME_RST_STREAM: {
                uint32_t id, code;
                uint64_t off;
                n = pf->pf_parse_rst_frame(p, len, &id, &off, &code);
                if (n > 0 && !forgotten(id)) {
                    auto &s = in_[id];
                    if (!s) s = std::make_unique<InStream>();
                    s->reset_code = code;
                    touch(id, s.get());
                    // This side's direction ends too, with a reset of its
                    // own unless its FIN went out: the client learns the
                    // final offset only that way and holds the stream until
                    // it does.
                    auto it = out_.find(id);
                    if (it == out_.end() || (!it->second->fin_sent && !it->second->reset))
                        reset_stream(id, 0);
                }
                break;
            }
            case QUIC_FRAME_CONNECTION_CLOSE: {
                uint32_t code;
                uint16_t rlen;
                uint8_t roff;
                n = pf->pf_parse_connect_close_frame(p, len, &code, &rlen, &roff);
                if (n > 0) {
                    close_received_ = true;
                    close_code_ = code;
                    close_reason_.assign(reinterpret_cast<const char *>(p) + roff, rlen);
                }
                break;
            }
            case QUIC_FRAME_GOAWAY: {
                uint32_t code, last;
                uint16_t rlen;
                const char *reason;
                n = pf->pf_parse_goaway_frame(p, len, &code, &last, &rlen, &reason);
                if (n > 0) goaway_received_ = true;
                break;
            }
            case QUIC_FRAME_WINDOW_UPDATE: {
                uint32_t id;
                uint64_t off;
                n = pf->pf_parse_window_update_frame(p, len, &id, &off);
                if (n > 0) {
                    if (id == 0) {
                        conn_max_ = std::max(conn_max_, off);
                    } else if (!forgotten(id)) {
                        auto &s = out_[id];
                        if (!s) {
                            s = std::make_unique<OutStream>();
                            s->max_off = client_sfcw_;
                        }
                        s->max_off = std::max(s->max_off, off);
                    }
                }
                break;
            }
            case QUIC_FRAME_BLOCKED: {
                uint32_t id;
                n = pf->pf_parse_blocked_frame(p, len, &id);
                break;
            }
            case QUIC_FRAME_STOP_WAITING: {
                uint64_t least;
                n = pf->pf_parse_stop_waiting_frame(p, len, packno, (enum packno_bits)bits, &least);
                if (n > 0) {
                    if (least > packno) {
                        error("STOP_WAITING beyond its packet");
                        n = -1;
                    } else {
                        mpq_rechist_stop_wait(&path_rec->rechist, least);
                    }
                }
                break;
            }
            case QUIC_FRAME_PING: {
                uint16_t code, seq;
                n = pf->pf_parse_ping_frame(p, len, &code, &seq);
                if (n > 0 && code == 1 &&
                    std::find(path_rec->ping_replies.begin(), path_rec->ping_replies.end(), seq) ==
                        path_rec->ping_replies.end())
                    path_rec->ping_replies.push_back(seq);
                if (n > 0 && code == 2) path_rec->ping_responses.emplace_back(seq, now);
                break;
            }
            case QUIC_FRAME_CLOSE_PATH: {
                uint8_t closed;
                n = pf->pf_parse_close_path_frame(p, len, &closed);
                if (n > 0 && closed < MPQ_MAX_PATHS) close_path(closed);
                break;
            }
            case QUIC_FRAME_PATHS: {
                paths_info pinfo;
                n = pf->pf_parse_paths_frame(p, len, &pinfo);
                break;
            }
            case QUIC_FRAME_PATH_INFO: {
                PeerPathInfo info;
                n = peer_parse_path_info(p, len, &info);
                if (n > 0) path_infos_.push_back(info);
                break;
            }
            case QUIC_FRAME_DATAGRAM:
                n = on_datagram_frame(p, len, now);
                break;
            default:
                break;
        }
        if (n <= 0 || (size_t)n > len) {
            error(std::string("cannot read frame ") + frame_type_2_str[type] + " on path " +
                  std::to_string(path_id));
            return -1;
        }
        *types |= 1u << type;
        if (type != QUIC_FRAME_PADDING && keep_history)
            path_rec->frames.push_back(
                {packno, type, std::string(reinterpret_cast<const char *>(p), (size_t)n)});
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int PeerConn::on_stream_frame(const unsigned char *p, size_t len) {
    stream_frame sf = {};
    const int n = mpq_gquic_be_parse_stream_frame(p, len, &sf);
    if (n <= 0) return -1;
    feed_stream(sf.stream_id, sf.data_frame.df_offset, sf.data_frame.df_data, sf.data_frame.df_size,
                sf.data_frame.df_fin);
    return n;
}

void PeerConn::feed_stream(uint32_t id, uint64_t offset, const unsigned char *data, size_t len,
                           bool fin) {
    if (forgotten(id)) return;  // a late copy of data already taken
    auto &s = in_[id];
    if (!s) {
        s = std::make_unique<InStream>();
        s->window = sfcw;
    }
    if (!s->di) s->di = mpq_data_in_hash_new(&pub_, id, 0);
    if (!s->di) return;
    data_frame df = {};
    df.df_data = data;
    df.df_offset = offset;
    df.df_size = (uint16_t)len;
    df.df_fin = fin;
    if (mpq_data_in_hash_insert_data_frame(s->di, &df, s->read_off) == INS_FRAME_ERR) {
        error("stream " + std::to_string(id) + ": data beyond its end");
        return;
    }
    std::string fresh;
    data_frame *f;
    const bool had_fin = s->fin;
    while ((f = s->di->di_if->di_get_frame(s->di, s->read_off))) {
        const size_t avail = (size_t)(f->df_size - f->df_read_off);
        // A FIN alone comes without data.
        if (avail) fresh.append(reinterpret_cast<const char *>(f->df_data) + f->df_read_off, avail);
        s->read_off += avail;
        if (f->df_fin) s->fin = true;
        s->di->di_if->di_frame_done(s->di, f);
        if (avail == 0) break;
    }
    if (id != 1 && (!fresh.empty() || s->fin != had_fin)) touch(id, s.get());
    if (fresh.empty()) return;
    s->data += fresh;
    if (id == 1) {
        std::string reply;
        const bool had_shlo = handshake_done();
        if (hsk_->on_stream_data(reinterpret_cast<const unsigned char *>(fresh.data()),
                                 fresh.size(), &reply) != 0)
            error("handshake refused");
        read_chlo();
        if (!reply.empty()) write_stream(1, reply);
        if (!had_shlo && handshake_done()) {
            // The client's windows are known now; streams wait for nothing else.
            for (auto &kv : out_)
                if (kv.first != 1) kv.second->max_off = std::max(kv.second->max_off, client_sfcw_);
        }
        return;
    }
    // Windows: give the client more room once half of it was used.
    conn_read_ += fresh.size();
    if (s->read_off + sfcw / 2 > s->window && !s->fin) {
        s->window = s->read_off + sfcw;
        unsigned char buf[32];
        const int n = mpq_gquic_be_gen_window_update_frame(buf, sizeof(buf), id, s->window);
        if (n > 0) queue_frame(-1, std::string(reinterpret_cast<char *>(buf), (size_t)n));
    }
    if (conn_read_ + cfcw / 2 > conn_window_) {
        conn_window_ = conn_read_ + cfcw;
        unsigned char buf[32];
        const int n = mpq_gquic_be_gen_window_update_frame(buf, sizeof(buf), 0, conn_window_);
        if (n > 0) queue_frame(-1, std::string(reinterpret_cast<char *>(buf), (size_t)n));
    }
}

// Reassembled messages come here, one call per message.
static void peer_on_datagram(struct mpq_datagram *flow, const void *data, size_t size) {
    static_cast<std::vector<PeerDatagram> *>(flow->cb_ctx)
        ->push_back({flow->id, std::string(static_cast<const char *>(data), size)});
}

static const struct mpq_stream_if peer_dg_if = {
    nullptr,          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    peer_on_datagram, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int PeerConn::on_datagram_frame(const unsigned char *p, size_t len, uint64_t now) {
    datagram_header h = {};
    const unsigned char *data;
    size_t size;
    const int n = mpq_gquic_be_parse_datagram_frame(p, len, &h, &data, &size);
    if (n <= 0 || !dg_table_) return -1;
    // The client opens flows; this side learns of one from its first fragment.
    if (!find_datagram_by_id(dg_table_, h.FlowID)) {
        mpq_datagram *flow = mpq_datagram_new(h.FlowID, &pub_, &peer_dg_if, &datagrams_, now);
        if (!flow) return -1;
        if (mpq_datagram_insert(dg_table_, flow) != 0) {
            mpq_datagram_destroy(flow);
            return -1;
        }
    }
    return mpq_datagram_frame_in(dg_table_, &h, data, size, now) == 0 ? n : -1;
}

// PATH_INFO: the type byte, then two gob messages, each with its length in
// front: the definition of PathInfoFrame (a negative type id), and a value of
// that type with the fields PathID, Priority (unsigned), LocalAddr and NIC
// (strings) by field delta.
static int gob_uint(const unsigned char *p, size_t len, size_t *pos, uint64_t *v) {
    if (*pos >= len) return -1;
    int size;
    uint32_t value;
    if (gob_get_int_and_size(p + *pos, len - *pos, &size, &value) != 1) return -1;
    *pos += (size_t)size;
    *v = value;
    return 0;
}

static int64_t gob_int_of(uint64_t u) { return (u & 1) ? ~(int64_t)(u >> 1) : (int64_t)(u >> 1); }

int peer_parse_path_info(const unsigned char *buf, size_t len, PeerPathInfo *out) {
    if (len < 1 || buf[0] != 0x13) return -1;
    size_t pos = 1;
    uint64_t mlen, u;
    // Type definition.
    if (gob_uint(buf, len, &pos, &mlen) != 0 || mlen > len - pos) return -1;
    const size_t def_end = pos + (size_t)mlen;
    if (gob_uint(buf, def_end, &pos, &u) != 0) return -1;
    const int64_t def_id = -gob_int_of(u);
    static const char kName[] = "PathInfoFrame";
    if (def_id <= 0 ||
        std::search(buf + pos, buf + def_end, kName, kName + sizeof(kName) - 1) == buf + def_end)
        return -1;
    pos = def_end;
    // Value.
    if (gob_uint(buf, len, &pos, &mlen) != 0 || mlen > len - pos) return -1;
    const size_t end = pos + (size_t)mlen;
    if (gob_uint(buf, end, &pos, &u) != 0 || gob_int_of(u) != def_id) return -1;
    PeerPathInfo info;
    int field = -1;
    for (;;) {
        uint64_t delta;
        if (gob_uint(buf, end, &pos, &delta) != 0) return -1;
        if (delta == 0) break;
        field += (int)delta;
        if (field > 3) return -1;
        if (field <= 1) {
            if (gob_uint(buf, end, &pos, &u) != 0) return -1;
            (field == 0 ? info.path_id : info.priority) = u;
        } else {
            uint64_t slen;
            if (gob_uint(buf, end, &pos, &slen) != 0 || slen > end - pos) return -1;
            (field == 2 ? info.local_addr : info.nic)
                .assign(reinterpret_cast<const char *>(buf) + pos, (size_t)slen);
            pos += (size_t)slen;
        }
    }
    if (pos != end) return -1;
    *out = info;
    return (int)end;
}

/* ---- script ---- */

void PeerConn::queue_frame(int on_path, std::string frame) {
    const uint8_t id = on_path < 0 ? stream_path() : (uint8_t)on_path;
    if (Path *p = path(id, true)) p->frames_out.push_back(std::move(frame));
}

void PeerConn::reserve(OutStream *s, size_t len, bool exact) {
    if (s->unsent == 0) s->head = 0;  // an empty ring offers all its room in one piece
    if (s->cap - s->unsent >= len) return;
    if (s->cap == 0 && !spare_rings_.empty()) {
        // A new stream takes the ring a finished one left, the last first
        // (one too small is given up for a larger one below).
        s->buf = std::move(spare_rings_.back().first);
        s->cap = spare_rings_.back().second;
        spare_bytes_ -= s->cap;
        spare_rings_.pop_back();
        if (s->cap >= len) return;
    }
    // In place, the ring grows to what is asked: its whole size is touched
    // as it turns, and with many streams a larger one would only push other
    // streams' bytes out of the cache. Copies double it, so many small ones
    // move few bytes.
    const size_t cap = exact ? (s->unsent + len + PEER_RING_MIN - 1) / PEER_RING_MIN * PEER_RING_MIN
                             : std::max({s->unsent + len, 2 * s->cap, (size_t)PEER_RING_MIN});
    std::unique_ptr<char[]> buf(new char[cap]);
    const size_t first = std::min(s->unsent, s->cap - s->head);
    if (first) memcpy(buf.get(), s->buf.get() + s->head, first);
    if (s->unsent > first) memcpy(buf.get() + first, s->buf.get(), s->unsent - first);
    s->buf = std::move(buf);
    s->cap = cap;
    s->head = 0;
}

void PeerConn::release_ring(OutStream *s) {
    if (s->cap && spare_bytes_ + s->cap <= PEER_SPARE_RINGS) {
        spare_bytes_ += s->cap;
        spare_rings_.emplace_back(std::move(s->buf), s->cap);
    }
    s->buf.reset();
    s->cap = s->head = s->unsent = 0;
}

// The free bytes that follow the unsent ones without a wrap.
size_t PeerConn::free_run(const OutStream &s, char **at) {
    const size_t tail = s.head + s.unsent;
    if (tail >= s.cap) {  // wrapped: free up to the first unsent byte
        *at = s.buf.get() + (tail - s.cap);
        return s.cap - s.unsent;
    }
    *at = s.buf.get() + tail;
    return s.cap - tail;
}

void PeerConn::write_stream(uint32_t id, const char *data, size_t len, bool fin) {
    auto &s = out_[id];
    if (!s) {
        s = std::make_unique<OutStream>();
        // The handshake stream is not held back by the client's windows.
        s->max_off = id == 1 ? UINT64_MAX : (handshake_done() ? client_sfcw_ : 0);
    }
    if (s->fin_queued || s->reset) return;
    if (len) {
        reserve(s.get(), len, false);
        char *at;
        const size_t first = std::min(len, free_run(*s, &at));
        memcpy(at, data, first);
        s->unsent += first;
        if (len > first) {
            free_run(*s, &at);
            memcpy(at, data + first, len - first);
            s->unsent += len - first;
        }
    }
    if (fin) s->fin_queued = true;
}

char *PeerConn::stream_room(uint32_t id, size_t *len) {
    auto it = out_.find(id);
    if (it == out_.end() || it->second->fin_queued || it->second->reset || *len == 0)
        return nullptr;
    OutStream &s = *it->second;
    reserve(&s, *len, true);
    char *at;
    *len = std::min(*len, free_run(s, &at));
    return at;
}

void PeerConn::stream_commit(uint32_t id, size_t n) {
    auto it = out_.find(id);
    if (it == out_.end() || it->second->fin_queued || it->second->reset) return;
    OutStream &s = *it->second;
    char *at;
    s.unsent += std::min(n, free_run(s, &at));
}

void PeerConn::reset_stream(uint32_t id, uint32_t code) {
    auto &s = out_[id];
    if (!s) s = std::make_unique<OutStream>();
    s->reset = true;
    const uint64_t final_off = s->off;
    release_ring(s.get());
    unsigned char buf[32];
    const int n = mpq_gquic_be_gen_rst_frame(buf, sizeof(buf), id, final_off, code);
    if (n > 0) rst_out_.emplace_back(reinterpret_cast<char *>(buf), (size_t)n);
}

void PeerConn::send_datagram_fragment(uint32_t flow, uint32_t seq, uint16_t offset, bool more,
                                      const std::string &data) {
    datagram_header h = {};
    h.FlowID = flow;
    h.Seq = seq;
    h.HasAck = sched_mode_ != MPQ_SCHED_REDUNDANT;
    h.MoreFragments = more;
    h.FragOffset = offset;
    h.HasLength = 1;
    std::string frame(mpq_gquic_be_datagram_frame_size(&h, data.size()), '\0');
    unsigned char *b = reinterpret_cast<unsigned char *>(frame.data());
    const int hl = mpq_gquic_be_gen_datagram_frame(b, frame.size(), (ssize_t)data.size(), &h);
    if (hl <= 0 || (size_t)hl + data.size() != frame.size()) return;
    memcpy(b + hl, data.data(), data.size());
    if (sched_mode_ == MPQ_SCHED_REDUNDANT) {
        for (unsigned i = 0; i < MPQ_MAX_PATHS; ++i)
            if (path_usable((uint8_t)i)) paths_[i]->dgrams_out.push_back({frame, false});
        return;
    }
    if (Path *p = path(stream_path(), true)) p->dgrams_out.push_back({frame, true});
}

uint32_t PeerConn::send_datagram(uint32_t flow, const std::string &msg) {
    const uint32_t seq = ++dg_seq_[flow];
    size_t off = 0;
    while (off < msg.size() || off == 0) {
        const size_t piece = std::min(
            msg.size() - off, off == 0 ? PEER_DG_PIECE + PEER_DG_HEADER : (size_t)PEER_DG_PIECE);
        const bool more = off + piece < msg.size();
        send_datagram_fragment(flow, seq, (uint16_t)off, more, msg.substr(off, piece));
        off += piece;
        if (piece == 0) break;
    }
    return seq;
}

void PeerConn::send_paths(const std::vector<std::pair<uint8_t, uint64_t>> &entries, int on_path) {
    paths_info pi = {};
    pi.max_paths = 255;
    for (const auto &e : entries) {
        if (pi.n_paths == MPQ_MAX_PATHS_ENTRIES) break;
        pi.paths[pi.n_paths].path_id = e.first;
        pi.paths[pi.n_paths].rtt = e.second;
        ++pi.n_paths;
    }
    std::string frame(3 + 3 * (size_t)pi.n_paths, '\0');
    const int n = mpq_gquic_be_gen_paths_frame(reinterpret_cast<unsigned char *>(frame.data()),
                                               frame.size(), &pi);
    if (n <= 0) return;
    const uint8_t id = on_path < 0 ? stream_path() : (uint8_t)on_path;
    queue_frame(id, frame);
    if (Path *p = path(id, false)) ++p->stats.paths_sent;
}

void PeerConn::send_close_path(uint8_t closed, int on_path) {
    unsigned char buf[8];
    const int n = mpq_gquic_be_gen_close_path_frame(buf, sizeof(buf), closed);
    if (n > 0) queue_frame(on_path, std::string(reinterpret_cast<char *>(buf), (size_t)n));
}

void PeerConn::send_goaway(uint32_t code, uint32_t last_good, const std::string &reason) {
    std::string frame(11 + reason.size(), '\0');
    const int n =
        mpq_gquic_be_gen_goaway_frame(reinterpret_cast<unsigned char *>(frame.data()), frame.size(),
                                      code, last_good, reason.data(), reason.size());
    if (n > 0) queue_frame(-1, frame);
}

void PeerConn::send_connection_close(uint32_t code, const std::string &reason) {
    std::string frame(mpq_gquic_be_connect_close_frame_size(reason.size()), '\0');
    const int n =
        mpq_gquic_be_gen_connect_close_frame(reinterpret_cast<unsigned char *>(frame.data()),
                                             frame.size(), code, reason.data(), (int)reason.size());
    if (n <= 0) return;
    for (auto &p : paths_)
        if (p && p->state != PATH_CLOSED && p->state != PATH_NONE) p->frames_out.push_back(frame);
}

void PeerConn::send_ping(uint8_t id, uint16_t seq) {
    if (Path *p = path(id, true)) p->ping_requests.push_back(seq);
}

void PeerConn::withhold_acks(uint8_t id, bool on) {
    if (Path *p = path(id, true)) p->withhold_acks = on;
}

void PeerConn::drop_outgoing(uint8_t id, int n) {
    if (Path *p = path(id, true)) p->drop_out = n;
}

void PeerConn::drop_incoming(uint8_t id, int n) {
    if (Path *p = path(id, true)) p->drop_in = n;
}

void PeerConn::suspend_path(uint8_t id) {
    Path *p = path(id, false);
    if (!p || p->state != PATH_LIVE) return;
    p->state = PATH_SUSPENDED;
    migrate_stream_data(id);
}

void PeerConn::resume_path(uint8_t id) {
    Path *p = path(id, false);
    if (!p || p->state != PATH_SUSPENDED) return;
    p->state = PATH_LIVE;
    // It answers again: what it holds goes now, not at its next time-out.
    if (!keep_backoff) mpq_send_ctl_path_back(&p->ctl);
}

void PeerConn::close_path(uint8_t id) {
    Path *p = path(id, false);
    if (!p || p->state == PATH_CLOSED) return;
    p->state = PATH_CLOSED;
    migrate_stream_data(id);
    p->frames_out.clear();
    p->dgrams_out.clear();
    p->ping_replies.clear();
}

// The STREAM, RST_STREAM and WINDOW_UPDATE frames of the packets a path
// still holds, and the window updates still queued for it, to be sent again
// on the stream path. Frames are the same on every path, so the client takes
// them whichever path brings them; copies are dropped there. A window update
// lost with its path would hold the client's sending back for good.
void PeerConn::migrate_stream_data(uint8_t from) {
    Path *p = path(from, false);
    if (!p) return;
    std::vector<std::string> windows;
    for (auto it = p->frames_out.begin(); it != p->frames_out.end();) {
        const unsigned char *f = reinterpret_cast<const unsigned char *>(it->data());
        if (pub_.cp_pf->pf_parse_frame_type(f, it->size()) == QUIC_FRAME_WINDOW_UPDATE) {
            windows.push_back(std::move(*it));
            it = p->frames_out.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<mpq_packet_out *> pkts;
    mpq_packet_out *po;
    TAILQ_FOREACH(po, &p->ctl.sc_unacked_packets[PNS_APP], po_next)
    if (!(po->po_flags & (PO_LOSS_REC | PO_POISON))) pkts.push_back(po);
    TAILQ_FOREACH(po, &p->ctl.sc_lost_queue, po_next) pkts.push_back(po);
    TAILQ_FOREACH(po, &p->ctl.sc_sched_queue, po_next) pkts.push_back(po);
    std::sort(pkts.begin(), pkts.end(), [](const mpq_packet_out *a, const mpq_packet_out *b) {
        return a->po_packno < b->po_packno;
    });
    const parse_funcs *pf = &mpq_parse_funcs_gquic_Q039;
    for (mpq_packet_out *pkt : pkts) {
        const unsigned char *b = pkt->po_data;
        size_t left = pkt->po_data_sz;
        while (left > 0) {
            const enum quic_frame_type t = pf->pf_parse_frame_type(b, left);
            int n = -1;
            if (t == QUIC_FRAME_STREAM) {
                stream_frame sf = {};
                n = mpq_gquic_be_parse_stream_frame(b, left, &sf);
                if (n > 0 && sf.stream_id != 1)
                    resend_.push_back(
                        {sf.stream_id, sf.data_frame.df_offset,
                         std::string(reinterpret_cast<const char *>(sf.data_frame.df_data),
                                     sf.data_frame.df_size),
                         sf.data_frame.df_fin != 0});
            } else if (t == QUIC_FRAME_RST_STREAM) {
                n = 17;
                if (left >= 17) rst_out_.emplace_back(reinterpret_cast<const char *>(b), 17);
            } else if (t == QUIC_FRAME_WINDOW_UPDATE) {
                n = peer_frame_len(t, b, left);
                if (n > 0) windows.emplace_back(reinterpret_cast<const char *>(b), (size_t)n);
            } else {
                // Other frames are this side's own and need no second copy.
                n = peer_frame_len(t, b, left);
            }
            if (n <= 0) break;
            b += n;
            left -= (size_t)n;
        }
    }
    // The oldest bytes first: a packet sent again before the path stopped
    // has a higher number than newer data, and the client can hand nothing
    // on until the oldest hole is filled.
    std::stable_sort(resend_.begin(), resend_.end(), [](const Chunk &a, const Chunk &b) {
        return a.stream_id != b.stream_id ? a.stream_id < b.stream_id : a.offset < b.offset;
    });
    for (std::string &w : windows) queue_frame(-1, std::move(w));
}

/* ---- sending ---- */

// The receive-history walk as the ACK writer calls it.
static const mpq_packno_range *peer_rechist_first(void *rh) {
    return mpq_rechist_first(static_cast<mpq_rechist *>(rh));
}
static const mpq_packno_range *peer_rechist_next(void *rh) {
    return mpq_rechist_next(static_cast<mpq_rechist *>(rh));
}

struct GsfSource {
    const char *data;
    size_t len;
    bool fin;
};

static size_t gsf_read(void *ctx, void *buf, size_t len, int *fin) {
    GsfSource *s = static_cast<GsfSource *>(ctx);
    const size_t n = std::min(len, s->len);
    if (n) memcpy(buf, s->data, n);
    s->data += n;
    s->len -= n;
    *fin = s->fin && s->len == 0;
    return n;
}

// Fills packets of one path, one at a time.
struct PeerConn::Builder {
    PeerConn *conn;
    Path *p;
    mpq_packet_out *po = nullptr;
    unsigned reserve;  // bytes kept free for a nonce in the header

    size_t room() const { return po ? (size_t)(po->po_n_alloc - reserve - po->po_data_sz) : 0; }
    // A packet with at least `need` bytes free, or NULL.
    mpq_packet_out *get(size_t need) {
        if (po && room() >= need && !(po->po_flags & PO_STREAM_FULL)) return po;
        close();
        po = mpq_send_ctl_new_packet_out(&p->ctl, 0, PNS_APP, &conn->npath_);
        if (!po) return nullptr;
        po->po_path_id = p->ctl.sc_path_id;
        if (room() < need) {
            close();
            return nullptr;
        }
        return po;
    }
    void add(const std::string &frame, unsigned type) {
        if (!get(frame.size())) return;
        memcpy(po->po_data + po->po_data_sz, frame.data(), frame.size());
        po->po_data_sz = (uint16_t)(po->po_data_sz + frame.size());
        po->po_frame_types |= 1u << type;
    }
    // One STREAM frame of up to len bytes: the bytes it took, -1 when no
    // packet had room.
    long put_stream(uint32_t id, uint64_t off, const char *data, size_t len, bool fin) {
        const size_t hdr = mpq_calc_stream_frame_header_sz_gquic(id, off, (unsigned)len) + 2;
        if (!get(hdr + (len ? 1 : 0))) return -1;
        GsfSource src = {data, len, fin};
        const size_t r = room();
        const int n = mpq_gquic_be_gen_stream_frame(po->po_data + po->po_data_sz, r, id, off, fin,
                                                    len, gsf_read, &src);
        if (n <= 0) return -1;
        po->po_data_sz = (uint16_t)(po->po_data_sz + n);
        po->po_frame_types |= QUIC_FTBIT_STREAM;
        if ((size_t)n == r) po->po_flags |= PO_STREAM_FULL;
        return (long)(len - src.len);
    }
    void close() {
        if (!po) return;
        if (po->po_data_sz) {
            mpq_send_ctl_scheduled_one(&p->ctl, po);
        } else {
            // Allocated and left empty: its number goes unused.
            mpq_packet_out_destroy(po, &conn->enpub_.enp_mm, nullptr, nullptr, nullptr);
        }
        po = nullptr;
    }
};

// Whether the packet carries handshake data the client can open only with
// the initial key (until it shows it has the forward-secure one).
bool PeerConn::needs_initial_key(const mpq_packet_out *po) const {
    if (fs_confirmed_ || !hsk_ || !hsk_->keys().have_i) return false;
    const unsigned char *b = po->po_data;
    size_t left = po->po_data_sz;
    if (po->po_regen_sz) {
        b += po->po_regen_sz;
        left -= po->po_regen_sz;
    }
    while (left > 0 && (b[0] & 0x80)) {
        stream_frame sf = {};
        const int n = mpq_gquic_be_parse_stream_frame(b, left, &sf);
        if (n <= 0) break;
        if (sf.stream_id == 1) return true;
        b += n;
        left -= (size_t)n;
    }
    return false;
}

bool PeerConn::write_stream_frames(Builder *b) {
    // Data that waited on a suspended or closed path first.
    while (!resend_.empty()) {
        if (!mpq_send_ctl_can_send(&b->p->ctl)) return false;
        Chunk &c = resend_.front();
        const long n = b->put_stream(c.stream_id, c.offset, c.data.data(), c.data.size(), c.fin);
        if (n < 0) return false;
        if ((size_t)n >= c.data.size()) {
            resend_.pop_front();
        } else {
            c.offset += (uint64_t)n;
            c.data.erase(0, (size_t)n);
        }
    }
    while (!rst_out_.empty()) {
        b->add(rst_out_.front(), QUIC_FRAME_RST_STREAM);
        rst_out_.pop_front();
    }
    // The streams take turns of up to kStreamTurn bytes, the first turn of
    // each call going to the stream after the one that began the last call,
    // so one transfer never holds the others back (curl fetches started
    // together all get their first bytes at once). A turn is long enough
    // that its bytes are copied in one run: with many streams, short turns
    // jumped between rings and the copies into packets missed the cache.
    constexpr size_t kStreamTurn = 64u << 10;
    if (out_.empty()) return true;
    auto first = out_.upper_bound(turn_after_);
    if (first == out_.end()) first = out_.begin();
    turn_after_ = first->first;
    // Writing changes no stream's place in out_, so one walk round the map
    // from `first` is a round of turns.
    for (bool more = true; more;) {
        more = false;
        auto it = first;
        do {
            const long w = write_stream_turn(b, it->first, *it->second, kStreamTurn);
            if (w < 0) return false;
            more = more || w > 0;
            if (++it == out_.end()) it = out_.begin();
        } while (it != first);
    }
    return true;
}

// Up to `turn` bytes of one stream (the handshake stream: all it has) into
// the builder: 1 when the turn was used up and more may follow, 0 when the
// stream has nothing more it may send now, -1 when the path is full.
long PeerConn::write_stream_turn(Builder *b, uint32_t id, OutStream &s, size_t turn) {
    if (s.reset) return 0;
    // The handshake stream does not count against the connection window.
    const bool conn_capped = id != 1;
    size_t written = 0;
    for (;;) {
        const size_t unsent = s.unsent;
        uint64_t allowed = unsent;
        if (s.max_off != UINT64_MAX)
            allowed = std::min<uint64_t>(allowed, s.max_off > s.off ? s.max_off - s.off : 0);
        if (conn_capped)
            allowed = std::min<uint64_t>(allowed,
                                         conn_max_ > conn_sent_ ? conn_max_ - conn_sent_ : 0);
        if (conn_capped && written >= turn)
            return allowed || (s.fin_queued && !s.fin_sent && allowed == unsent) ? 1 : 0;
        if (conn_capped) allowed = std::min<uint64_t>(allowed, turn - written);
        // One frame takes the bytes up to the ring's end; the next one the rest.
        allowed = std::min<uint64_t>(allowed, s.cap - s.head);
        const bool fin = s.fin_queued && !s.fin_sent && allowed == unsent;
        if (allowed == 0 && !fin) return 0;
        if (!mpq_send_ctl_can_send(&b->p->ctl)) return -1;
        const long n = b->put_stream(id, s.off, s.buf.get() + s.head, (size_t)allowed, fin);
        if (n < 0) return -1;
        if (n > 0 && !s.noted) {
            s.noted = true;
            sent_from_.push_back(id);
        }
        s.head += (size_t)n;
        s.unsent -= (size_t)n;
        if (s.head == s.cap || s.unsent == 0) s.head = 0;
        s.off += (uint64_t)n;
        written += (size_t)n;
        if (conn_capped) conn_sent_ += (uint64_t)n;
        if (fin && s.unsent == 0) {
            s.fin_sent = true;
            release_ring(&s);
            return 0;
        }
    }
}

void PeerConn::build_path(uint8_t id, uint64_t now) {
    Path *p = path(id, false);
    if (!p || p->state == PATH_CLOSED) return;
    mpq_alarmset_ring_expired(&p->alset, now);
    mpq_send_ctl_tick_in(&p->ctl, now);
    mpq_send_ctl_reschedule_packets(&p->ctl);
    Builder b{this, p, nullptr,
              PEER_PACKNO_ROOM + (fs_confirmed_ ? 0u : (unsigned)PEER_NONCE_ROOM)};

    if (p->ack_due && !p->withhold_acks && mpq_rechist_largest_packno(&p->rechist)) {
        mpq_packet_out *po = b.get(64);
        if (po) {
            int has_missing = 0;
            uint64_t largest = 0;
            const int n = mpq_gquic_be_gen_ack_frame(
                po->po_data + po->po_data_sz, b.room(), peer_rechist_first, peer_rechist_next,
                &p->rechist, now, mpq_rechist_largest_recv(&p->rechist), id, &has_missing,
                &largest);
            if (n > 0) {
                mpq_packet_out_add_frame(po, enpub_.enp_mm.malo.frame_rec_arr, nullptr,
                                         QUIC_FRAME_ACK, po->po_data_sz, (unsigned short)n);
                po->po_data_sz = (uint16_t)(po->po_data_sz + n);
                po->po_regen_sz = (uint16_t)(po->po_regen_sz + n);
                po->po_frame_types |= QUIC_FTBIT_ACK;
                p->ack_due = false;
            }
        }
    }
    while (!p->frames_out.empty()) {
        const std::string &f = p->frames_out.front();
        const unsigned type = pub_.cp_pf->pf_parse_frame_type(
            reinterpret_cast<const unsigned char *>(f.data()), f.size());
        b.add(f, type);
        p->frames_out.pop_front();
    }
    if (p->state != PATH_SUSPENDED && id == stream_path()) write_stream_frames(&b);
    b.close();

    // Unnumbered and datagram packets: one frame each, scheduled at once.
    auto one = [&](const std::string &frame, unsigned type, bool numbered) {
        mpq_packet_out *po =
            numbered ? mpq_send_ctl_new_packet_out(&p->ctl, 0, PNS_APP, &npath_)
                     : mpq_send_ctl_new_packet_out_with_no_number(&p->ctl, 0, PNS_APP, &npath_);
        if (!po) return;
        po->po_path_id = id;
        if (po->po_n_alloc - b.reserve < frame.size()) {
            mpq_packet_out_destroy(po, &enpub_.enp_mm, nullptr, nullptr, nullptr);
            return;
        }
        memcpy(po->po_data, frame.data(), frame.size());
        po->po_data_sz = (uint16_t)frame.size();
        po->po_frame_types |= 1u << type;
        if (type == QUIC_FRAME_DATAGRAM) {
            mpq_packet_out_add_frame(po, enpub_.enp_mm.malo.frame_rec_arr, nullptr,
                                     QUIC_FRAME_DATAGRAM, 0, (unsigned short)frame.size());
            po->po_regen_sz = (uint16_t)frame.size();
        }
        mpq_send_ctl_scheduled_one(&p->ctl, po);
    };
    for (uint16_t seq : p->ping_replies) {
        unsigned char buf[8];
        if (mpq_gquic_be_gen_ping_frame(buf, sizeof(buf), 2, seq) == 5)
            one(std::string(reinterpret_cast<char *>(buf), 5), QUIC_FRAME_PING, false);
    }
    p->ping_replies.clear();
    for (uint16_t seq : p->ping_requests) {
        unsigned char buf[8];
        if (mpq_gquic_be_gen_ping_frame(buf, sizeof(buf), 1, seq) == 5)
            one(std::string(reinterpret_cast<char *>(buf), 5), QUIC_FRAME_PING, false);
    }
    p->ping_requests.clear();
    if (p->state != PATH_SUSPENDED)
        for (const auto &d : p->dgrams_out) one(d.frame, QUIC_FRAME_DATAGRAM, d.numbered);
    p->dgrams_out.clear();
}

void PeerConn::hand_out(uint8_t id, uint64_t now, PeerOutBuf *out) {
    Path *p = path(id, false);
    mpq_packet_out *po;
    while ((po = mpq_send_ctl_next_packet_to_send(&p->ctl, nullptr))) {
        mpq_packet_out hdr_po = *po;
        // Four number bytes whatever the packet was made with: ample for any
        // distance between the client's largest and a number sent again.
        // Sealing without the path form, as a node that does not know it:
        // the fewest bytes that hold the whole number, so a rebuilt path's
        // numbers, restarted at 1, travel short as such a node's do.
        unsigned bits = GQUIC_PACKNO_LEN_4;
        if (hsk_ && !hsk_->cleartext() && !hsk_->path_form() && po->po_packno)
            bits = po->po_packno < 1u << 8    ? GQUIC_PACKNO_LEN_1
                   : po->po_packno < 1u << 16 ? GQUIC_PACKNO_LEN_2
                                              : GQUIC_PACKNO_LEN_4;
        hdr_po.po_flags = (hdr_po.po_flags & ~PO_BITS_MASK) | bits << PO_BITS_SHIFT;
        const bool initial = needs_initial_key(po);
        if (initial) {
            hdr_po.po_flags |= PO_HAS_NONCE;
            hdr_po.po_nonce = const_cast<unsigned char *>(hsk_->div_nonce());
        }
        unsigned char hdr[64];
        // Sealed straight into the caller's buffer.
        unsigned char *buf = out->room(PEER_PACK_SIZE + 64);
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &hdr_po, hdr, sizeof(hdr));
        int level = -1;
        hsk_->set_forward_secure(!initial && hsk_->keys().have_f);
        const long n = hl < 0 ? -1
                              : hsk_->seal(id, po->po_packno, hdr, (size_t)hl, po->po_data,
                                           po->po_data_sz, buf, PEER_PACK_SIZE + 64, &level);
        hsk_->set_forward_secure(fs_confirmed_);
        po->po_sent = now;
        const uint64_t packno = po->po_packno;
        if (mpq_send_ctl_sent_packet(&p->ctl, po) != 0) error("send controller refused a packet");
        if (n <= 0) {
            // A number its path had sealed before is refused and counted by
            // the handshake (seal_refused()): the packet, recorded as sent,
            // is lost and goes again under a new number. Anything else is
            // an error.
            const uint64_t refused = hsk_->seal_refused();
            if (refused == seal_refused_seen_) error("cannot seal packet");
            seal_refused_seen_ = refused;
            continue;
        }
        if (packno && keep_history) p->sent.push_back(packno);
        if (p->drop_out) {
            if (p->drop_out > 0) --p->drop_out;
            ++p->stats.dropped_out;
            continue;
        }
        ++p->stats.packets_out;
        p->stats.bytes_out += (uint64_t)n;
        out->items.push_back({id, out->used, (size_t)n});
        out->used += (size_t)n;
    }
}

void PeerConn::drain(uint64_t now, PeerOutBuf *out) {
    if (!hsk_) return;
    for (unsigned i = 0; i < MPQ_MAX_PATHS; ++i) {
        if (!paths_[i] || paths_[i]->state == PATH_CLOSED) continue;
        build_path((uint8_t)i, now);
        hand_out((uint8_t)i, now, out);
    }
}

std::vector<PeerOut> PeerConn::drain(uint64_t now) {
    PeerOutBuf buf;
    drain(now, &buf);
    std::vector<PeerOut> out;
    out.reserve(buf.items.size());
    for (const PeerOutBuf::Item &it : buf.items) out.push_back({it.path_id, buf.bytes(it)});
    return out;
}

uint64_t PeerConn::next_alarm() const {
    uint64_t t = 0;
    for (const auto &p : paths_) {
        if (!p || p->state == PATH_CLOSED) continue;
        enum alarm_id id;
        const uint64_t e = mpq_alarmset_mintime(&p->alset, &id);
        if (e && (!t || e < t)) t = e;
    }
    return t;
}

/* ---- accessors ---- */

std::string PeerConn::stream_data(uint32_t id) const {
    auto it = in_.find(id);
    return it == in_.end() ? std::string() : it->second->data;
}

bool PeerConn::stream_fin(uint32_t id) const {
    auto it = in_.find(id);
    return it != in_.end() && it->second->fin;
}

int64_t PeerConn::stream_reset_code(uint32_t id) const {
    auto it = in_.find(id);
    return it == in_.end() ? -1 : it->second->reset_code;
}

bool PeerConn::stream_done(uint32_t id) const {
    auto in = in_.find(id);
    auto out = out_.find(id);
    if (in == in_.end() || out == out_.end()) return false;
    const InStream &i = *in->second;
    const OutStream &o = *out->second;
    return (i.fin || i.reset_code >= 0) && (o.fin_sent || o.reset);
}

bool PeerConn::stream_sent_all(uint32_t id) const {
    auto out = out_.find(id);
    return out == out_.end() || out->second->fin_sent || out->second->reset;
}

bool PeerConn::forgotten(uint32_t id) const {
    if (!(id & 1) || id == 1) return false;
    auto it = forgotten_.upper_bound(id);
    if (it == forgotten_.begin()) return false;
    --it;
    return id <= it->second;
}

void PeerConn::forget_stream(uint32_t id) {
    if (!(id & 1) || id == 1 || forgotten(id)) return;
    in_.erase(id);
    auto out = out_.find(id);
    if (out != out_.end()) {
        release_ring(out->second.get());
        out_.erase(out);
    }
    uint32_t first = id, last = id;
    auto next = forgotten_.find(id + 2);
    if (next != forgotten_.end()) {
        last = next->second;
        forgotten_.erase(next);
    }
    auto it = forgotten_.lower_bound(id);
    if (it != forgotten_.begin() && std::prev(it)->second + 2 == id) {
        std::prev(it)->second = last;
        return;
    }
    forgotten_[first] = last;
}

void PeerConn::touch(uint32_t id, InStream *s) {
    if (s->touched) return;
    s->touched = true;
    touched_.push_back(id);
}

// The ids in *list whose stream is still there, each unmarked (`listed`
// kept it in the list once); the list is left empty.
template <class Stream>
static std::vector<uint32_t> take_listed(std::vector<uint32_t> *list,
                                         std::map<uint32_t, std::unique_ptr<Stream>> &streams,
                                         bool Stream::*listed) {
    std::vector<uint32_t> ids;
    ids.swap(*list);
    size_t kept = 0;
    for (uint32_t id : ids) {
        auto it = streams.find(id);
        if (it == streams.end()) continue;  // forgotten since
        (*it->second).*listed = false;
        ids[kept++] = id;
    }
    ids.resize(kept);
    return ids;
}

std::vector<uint32_t> PeerConn::take_touched_streams() {
    return take_listed(&touched_, in_, &InStream::touched);
}

std::vector<uint32_t> PeerConn::take_streams_sent() {
    return take_listed(&sent_from_, out_, &OutStream::noted);
}

std::vector<uint32_t> PeerConn::stream_ids() const {
    std::vector<uint32_t> v;
    for (const auto &kv : in_) v.push_back(kv.first);
    return v;
}

static const std::vector<PeerFrame> kNoFrames;
static const std::vector<PeerAck> kNoAcks;
static const std::vector<uint64_t> kNoPacknos;
static const std::vector<std::pair<uint16_t, uint64_t>> kNoPings;
static const PeerConn::PathStats kNoStats;

const std::vector<PeerFrame> &PeerConn::frames(uint8_t id) const {
    const Path *p = path(id);
    return p ? p->frames : kNoFrames;
}

std::vector<PeerFrame> PeerConn::frames(uint8_t id, enum quic_frame_type type) const {
    std::vector<PeerFrame> v;
    for (const auto &f : frames(id))
        if (f.type == type) v.push_back(f);
    return v;
}

const std::vector<PeerAck> &PeerConn::acks(uint8_t id) const {
    const Path *p = path(id);
    return p ? p->acks : kNoAcks;
}

PeerConn::PathState PeerConn::path_state(uint8_t id) const {
    const Path *p = path(id);
    return p ? p->state : PATH_NONE;
}

const PeerConn::PathStats &PeerConn::path_stats(uint8_t id) const {
    const Path *p = path(id);
    return p ? p->stats : kNoStats;
}

uint64_t PeerConn::path_srtt(uint8_t id) const {
    return id < MPQ_MAX_PATHS ? pub_.rtt_stats[id].srtt : 0;
}

uint64_t PeerConn::path_in_flight(uint8_t id) const {
    const Path *p = path(id);
    return p ? p->ctl.sc_bytes_unacked_all : 0;
}

uint64_t PeerConn::path_cwnd(uint8_t id) const {
    const Path *p = path(id);
    return p && p->ctl.sc_ci ? p->ctl.sc_ci->cci_get_cwnd(p->ctl.sc_cc_ctx) : 0;
}

const std::vector<uint64_t> &PeerConn::sent_packnos(uint8_t id) const {
    const Path *p = path(id);
    return p ? p->sent : kNoPacknos;
}

const std::vector<std::pair<uint16_t, uint64_t>> &PeerConn::ping_responses(uint8_t id) const {
    const Path *p = path(id);
    return p ? p->ping_responses : kNoPings;
}

std::string PeerConn::take_stream_data(uint32_t id) {
    auto it = in_.find(id);
    if (it == in_.end()) return std::string();
    std::string out;
    out.swap(it->second->data);
    return out;
}

size_t PeerConn::stream_unsent(uint32_t id) const {
    auto it = out_.find(id);
    return it == out_.end() ? 0 : it->second->unsent;
}

std::vector<PeerDatagram> PeerConn::take_datagrams() {
    std::vector<PeerDatagram> out;
    out.swap(datagrams_);
    return out;
}
