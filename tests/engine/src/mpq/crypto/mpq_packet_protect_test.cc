#include "mpq/crypto/mpq_packet_protect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/src/mpq/hsk_fixture.h"
#include "mpq/conn/mpq_conn_glue.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_fnv.h"
#include "mpq/crypto/mpq_packet_protect_q050.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "support/log_capture.h"

namespace {

TEST(MpqPacketProtectTest, NonceIsIvThenPacketNumberLittleEndian) {
    const unsigned char iv[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    unsigned char nonce[12];
    mpq_gquic_nonce(iv, 1, 0, nonce);
    EXPECT_EQ(
        "a1b2c3d4"
        "0100000000000000",
        tohex(nonce, 12));
    mpq_gquic_nonce(iv, 0x0102, 3, nonce);
    EXPECT_EQ(
        "a1b2c3d4"
        "0201000000000003",
        tohex(nonce, 12))
        << "path id in the top byte";
}

// The path form: numbered packets put their number and path id in the
// nonce, unnumbered ones bit 55 and their path's sequence, so the two kinds
// and the paths never meet.
TEST(MpqPacketProtectTest, PathFormNonceKeepsNumbersSequencesAndPathsApart) {
    const unsigned char iv[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    const struct {
        uint64_t packno, seq;
        uint8_t path;
        const char *nonce;
    } cases[] = {
        {1, 0, 0, "a1b2c3d40100000000000000"},
        {1, 0, 3, "a1b2c3d40100000000000003"},
        {0, 1, 0, "a1b2c3d40100000000008000"},
        {0, 1, 3, "a1b2c3d40100000000008003"},
        {0, 0x123456, 31, "a1b2c3d4563412000000801f"},
        {0x123456, 0, 31, "a1b2c3d4563412000000001f"},
    };
    std::set<std::string> seen;
    for (const auto &c : cases) {
        unsigned char nonce[12];
        mpq_gquic_nonce(iv, mpq_gquic_nonce_value(c.packno, c.seq), c.path, nonce);
        EXPECT_EQ(c.nonce, tohex(nonce, 12)) << c.packno << " " << c.seq << " " << (int)c.path;
        EXPECT_TRUE(seen.insert(tohex(nonce, 12)).second);
    }
}

// Which sequences of unnumbered packets a path has opened: the largest and
// the 64 below it; older ones count as seen, so a replay is never taken.
TEST(MpqPacketProtectTest, SequenceWindowTakesEachSequenceOnce) {
    const struct {
        std::vector<uint64_t> taken;
        uint64_t seq;
        bool seen;
    } cases[] = {
        {{}, 1, false},      {{1}, 1, true},     {{1, 2, 3}, 2, true}, {{1, 3}, 2, false},
        {{5, 1}, 1, true},   {{100}, 36, false}, {{100}, 35, true},    {{100, 36}, 36, true},
        {{1, 200}, 1, true}, {{1, 65}, 1, true}, {{1, 66}, 2, false},  {{1, 64}, 1, true},
        {{3, 70}, 3, true},  {{70, 6}, 6, true}, {{70, 6}, 7, false},
    };
    for (const auto &c : cases) {
        mpq_seq_window w = {};
        std::string trace;
        for (uint64_t t : c.taken) {
            trace += std::to_string(t) + " ";
            mpq_seq_window_add(&w, t);
        }
        EXPECT_EQ(c.seen, mpq_seq_window_seen(&w, c.seq) != 0) << trace << "then " << c.seq;
    }
}

// Sealing and opening in the path form at the bottom: the sequence rides
// after the header, is authenticated with it, and no sequence opens twice;
// numbers that would reach the unnumbered half, and a path whose sequences
// are spent, are refused.
TEST(MpqPacketProtectTest, PathFormSealsUnnumberedPacketsUnderTheirSequence) {
    mpq_crypto_init();
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[4] = {9, 9, 9, 9};
    EVP_AEAD_CTX *ctx = nullptr;
    ASSERT_EQ(0, mpq_gquic_aead_set_key(&ctx, key));
    const std::string header(
        "\x08"
        "ABCDEFGH"
        "\x03"
        "\x00",
        11),
        ping("\x07\x00\x01\x00\x09", 5);
    uint64_t last = 0;
    unsigned char out[128], plain[128];
    std::vector<std::string> sealed;
    for (int i = 0; i < 3; ++i) {
        const long n = mpq_gquic_path_seal(ctx, iv, 3, 0, &last, ubytes(header), header.size(),
                                           ubytes(ping), ping.size(), out, sizeof(out));
        ASSERT_EQ((long)(header.size() + 6 + ping.size() + 12), n);
        EXPECT_EQ(tohex(header), tohex(out, header.size()));
        EXPECT_EQ("00000000000" + std::to_string(i + 1), tohex(out + header.size(), 6));
        sealed.emplace_back(reinterpret_cast<char *>(out), (size_t)n);
    }
    EXPECT_EQ(3u, last);
    EXPECT_NE(sealed[0].substr(17), sealed[1].substr(17)) << "same ping, another nonce";

    mpq_seq_window w = {};
    for (int order : {1, 0, 2}) {
        const std::string &pkt = sealed[(size_t)order];
        size_t hl = header.size();
        ASSERT_EQ((long)(11 + 6 + ping.size()),
                  mpq_gquic_path_open(ctx, iv, 3, 0, &w, ubytes(pkt), &hl, pkt.size() - 11, plain,
                                      sizeof(plain)));
        EXPECT_EQ(17u, hl) << "the sequence counts as header";
        EXPECT_EQ(ping, std::string(reinterpret_cast<char *>(plain) + hl, ping.size()));
    }
    size_t hl = header.size();
    EXPECT_EQ(-2, mpq_gquic_path_open(ctx, iv, 3, 0, &w, ubytes(sealed[1]), &hl,
                                      sealed[1].size() - 11, plain, sizeof(plain)))
        << "a replay";
    EXPECT_EQ(11u, hl);
    const struct {
        size_t pos;
        uint8_t path;
        const char *why;
    } bad[] = {
        {16, 3, "another sequence"},
        {9, 3, "another path byte"},
        {20, 3, "ciphertext"},
        {0, 1, "opened as another path's"},
    };
    for (const auto &b : bad) {
        std::string pkt = sealed[2];
        if (b.pos) pkt[b.pos] ^= 0x10;
        mpq_seq_window fresh = {};
        hl = header.size();
        EXPECT_EQ(-1, mpq_gquic_path_open(ctx, iv, b.path, 0, &fresh, ubytes(pkt), &hl,
                                          pkt.size() - 11, plain, sizeof(plain)))
            << b.why;
        EXPECT_EQ(0u, fresh.top) << b.why << ": nothing taken from a packet that did not open";
    }
    std::string zero = sealed[0];
    zero.replace(11, 6, std::string(6, '\0'));
    hl = header.size();
    EXPECT_EQ(-1, mpq_gquic_path_open(ctx, iv, 3, 0, &w, ubytes(zero), &hl, zero.size() - 11, plain,
                                      sizeof(plain)));

    uint64_t spent = GQUIC_UNNUMBERED_SEQ_MAX;
    EXPECT_EQ(-1, mpq_gquic_path_seal(ctx, iv, 3, 0, &spent, ubytes(header), header.size(),
                                      ubytes(ping), ping.size(), out, sizeof(out)));
    EXPECT_EQ(GQUIC_UNNUMBERED_SEQ_MAX, spent);
    EXPECT_EQ(-1, mpq_gquic_path_seal(ctx, iv, 3, GQUIC_UNNUMBERED_BIT, &last, ubytes(header),
                                      header.size(), ubytes(ping), ping.size(), out, sizeof(out)));
    EXPECT_GT(mpq_gquic_path_seal(ctx, iv, 3, GQUIC_UNNUMBERED_BIT - 1, &last, ubytes(header),
                                  header.size(), ubytes(ping), ping.size(), out, sizeof(out)),
              0);
    mpq_gquic_aead_free(&ctx);
}

TEST(MpqPacketProtectTest, NullProtectionIsHashOfHeaderPayloadAndSender) {
    const std::string header =
                          "\x0c"
                          "12345678"
                          "\x00\x01",
                      payload = "frames";
    unsigned char out[64];
    const long n = mpq_gquic_null_seal("Client", ubytes(header), header.size(), ubytes(payload),
                                       payload.size(), out, sizeof(out));
    ASSERT_EQ((long)(header.size() + 12 + payload.size()), n);
    unsigned char hash[12];
    mpq_serialize_fnv128_short(
        mpq_fnv1a_128_3(header.data(), header.size(), payload.data(), payload.size(), "Client", 6),
        hash);
    EXPECT_EQ(tohex(header) + tohex(hash, 12) + tohex(payload), tohex(out, (size_t)n));
    unsigned char back[64];
    EXPECT_EQ(n, mpq_gquic_null_open("Client", out, header.size(), (size_t)n - header.size(), back,
                                     sizeof(back)));
    EXPECT_EQ(-1, mpq_gquic_null_open("Server", out, header.size(), (size_t)n - header.size(), back,
                                      sizeof(back)))
        << "the sender's name is part of the hash";
    EXPECT_EQ(-1, mpq_gquic_null_open("Client", out, header.size(), 11, back, sizeof(back)));
}

TEST(MpqPacketProtectTest, CleartextModeAppendsAndDropsFourBytes) {
    const std::string header = "HDR", payload = "payload";
    unsigned char out[32];
    const long n = mpq_gquic_cleartext_seal(ubytes(header), 3, ubytes(payload), payload.size(), out,
                                            sizeof(out));
    ASSERT_EQ(3 + 7 + 4, n);
    EXPECT_EQ(tohex(header + payload) + "ffffffff", tohex(out, (size_t)n));
    out[n - 1] = 0;  // never examined
    unsigned char back[32];
    ASSERT_EQ(10, mpq_gquic_cleartext_open(out, 3, 11, back, sizeof(back)));
    EXPECT_EQ(header + payload, std::string(reinterpret_cast<char *>(back), 10));
    EXPECT_EQ(-1, mpq_gquic_cleartext_open(out, 3, 3, back, sizeof(back))) << "shorter than 4";
}

// Packets both ways at every stage of one handshake.
class PacketProtectTest : public HskFixture {
  protected:
    // A client packet (regular header) sealed by the client; is_hello marks a
    // client hello.
    std::string client_packet(uint64_t packno, const std::string &payload, int is_hello,
                              int *level) {
        mpq_packet_out po = {};
        po.po_packno = packno;
        po.po_flags = PO_HAS_CID | GQUIC_PACKNO_LEN_2 << PO_BITS_SHIFT;
        unsigned char hdr[64], out[2048];
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po, hdr, sizeof(hdr));
        size_t n = 0;
        *level = gquic_encrypt_buf(es_, 0, 0, packno, hdr, (size_t)hl, ubytes(payload),
                                   payload.size(), out, sizeof(out), &n, is_hello);
        return std::string(reinterpret_cast<char *>(out), *level >= 0 ? n : 0);
    }

    // Opens a client packet at the peer: level or -1, and the payload.
    int peer_open(const std::string &packet, std::string *payload) {
        mpq_packet_in pi = {};
        pi.pi_data = const_cast<unsigned char *>(ubytes(packet));
        packin_parse_state st = {};
        if (mpq_parse_packet_in_begin(&pi, packet.size(), 1, 8, &st) != 0) return -2;
        mpq_gquic_be_parse_packet_in_finish(&pi, &st, 0);
        unsigned char out[2048];
        int level = -1;
        const long n = peer_->open(pi.pi_packno, pi.pi_data, pi.pi_header_sz,
                                   packet.size() - pi.pi_header_sz, out, sizeof(out), &level);
        if (n < 0) return -1;
        payload->assign(reinterpret_cast<char *>(out) + pi.pi_header_sz, n - pi.pi_header_sz);
        return level;
    }

    // Both directions at the expected level; then the same packets with one
    // byte flipped must not open, unless the level has no integrity.
    void both_ways(int level, bool integrity, const char *stage) {
        SCOPED_TRACE(stage);
        const std::string data = std::string("payload of ") + stage;
        int lev = -1;
        std::string c2s = client_packet(++client_packno_, data, 0, &lev), got;
        ASSERT_EQ(level, lev);
        ASSERT_EQ(level, peer_open(c2s, &got));
        EXPECT_EQ(data, got);
        std::string s2c = server_packet(++server_packno_, data, &lev);
        ASSERT_EQ(level, lev);
        if (integrity) {
            // Flip the byte after the header, then the last one.
            for (size_t pos : {c2s.size() - data.size() - 3, c2s.size() - 1}) {
                std::string bad = c2s;
                bad[pos] ^= 0x20;
                EXPECT_EQ(-1, peer_open(bad, &got)) << pos;
            }
            for (size_t pos : {s2c.size() - data.size() - 3, s2c.size() - 1}) {
                std::string bad = s2c;
                bad[pos] ^= 0x20;
                EXPECT_EQ(-1, client_open(bad, server_packno_, &got)) << pos;
            }
        }
        ASSERT_EQ(level, client_open(s2c, server_packno_, &got));
        EXPECT_EQ(data, got);
    }

    uint64_t client_packno_ = 0;
};

// One handshake in each mode. Sealed (the default): the hello has no NENC
// and packets under the forward-secure key are AES-128-GCM both ways, so a
// flipped byte does not open, and neither does a packet in the cleartext
// form, which anyone on the path could write. Cleartext mode (asked for):
// payload in clear, then FF FF FF FF.
TEST_F(PacketProtectTest, EveryLevelOpensAtTheOtherEndAndFlippedBytesDoNot) {
    for (uint32_t cleartext : {0u, 1u}) {
        SCOPED_TRACE(cleartext ? "cleartext mode asked for" : "default settings");
        TearDown();
        SetUp();
        if (cleartext) enpub_->enp_settings.cfg_cleartext = 1;
        both_ways(ENC_LEV_CLEAR, true, "null before keys");
        const std::string rej = answer(chlo());
        ASSERT_EQ(HS_SHLO, reply_to_client(rej));
        const std::string full = chlo();
        const std::string shlo = answer(full);
        ASSERT_FALSE(shlo.empty());
        EXPECT_EQ(cleartext != 0, peer_->cleartext()) << "the peer follows the hello";
        int lev = -1;
        std::string got;
        ASSERT_EQ(ENC_LEV_CLEAR, peer_open(client_packet(++client_packno_, full, 1, &lev), &got))
            << "a hello is null-protected even with keys";
        EXPECT_EQ(full, got);
        both_ways(ENC_LEV_INIT, true, "initial keys");
        ASSERT_EQ(HS_SHLO, reply_to_client(shlo));
        peer_->set_forward_secure(true);
        both_ways(ENC_LEV_FORW, !cleartext, cleartext ? "cleartext mode" : "forward-secure AEAD");
        const std::string c2s = client_packet(++client_packno_, "abc", 0, &lev);
        ASSERT_EQ(ENC_LEV_FORW, lev);
        if (cleartext) {
            // n bytes of payload, then FF FF FF FF.
            EXPECT_EQ("616263ffffffff", tohex(c2s.substr(c2s.size() - 7)));
            continue;
        }
        // Ciphertext and a 12-byte tag; the payload does not show.
        EXPECT_EQ(std::string::npos, c2s.find("abc"));
        ASSERT_EQ(ENC_LEV_FORW, peer_open(c2s, &got));
        EXPECT_EQ("abc", got);
        // Frames written in the cleartext form, as a forger would, under the
        // client's own packet number and header: never read.
        const std::string clear = server_packet(++server_packno_, "forged frames");
        const size_t hl = clear.size() - 13 - GQUIC_AEAD_TAG_SZ;
        const std::string forged = clear.substr(0, hl) + "forged frames" + "\xff\xff\xff\xff";
        EXPECT_EQ(-1, client_open(forged, server_packno_, &got));
    }
}

// One packet of a path under the forward-secure keys, sealed by either side:
// its bytes, and where its ciphertext starts.
struct PathPacket {
    std::string bytes;
    size_t ct = 0;
};

class PathFormTest : public PacketProtectTest {
  protected:
    std::string header(uint8_t path, uint64_t packno) {
        mpq_packet_out po = {};
        po.po_packno = packno;
        po.po_path_id = path;
        po.po_flags = (packno ? GQUIC_PACKNO_LEN_4 : GQUIC_PACKNO_LEN_1) << PO_BITS_SHIFT;
        unsigned char hdr[64];
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po, hdr, sizeof(hdr));
        EXPECT_GT(hl, 0);
        return std::string(reinterpret_cast<char *>(hdr), hl > 0 ? (size_t)hl : 0);
    }
    size_t seq_bytes(uint64_t packno) const {
        return packno == 0 && peer_->path_form() ? GQUIC_UNNUMBERED_SEQ_SZ : 0;
    }
    PathPacket client_seals(uint8_t path, uint64_t packno, const std::string &payload) {
        const std::string h = header(path, packno);
        unsigned char out[2048];
        size_t n = 0;
        EXPECT_EQ(ENC_LEV_FORW,
                  gquic_encrypt_buf(es_, 0, path, packno, ubytes(h), h.size(), ubytes(payload),
                                    payload.size(), out, sizeof(out), &n, 0));
        return {std::string(reinterpret_cast<char *>(out), n), h.size() + seq_bytes(packno)};
    }
    PathPacket peer_seals(uint8_t path, uint64_t packno, const std::string &payload) {
        const std::string h = header(path, packno);
        unsigned char out[2048];
        int lev = -1;
        const long n = peer_->seal(path, packno, ubytes(h), h.size(), ubytes(payload),
                                   payload.size(), out, sizeof(out), &lev);
        EXPECT_EQ(ENC_LEV_FORW, lev);
        EXPECT_GT(n, 0);
        return {std::string(reinterpret_cast<char *>(out), n > 0 ? (size_t)n : 0),
                h.size() + seq_bytes(packno)};
    }
    // The payload as the other side opens it, or "" when it does not.
    std::string peer_opens(uint8_t path, uint64_t packno, const PathPacket &p, size_t hl) {
        unsigned char out[2048];
        int lev = -1;
        const long n = peer_->open(path, packno, ubytes(p.bytes), &hl, p.bytes.size() - hl, out,
                                   sizeof(out), &lev);
        if (n < 0 || hl != p.ct) return "";
        return std::string(reinterpret_cast<char *>(out) + hl, (size_t)n - hl);
    }
    std::string client_opens(uint8_t path, uint64_t packno, const PathPacket &p, size_t hl) {
        unsigned char out[GQUIC_DEC_BUF_SZ];
        size_t out_len = 0;
        const int lev =
            mpq_enc_session_decrypt(es_, 0, path, packno, ubytes(p.bytes), &hl, p.bytes.size() - hl,
                                    nullptr, out, sizeof(out), &out_len);
        if (lev != ENC_LEV_FORW || hl != p.ct) return "";
        return std::string(reinterpret_cast<char *>(out) + hl, out_len - hl);
    }
};

// Packets that share a nonce when every nonce carries path id 0 (two
// unnumbered packets, one number on two paths): the same payload then gives
// the same ciphertext, which anyone on the path sees. In the path form, which
// the hello offers and the peer takes, each has a nonce of its own, both
// ways. A peer that does not take the offer keeps the old form on both sides
// (the packets still open) and the client says so once, as a warning.
TEST_F(PathFormTest, PacketsThatSharedANonceGetOneOfTheirOwn) {
    const struct {
        uint8_t path_a;
        uint64_t packno_a;
        uint8_t path_b;
        uint64_t packno_b;
        const char *why;
    } pairs[] = {
        {0, 0, 0, 0, "two unnumbered packets on one path"},
        {1, 0, 3, 0, "unnumbered packets on two paths"},
        {1, 7, 3, 7, "one number on two paths"},
    };
    const std::string warning = "this session's sealing repeats nonces";
    for (bool path_nonce : {true, false}) {
        SCOPED_TRACE(path_nonce ? "the peer takes the path form" : "a peer without it");
        TearDown();
        SetUp();
        LogCapture log;
        peer_->path_nonce = path_nonce;
        const std::string hello = chlo();
        EXPECT_EQ(std::string("\x01\0\0\0", 4), tag_entries(hello, TAG_CHLO)[TAG_PNON]);
        ASSERT_EQ(HS_SHLO, run_handshake());
        peer_->set_forward_secure(true);
        EXPECT_EQ(path_nonce, peer_->path_form());
        EXPECT_EQ(path_nonce, (es_->es_flags & ES_PATH_NONCE) != 0);
        size_t warned = 0;
        for (const auto &l : log.lines()) warned += l.find(warning) != std::string::npos;
        EXPECT_EQ(path_nonce ? 0u : 1u, warned);

        const std::string payload("\x07\x00\x01\x00\x2a", 5);  // a ping request
        for (const auto &pr : pairs) {
            SCOPED_TRACE(pr.why);
            for (bool from_client : {true, false}) {
                SCOPED_TRACE(from_client ? "client to node" : "node to client");
                const auto seal = [&](uint8_t path, uint64_t packno) {
                    return from_client ? client_seals(path, packno, payload)
                                       : peer_seals(path, packno, payload);
                };
                const PathPacket a = seal(pr.path_a, pr.packno_a), b = seal(pr.path_b, pr.packno_b);
                const std::string ct_a = a.bytes.substr(a.ct, payload.size());
                const std::string ct_b = b.bytes.substr(b.ct, payload.size());
                EXPECT_EQ(!path_nonce, ct_a == ct_b) << tohex(ct_a) << " " << tohex(ct_b);
                for (const auto &[p, path, packno] :
                     {std::tuple{&a, pr.path_a, pr.packno_a}, {&b, pr.path_b, pr.packno_b}}) {
                    const size_t hl = header(path, packno).size();
                    EXPECT_EQ(payload, from_client ? peer_opens(path, packno, *p, hl)
                                                   : client_opens(path, packno, *p, hl));
                }
            }
        }
    }
}

// What a reply may say of the offer: an SHLO names the one form offered or
// nothing; another size or value there fails the handshake, and a PNON in a
// REJ says nothing. A hello in cleartext mode offers nothing (there is no
// nonce) and no warning follows.
TEST_F(PathFormTest, OnlyTheOfferedFormIsTaken) {
    const auto set_pnon = [](PeerEntries *e, const std::string &v) {
        for (auto &x : *e)
            if (x.first == TAG_PNON) x.second = v;
    };
    const struct {
        const char *why;
        std::function<void()> setup;
        int rc;
        bool path_form, warned;
    } cases[] = {
        {"the form offered", [] {}, HS_SHLO, true, false},
        {"another value",
         [&] {
             peer_->mutate_shlo = [&](PeerEntries *e) {
                 set_pnon(e, std::string("\x02\0\0\0", 4));
             };
         },
         HS_ERROR, false, false},
        {"three bytes",
         [&] {
             peer_->mutate_shlo = [&](PeerEntries *e) { set_pnon(e, std::string("\x01\0\0", 3)); };
         },
         HS_ERROR, false, false},
        {"in the REJ only",
         [this] {
             peer_->path_nonce = false;
             peer_->mutate_rej = [](PeerEntries *e) {
                 e->push_back({TAG_PNON, std::string("\x01\0\0\0", 4)});
             };
         },
         HS_SHLO, false, true},
        {"cleartext mode", [this] { enpub_->enp_settings.cfg_cleartext = 1; }, HS_SHLO, false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        LogCapture log;
        c.setup();
        const std::string hello = chlo();
        EXPECT_EQ(!enpub_->enp_settings.cfg_cleartext,
                  tag_entries(hello, TAG_CHLO).count(TAG_PNON) == 1);
        const std::string rej = answer(hello);
        ASSERT_EQ(HS_SHLO, reply_to_client(rej));
        const std::string shlo = answer(chlo());
        ASSERT_FALSE(shlo.empty());
        EXPECT_EQ(c.rc, reply_to_client(shlo));
        EXPECT_EQ(c.path_form, (es_->es_flags & ES_PATH_NONCE) != 0);
        EXPECT_EQ(c.warned, log.contains("this session's sealing repeats nonces"));
    }
}

// A packet the node sealed under the initial key before it saw the switch
// opens under that key, in cleartext mode too: read as cleartext, its
// ciphertext would be taken for frames and break the connection.
TEST_F(PacketProtectTest, LateInitialPacketAfterForwardSecureKeys) {
    for (uint32_t cleartext : {0u, 1u}) {
        SCOPED_TRACE(cleartext);
        TearDown();
        SetUp();
        enpub_->enp_settings.cfg_cleartext = cleartext;
        ASSERT_EQ(HS_SHLO, run_handshake());
        std::string got;
        EXPECT_EQ(ENC_LEV_INIT, client_open(server_packet(50, "late"), 50, &got));
        EXPECT_EQ("late", got);
    }
}

// Cleartext packets themselves: the trailer decides nothing else, so a peer
// writing other bytes there is still read as before.
TEST_F(PacketProtectTest, CleartextPacketsOpenWhateverTheirTrailer) {
    enpub_->enp_settings.cfg_cleartext = 1;
    ASSERT_EQ(HS_SHLO, run_handshake());
    peer_->set_forward_secure(true);
    const std::string clear = server_packet(60, "in clear");
    for (const char *last : {"\xff", "\x00"}) {
        std::string packet = clear, got;
        packet.back() = last[0];
        EXPECT_EQ(ENC_LEV_FORW, client_open(packet, 60, &got));
        EXPECT_EQ("in clear", got);
    }
}

TEST_F(PacketProtectTest, InitialKeyWithoutNonceIsCheckedAsNull) {
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    ASSERT_FALSE(answer(chlo()).empty());
    ASSERT_EQ(1, mpq_enc_session_have_key(es_));
    // Sealed under the initial key but without the nonce in the header.
    mpq_packet_out po = {};
    po.po_packno = 3;
    unsigned char hdr[16], out[128];
    const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po, hdr, sizeof(hdr));
    int lev;
    const long n = peer_->seal(3, hdr, (size_t)hl, ubytes("data"), 4, out, sizeof(out), &lev);
    std::string got;
    EXPECT_EQ(-1, client_open(std::string(reinterpret_cast<char *>(out), (size_t)n), 3, &got));
    EXPECT_EQ(1, mpq_enc_session_have_key(es_));
}

TEST_F(PacketProtectTest, ForgedNonceDoesNotSpoilTheInitialKey) {
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    ASSERT_FALSE(answer(chlo()).empty());
    std::string real = server_packet(++server_packno_, "real"), got;
    std::string forged = real;
    forged[2] ^= 1;  // inside the nonce
    EXPECT_EQ(-1, client_open(forged, server_packno_, &got));
    EXPECT_EQ(1, mpq_enc_session_have_key(es_));
    EXPECT_EQ(ENC_LEV_INIT, client_open(real, server_packno_, &got));
    EXPECT_EQ("real", got);
    EXPECT_EQ(2, mpq_enc_session_have_key(es_));
}

// The packet records: sealed into the engine's packet memory, opened into a
// pool buffer.
void *pmi_alloc(void *, void *, void *, unsigned short size, char) { return malloc(size); }
void pmi_release(void *, void *, void *buf, char) { free(buf); }
const mpq_packout_mem_if test_pmi = {pmi_alloc, pmi_release, pmi_release};

TEST_F(PacketProtectTest, PacketRecordsAreSealedAndOpened) {
    enpub_->enp_pmi = &test_pmi;
    es_->es_conn = nullptr;
    unsigned char data[] = "stream frames";
    mpq_packet_out po = {};
    po.po_packno = 7;
    po.po_flags = PO_HAS_CID | PO_HELLO;
    po.po_data = data;
    po.po_data_sz = sizeof(data);
    ASSERT_EQ(ENCPA_OK, gquic_encrypt_packet(es_, enpub_.get(), nullptr, &po));
    EXPECT_TRUE(po.po_flags & PO_ENCRYPTED);
    EXPECT_TRUE(po.po_flags & PO_SENT_SZ);
    EXPECT_EQ(ENC_LEV_CLEAR, (po.po_lflags >> POL_ENC_LEV_SHIFT) & 3);
    EXPECT_EQ(1 + 8 + 1 + 1 + 12 + sizeof(data), po.po_enc_data_sz);
    std::string got;
    EXPECT_EQ(
        ENC_LEV_CLEAR,
        peer_open(std::string(reinterpret_cast<char *>(po.po_enc_data), po.po_enc_data_sz), &got));
    free(po.po_enc_data);

    // A server packet into a record.
    const std::string pkt = server_packet(1, "reply");
    mpq_packet_in pi = {};
    pi.pi_data = const_cast<unsigned char *>(ubytes(pkt));
    packin_parse_state st = {};
    ASSERT_EQ(0, mpq_parse_packet_in_begin(&pi, pkt.size(), 0, 8, &st));
    mpq_gquic_be_parse_packet_in_finish(&pi, &st, 0);
    const uint16_t hdr = pi.pi_header_sz;
    ASSERT_EQ(DECPI_OK, gquic_decrypt_packet(es_, enpub_.get(), nullptr, &pi));
    EXPECT_TRUE(pi.pi_flags & PI_OPENED);
    EXPECT_TRUE(pi.pi_flags & PI_OWN_DATA);
    EXPECT_EQ(hdr + 12, pi.pi_header_sz) << "the hash counts as header";
    EXPECT_EQ("reply", std::string(reinterpret_cast<char *>(pi.pi_data) + pi.pi_header_sz,
                                   pi.pi_data_sz - pi.pi_header_sz));
    mpq_mm_put_packet_in_buf(&enpub_->enp_mm, pi.pi_data, pi.pi_data_sz);

    std::string bad = pkt;
    bad.back() ^= 1;
    mpq_packet_in pi2 = {};
    pi2.pi_data = const_cast<unsigned char *>(ubytes(bad));
    ASSERT_EQ(0, mpq_parse_packet_in_begin(&pi2, bad.size(), 0, 8, &st));
    EXPECT_EQ(DECPI_VIOLATION, gquic_decrypt_packet(es_, enpub_.get(), nullptr, &pi2));
    EXPECT_EQ(ubytes(bad), pi2.pi_data) << "a packet that does not open is left alone";
}

// Both sealers take the buffer for a packet's path and, when the seal fails,
// give that same buffer back with the same peer context and family.
struct PmiCall {
    void *peer_ctx;
    void *conn_ctx;
    void *buf;
    char is_ipv6;
};
std::vector<PmiCall> g_allocs, g_releases;
void *recording_alloc(void *, void *peer_ctx, void *conn_ctx, unsigned short size, char is_ipv6) {
    void *buf = malloc(size);
    g_allocs.push_back({peer_ctx, conn_ctx, buf, is_ipv6});
    return buf;
}
void recording_release(void *, void *peer_ctx, void *buf, char is_ipv6) {
    g_releases.push_back({peer_ctx, nullptr, buf, is_ipv6});
    free(buf);
}
const mpq_packout_mem_if recording_pmi = {recording_alloc, recording_release, recording_release};
int g_conn_ctx;
// Paths are a char, '6' for IPv6; installed for one test's length.
struct PathGlue {
    mpq_conn_glue table = {};
    const mpq_conn_glue *saved = mpq_conn_glue_current();
    PathGlue() {
        table.mpq_conn_get_ctx = [](const mpq_conn *) -> void * { return &g_conn_ctx; };
        table.path_peer_ctx = [](void *po_path) { return po_path; };
        table.path_is_ipv6 = [](void *po_path) {
            return (int)(*static_cast<char *>(po_path) == '6');
        };
        mpq_conn_glue_install(&table);
    }
    ~PathGlue() { mpq_conn_glue_install(saved); }
};

TEST_F(PacketProtectTest, SealersReleaseTheBufferToThePathItCameFrom) {
    enpub_->enp_pmi = &recording_pmi;
    es_->es_conn = nullptr;
    const PathGlue glue;
    mpq_enc_session q050{};
    q050.cid.len = 8;
    q050.es_flags = ES_GQUIC2;
    unsigned char data[40] = {};
    char v4_path = '4', v6_path = '6';
    struct Case {
        bool q050;
        bool no_session;  // gQUIC: no CID to write
        char *path;
        size_t data_sz;
        uint32_t flags;
        int want;
        const char *what;
    } cases[] = {
        {false, false, &v4_path, sizeof(data), PO_HELLO, ENCPA_OK, "gQUIC sealed on IPv4"},
        {false, false, &v6_path, sizeof(data), PO_HELLO, ENCPA_OK, "gQUIC sealed on IPv6"},
        {false, true, &v6_path, sizeof(data), PO_HAS_CID, ENCPA_BADCRYPT, "gQUIC, no CID"},
        {true, false, &v6_path, sizeof(data), PO_HAS_CID, ENCPA_OK, "Q050 sealed on IPv6"},
        {true, false, &v6_path, 0, PO_HAS_CID, ENCPA_BADCRYPT, "Q050 too short to sample"},
    };
    for (const Case &c : cases) {
        g_allocs.clear();
        g_releases.clear();
        mpq_packet_out po = {};
        po.po_packno = 9;
        po.po_flags = c.flags | PO_IPv6;  // a stale family is overwritten
        po.po_path = c.path;
        po.po_data = data;
        po.po_data_sz = (uint16_t)c.data_sz;
        const int rc =
            c.q050 ? gquic2_encrypt_packet(&q050, enpub_.get(), nullptr, &po)
                   : gquic_encrypt_packet(c.no_session ? nullptr : es_, enpub_.get(), nullptr, &po);
        EXPECT_EQ(c.want, rc) << c.what;
        const char is_ipv6 = *c.path == '6';
        ASSERT_EQ(1u, g_allocs.size()) << c.what;
        EXPECT_EQ(c.path, g_allocs[0].peer_ctx) << c.what;
        EXPECT_EQ(&g_conn_ctx, g_allocs[0].conn_ctx) << c.what;
        EXPECT_EQ(is_ipv6, g_allocs[0].is_ipv6) << c.what;
        if (rc == ENCPA_OK) {
            EXPECT_TRUE(g_releases.empty()) << c.what;
            EXPECT_EQ(g_allocs[0].buf, po.po_enc_data) << c.what;
            EXPECT_EQ(is_ipv6, !!(po.po_flags & PO_IPv6)) << c.what;
            free(po.po_enc_data);
            continue;
        }
        ASSERT_EQ(1u, g_releases.size()) << c.what;
        EXPECT_EQ(g_allocs[0].buf, g_releases[0].buf) << c.what;
        EXPECT_EQ(c.path, g_releases[0].peer_ctx) << c.what;
        EXPECT_EQ(is_ipv6, g_releases[0].is_ipv6) << c.what;
        EXPECT_FALSE(po.po_flags & PO_ENCRYPTED) << c.what;
    }
    mpq_gquic2_free(&q050);
}

// A key's mark per path: a numbered packet at or below its path's mark is
// refused, unless it is the same packet sealed again with the same bytes
// (same tag: given back after a failed send); paths do not share marks.
TEST(MpqPacketProtectTest, SealMarkRefusesNumbersAtOrBelowItsPathsMark) {
    mpq_seal_mark m = {};
    const struct {
        uint8_t path;
        uint64_t packno, tag, prev_tag;
        int want;
        const char *why;
    } steps[] = {
        {1, 5, 0xA, 0, 1, "a new number"},
        {1, 5, 0xA, 0xA, 1, "the same packet, the same bytes, sealed again"},
        {1, 5, 0xB, 0xA, 0, "the same packet with other bytes"},
        {1, 5, 0xC, 0, 0, "another packet under the number"},
        {1, 4, 0xD, 0, 0, "a number below the mark"},
        {3, 5, 0xE, 0, 1, "the number on another path"},
        {1, 6, 0xF, 0, 1, "the next number"},
        {1, 5, 0xA, 0xA, 1, "an earlier packet given back, sealed again with its bytes"},
        {MPQ_SEAL_PATHS, 1, 1, 0, 0, "a path id without a mark"},
    };
    for (const auto &st : steps)
        EXPECT_EQ(st.want, mpq_seal_mark_take(&m, st.path, st.packno, st.tag, st.prev_tag))
            << st.why;
    EXPECT_EQ(6u, m.top[1]);
    EXPECT_EQ(5u, m.top[3]);
    EXPECT_EQ(4u, m.refused);
    const unsigned char sealed[] = {9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(1u, mpq_gquic_seal_tag(sealed, sizeof(sealed))) << "0 stands for never sealed";
}

// The client's sealing of packet records keeps that mark per path for the
// forward-secure key: a packet whose number its path sealed before with
// other bytes leaves no sealed bytes (ENCPA_REFUSED), and the first refusal
// is logged, with the count; a packet given back after a failed send and
// sealed again unchanged gets the very bytes it had.
TEST_F(PathFormTest, SealingRefusesANumberItsPathSealedWithOtherBytes) {
    LogCapture log;
    ASSERT_EQ(HS_SHLO, run_handshake());
    peer_->set_forward_secure(true);
    ASSERT_TRUE(es_->es_flags & ES_PATH_NONCE);
    enpub_->enp_pmi = &test_pmi;
    es_->es_conn = nullptr;
    mpq_packet_out pkts[4] = {};
    std::string data[4];
    const struct {
        int pkt;
        uint8_t path;
        uint64_t packno;
        const char *payload;
        int want;
        const char *why;
    } steps[] = {
        {0, 1, 5, "one", ENCPA_OK, "a new number"},
        {0, 1, 5, "one", ENCPA_OK, "given back, sealed again unchanged"},
        {0, 1, 5, "two", ENCPA_REFUSED, "given back, sealed again changed"},
        {1, 1, 5, "one", ENCPA_REFUSED, "another packet under the number"},
        {1, 1, 3, "one", ENCPA_REFUSED, "a number below the mark"},
        {2, 2, 5, "one", ENCPA_OK, "the number on another path"},
        {3, 1, 0, "ping", ENCPA_OK, "unnumbered"},
        {3, 1, 0, "ping", ENCPA_OK, "unnumbered again: a new sequence"},
        {1, 1, 6, "one", ENCPA_OK, "the next number"},
    };
    std::string first;
    for (const auto &st : steps) {
        SCOPED_TRACE(st.why);
        mpq_packet_out &po = pkts[st.pkt];
        data[st.pkt] = st.payload;
        po.po_packno = st.packno;
        po.po_path_id = st.path;
        po.po_flags = PO_HAS_CID | GQUIC_PACKNO_LEN_4 << PO_BITS_SHIFT;
        po.po_data = reinterpret_cast<unsigned char *>(data[st.pkt].data());
        po.po_data_sz = (uint16_t)data[st.pkt].size();
        ASSERT_EQ(st.want, gquic_encrypt_packet(es_, enpub_.get(), nullptr, &po));
        if (st.want != ENCPA_OK) {
            EXPECT_FALSE(po.po_flags & PO_ENCRYPTED);
            continue;
        }
        const std::string bytes(reinterpret_cast<char *>(po.po_enc_data), po.po_enc_data_sz);
        if (st.pkt == 0 && first.empty()) {
            first = bytes;
        } else if (st.pkt == 0) {
            EXPECT_EQ(tohex(first), tohex(bytes));
        }
        // As the engine does once they left or were given back.
        free(po.po_enc_data);
        po.po_enc_data = nullptr;
        po.po_flags &= ~PO_ENCRYPTED;
    }
    EXPECT_EQ(3u, es_->es_seal_f.refused);
    EXPECT_EQ(6u, mpq_enc_session_seal_top(es_, 1));
    EXPECT_EQ(5u, mpq_enc_session_seal_top(es_, 2));
    size_t logged = 0;
    for (const auto &l : log.lines())
        if (l.find("not sealed: its number was sealed on the path before") != std::string::npos) {
            ++logged;
            EXPECT_NE(std::string::npos, l.find("(1 so far)")) << l;
        }
    EXPECT_EQ(1u, logged);
}

}  // namespace
