// A whole handshake between the client's crypto record and the test peer
// over loopback UDP, in real packets: public header, STREAM frames on the
// handshake stream, packet protection; then application data both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/src/mpq/hsk_fixture.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

// Handshake data goes on stream 1 and application data on stream 3. Frames carry at most 1000
// bytes, so 2500 bytes go out as 1000+1000+500, which is three datagrams.
#define HSK_STREAM 1
#define DATA_STREAM 3
#define MAX_FRAME_DATA 1000

// A read position in a string, handed to the frame generator as its read callback's context.
struct Cursor {
    const std::string *data;
    size_t off;
};
// Copies up to len bytes from the current offset and advances it. fin is always 0, so no frame
// carries FIN.
size_t read_cursor(void *ctx, void *buf, size_t len, int *fin) {
    Cursor *c = static_cast<Cursor *>(ctx);
    const size_t n = std::min(len, c->data->size() - c->off);
    memcpy(buf, c->data->data() + c->off, n);
    c->off += n;
    *fin = 0;
    return n;
}

// One end: its socket, its packet numbers and what each stream received.
struct End {
    int fd = -1;
    // packno counts this end's sent packets from 1. largest_recv is the highest number received,
    // used when the parser recovers the next packet number.
    uint64_t packno = 0, largest_recv = 0;
    // Next send offset per stream, indexed by stream id. Ids must be below 8, and receive rejects
    // any that are not.
    uint64_t sent_off[8] = {};
    std::string recv[8];
    std::string wire;  // every datagram received, as it crossed the socket
};

class HskLoopbackTest : public HskFixture {
  protected:
    void SetUp() override {
        HskFixture::SetUp();
        // Both sockets bind to loopback with port 0, so the kernel picks the ports. Each is then
        // connected to the other so that plain send and recv work without addresses.
        for (End *e : {&client_, &server_}) {
            e->fd = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(e->fd, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, bind(e->fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        }
        connect_to(client_.fd, server_.fd);
        connect_to(server_.fd, client_.fd);
    }
    void TearDown() override {
        close(client_.fd);
        close(server_.fd);
        HskFixture::TearDown();
    }
    static void connect_to(int fd, int other) {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        ASSERT_EQ(0, getsockname(other, reinterpret_cast<sockaddr *>(&a), &len));
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), len));
    }

    // Sends data on a stream in packets of at most MAX_FRAME_DATA bytes.
    void send_stream(bool from_client, uint64_t stream_id, const std::string &data, int is_hello) {
        End &e = from_client ? client_ : server_;
        Cursor cur = {&data, 0};
        while (cur.off < data.size()) {
            unsigned char payload[1400], hdr[64], out[1500];
            const size_t chunk = std::min<size_t>(MAX_FRAME_DATA, data.size() - cur.off);
            // The buffer length, chunk+16, leaves room for the frame header around chunk bytes of
            // data, which read_cursor pulls from cur.
            const int fl = mpq_gquic_be_gen_stream_frame(
                payload, chunk + 16, stream_id, e.sent_off[stream_id], 0, chunk, read_cursor, &cur);
            ASSERT_GT(fl, 0);
            e.sent_off[stream_id] += chunk;
            mpq_packet_out po = {};
            po.po_packno = ++e.packno;
            po.po_flags = GQUIC_PACKNO_LEN_2 << PO_BITS_SHIFT;
            // Only client packets carry the connection ID.
            if (from_client) po.po_flags |= PO_HAS_CID;
            // The diversification nonce goes only on server packets sent after the peer has its
            // initial keys and has sent its SHLO.
            if (!from_client && peer_->keys().have_i &&
                peer_->state() == PeerHandshake::SENT_SHLO) {
                po.po_flags |= PO_HAS_NONCE;
                po.po_nonce = const_cast<unsigned char *>(peer_->div_nonce());
            }
            const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po, hdr, sizeof(hdr));
            ASSERT_GT(hl, 0);
            long n;
            int level = -1;
            if (from_client) {
                size_t len = 0;
                // The client seals with its own session; a negative level means failure, which
                // becomes n = -1 and fails the next assertion.
                level = gquic_encrypt_buf(es_, 0, 0, po.po_packno, hdr, (size_t)hl, payload,
                                          (size_t)fl, out, sizeof(out), &len, is_hello);
                n = level < 0 ? -1 : (long)len;
            } else {
                n = peer_->seal(po.po_packno, hdr, (size_t)hl, payload, (size_t)fl, out,
                                sizeof(out), &level);
            }
            ASSERT_GT(n, 0);
            // Every datagram must stay within 1350 bytes.
            ASSERT_LE(n, 1350);
            ASSERT_EQ(n, send(e.fd, out, (size_t)n, 0));
        }
    }

    // Receives one datagram at an end, opens it and appends its STREAM data.
    // The level it opened at, or -1.
    int receive(bool at_client) {
        End &e = at_client ? client_ : server_;
        pollfd p = {e.fd, POLLIN, 0};
        // Failure codes are distinct: -10 for no datagram within 5 s, -11 for recv failure, -12
        // for header parse failure, -1 for a packet that did not open and -13 for a bad frame.
        if (poll(&p, 1, 5000) != 1) return -10;  // a bound, not a wait for time
        unsigned char dgram[2048];
        const ssize_t len = recv(e.fd, dgram, sizeof(dgram), 0);
        if (len <= 0) return -11;
        e.wire.append(reinterpret_cast<const char *>(dgram), (size_t)len);
        mpq_packet_in pi = {};
        pi.pi_data = dgram;
        packin_parse_state st = {};
        if (mpq_parse_packet_in_begin(&pi, (size_t)len, !at_client, 8, &st) != 0) return -12;
        mpq_gquic_be_parse_packet_in_finish(&pi, &st, e.largest_recv);
        e.largest_recv = std::max(e.largest_recv, pi.pi_packno);
        unsigned char plain[GQUIC_DEC_BUF_SZ];
        // hl goes to the decrypt call by pointer, so the client side may change it before it is
        // used to find the frame.
        size_t hl = pi.pi_header_sz, out_len = 0;
        int level;
        if (at_client) {
            level = mpq_enc_session_decrypt(es_, 0, 0, pi.pi_packno, dgram, &hl, (size_t)len - hl,
                                            pi.pi_nonce_off ? dgram + pi.pi_nonce_off : nullptr,
                                            plain, sizeof(plain), &out_len);
        } else {
            const long n = peer_->open(pi.pi_packno, dgram, hl, (size_t)len - hl, plain,
                                       sizeof(plain), &level);
            level = n < 0 ? -1 : level;
            out_len = n < 0 ? 0 : (size_t)n;
        }
        if (level < 0) return -1;
        stream_frame sf = {};
        // Each packet holds exactly one STREAM frame, right after the header in the opened buffer.
        const int fl = mpq_gquic_be_parse_stream_frame(plain + hl, out_len - hl, &sf);
        if (fl <= 0 || sf.stream_id >= 8) return -13;
        std::string &r = e.recv[sf.stream_id];
        // Loopback delivers in order, so each frame's offset must equal the bytes already received
        // on its stream.
        EXPECT_EQ(r.size(), sf.data_frame.df_offset) << "loopback keeps order";
        r.append(reinterpret_cast<const char *>(sf.data_frame.df_data), sf.data_frame.df_size);
        return level;
    }

    // Receives at the client until its handshake reply is complete.
    int client_reply() {
        // Re-offers all handshake-stream bytes past consumed_ after every datagram until the
        // session stops answering DATA_NOT_ENOUGH; those bytes then count as consumed. A receive
        // failure comes back as -100 plus its code, for example -110 on timeout.
        for (;;) {
            const int lev = receive(true);
            if (lev < 0) return -100 + lev;
            const std::string r = client_.recv[HSK_STREAM].substr(consumed_);
            const int rc = mpq_enc_session_handle_chlo_reply(es_, ubytes(r), (int)r.size());
            if (rc != DATA_NOT_ENOUGH) {
                consumed_ += r.size();
                return rc;
            }
        }
    }

    // Receives at the peer until it has a reply to send.
    std::string peer_reply() {
        std::string out;
        while (out.empty()) {
            if (receive(false) < 0) return std::string();
            std::string &r = server_.recv[HSK_STREAM];
            // Feeds the peer only the bytes that arrived since the last call, then records them as
            // fed.
            const int rc = peer_->on_stream_data(ubytes(r.substr(fed_)), r.size() - fed_, &out);
            fed_ = r.size();
            if (rc != 0) return std::string();
        }
        return out;
    }

    End client_, server_;
    size_t fed_ = 0, consumed_ = 0;
};

