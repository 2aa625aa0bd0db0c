// Test helper: a client crypto record and the test peer, with the steps of
// the handshake between them over whole messages carried in real packets
// (header, protection, open).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "engine/src/mpq/hex_bytes.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/crypto/mpq_handshake.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/wire/mpq_public_header.h"
#include "peer/peer_hsk.h"

// Entries of a message, by tag.
inline std::map<uint32_t, std::string> tag_entries(const std::string &msg, uint32_t msg_tag) {
    std::map<uint32_t, std::string> m;
    const uint32_t tags[] = {msg_tag};
    auto h = [](void *ctx, uint32_t, uint32_t tag, const unsigned char *v, size_t len) {
        static_cast<std::map<uint32_t, std::string> *>(ctx)->emplace(
            tag, std::string(reinterpret_cast<const char *>(v), len));
        return 0;
    };
    EXPECT_EQ(HS_SHLO,
              mpq_parse_tag_msg(ubytes(msg), msg.size(), tags, 1, h, &m, nullptr, nullptr));
    return m;
}

class HskFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mpq_handshake_init(0);
        if (!identity_) identity_ = PeerIdentity::make().release();
        ASSERT_TRUE(identity_);
    }

    void SetUp() override {
        enpub_ = std::make_unique<mpq_engine_public>();
        memset(static_cast<void *>(enpub_.get()), 0, sizeof(*enpub_));
        ASSERT_EQ(0, mpq_mm_init(&enpub_->enp_mm));
        mpq_engine_init_settings(&enpub_->enp_settings, 0);
        cid_.len = 8;
        memcpy(cid_.idbuf, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
        es_ = mpq_enc_session_create_client(nullptr, "127.0.0.1:443", enpub_.get(), nullptr, 0,
                                            &cid_);
        ASSERT_TRUE(es_);
        peer_ = std::make_unique<PeerHandshake>(identity_, cid_);
    }

    void TearDown() override {
        mpq_enc_session_destroy(es_);
        peer_.reset();
        mpq_mm_cleanup(&enpub_->enp_mm);
    }

    // The client's next hello, or "" when none is built.
    std::string chlo() {
        unsigned char buf[4096];
        size_t len = sizeof(buf);
        if (mpq_enc_session_gen_chlo(es_, 0, buf, &len) != 0) return std::string();
        return std::string(reinterpret_cast<char *>(buf), len);
    }

    // The peer's answer to a hello; "" when it refuses.
    std::string answer(const std::string &hello) {
        std::string out;
        if (peer_->on_stream_data(ubytes(hello), hello.size(), &out) != 0) return std::string();
        return out;
    }

    // A server packet (header with the diversification nonce under the
    // initial key) around payload, as the peer seals it.
    std::string server_packet(uint64_t packno, const std::string &payload, int *level = nullptr) {
        mpq_packet_out po = {};
        po.po_packno = packno;
        po.po_flags = GQUIC_PACKNO_LEN_4 << PO_BITS_SHIFT;
        if (peer_->keys().have_i) {
            po.po_flags |= PO_HAS_NONCE;
            po.po_nonce = const_cast<unsigned char *>(peer_->div_nonce());
        }
        unsigned char hdr[64], out[2048];
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po, hdr, sizeof(hdr));
        EXPECT_GT(hl, 0);
        int lev = -1;
        const long n = peer_->seal(packno, hdr, (size_t)hl, ubytes(payload), payload.size(), out,
                                   sizeof(out), &lev);
        EXPECT_GT(n, 0);
        if (level) *level = lev;
        return std::string(reinterpret_cast<char *>(out), n > 0 ? (size_t)n : 0);
    }

    // Opens a server packet at the client: the level (or -1) and the payload.
    int client_open(const std::string &packet, uint64_t packno, std::string *payload) {
        mpq_packet_in pi = {};
        pi.pi_data = const_cast<unsigned char *>(ubytes(packet));
        packin_parse_state st = {};
        if (mpq_parse_packet_in_begin(&pi, packet.size(), 0, 8, &st) != 0) return -2;
        mpq_gquic_be_parse_packet_in_finish(&pi, &st, packno ? packno - 1 : 0);
        size_t hl = pi.pi_header_sz, out_len = 0;
        unsigned char out[GQUIC_DEC_BUF_SZ];
        const int lev = mpq_enc_session_decrypt(
            es_, 0, 0, pi.pi_packno, pi.pi_data, &hl, packet.size() - hl,
            pi.pi_nonce_off ? pi.pi_data + pi.pi_nonce_off : nullptr, out, sizeof(out), &out_len);
        if (lev >= 0 && payload) payload->assign(reinterpret_cast<char *>(out) + hl, out_len - hl);
        return lev;
    }

    // Hands a server reply to the client inside a sealed server packet.
    int reply_to_client(const std::string &reply) {
        std::string payload;
        const uint64_t packno = ++server_packno_;
        const int lev = client_open(server_packet(packno, reply), packno, &payload);
        if (lev < 0) return -100;
        return mpq_enc_session_handle_chlo_reply(es_, ubytes(payload), (int)payload.size());
    }

    // Hello, REJ, full hello, SHLO. HS_SHLO when the client completed.
    int run_handshake() {
        const std::string rej = answer(chlo());
        if (rej.empty()) return -100;
        int rc = reply_to_client(rej);
        if (rc != HS_SHLO) return rc;
        const std::string full = chlo();
        if (full.empty()) return -101;
        const std::string shlo = answer(full);
        if (shlo.empty()) return -102;
        return reply_to_client(shlo);
    }

    static PeerIdentity *identity_;
    std::unique_ptr<mpq_engine_public> enpub_;
    mpq_cid cid_ = {};
    mpq_enc_session *es_ = nullptr;
    std::unique_ptr<PeerHandshake> peer_;
    uint64_t server_packno_ = 0;
};
inline PeerIdentity *HskFixture::identity_;