// Sealed by default; cleartext mode only when the settings ask for it. The
// application data after the SHLO shows on the wire in cleartext mode only.
class HskLoopbackModeTest : public HskLoopbackTest,
                            public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HskLoopbackModeTest, HandshakeCompletesOverUdpAndDataFlows) {
    // The parameter selects the mode: 0 for sealed, 1 for cleartext.
    const uint32_t cleartext = GetParam();
    if (cleartext) enpub_->enp_settings.cfg_cleartext = 1;
    send_stream(true, HSK_STREAM, chlo(), 1);
    const std::string rej = peer_reply();
    ASSERT_FALSE(rej.empty());
    ASSERT_GT(rej.size(), MAX_FRAME_DATA) << "the REJ spans packets";
    send_stream(false, HSK_STREAM, rej, 0);
    ASSERT_EQ(HS_SHLO, client_reply());

    send_stream(true, HSK_STREAM, chlo(), 1);
    const std::string shlo = peer_reply();
    ASSERT_FALSE(shlo.empty());
    send_stream(false, HSK_STREAM, shlo, 0);
    ASSERT_EQ(HS_SHLO, client_reply());
    ASSERT_TRUE(mpq_enc_session_is_hsk_done(es_));
    ASSERT_EQ(3, mpq_enc_session_have_key(es_));
    EXPECT_EQ(cleartext != 0, peer_->cleartext());

    // From here on the peer sends application data at the forward-secure level.
    peer_->set_forward_secure(true);
    const std::string up(2500, 'u'), down(3000, 'd');
    send_stream(true, DATA_STREAM, up, 0);
    // 2500 bytes in 1000-byte frames arrive as three datagrams, each of which must open at
    // ENC_LEV_FORW.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ENC_LEV_FORW, receive(false));
    EXPECT_EQ(up, server_.recv[DATA_STREAM]);
    send_stream(false, DATA_STREAM, down, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ENC_LEV_FORW, receive(true));
    EXPECT_EQ(down, client_.recv[DATA_STREAM]);
    // A 64-byte run of payload appears in the raw datagrams only when the data was not sealed.
    EXPECT_EQ(cleartext != 0, server_.wire.find(std::string(64, 'u')) != std::string::npos);
    EXPECT_EQ(cleartext != 0, client_.wire.find(std::string(64, 'd')) != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothModes, HskLoopbackModeTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return std::string(i.param ? "Cleartext" : "Sealed");
                         });

}  // namespace
