#include "peer/peer_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "mpq/crypto/mpq_tag_msg.h"
#include "tools/scripted_client.h"
#include "zv_api_internal.h"

namespace {

using sclient::Client;
using sclient::ServerPacket;

class PeerConnTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mpq_handshake_init(0);
        if (!identity_) identity_ = PeerIdentity::make().release();
        ASSERT_TRUE(identity_);
    }
    void SetUp() override { g_profile.scheduler_mode = 0; }
    void TearDown() override { g_profile.scheduler_mode = 0; }

    // Handshake done, then a numbered packet on each of the paths so the
    // peer takes them as live.
    void Connect(Client &c, PeerConn &peer, std::initializer_list<uint8_t> paths = {0}) {
        ASSERT_TRUE(c.handshake(peer, now_));
        for (uint8_t p : paths)
            ASSERT_EQ(0, peer.receive(c.packet(p, sclient::stream_frame(3, 0, "", true)), now_));
    }

    // Everything the peer sends now, opened by the client.
    std::vector<ServerPacket> Drain(Client &c, PeerConn &peer) {
        std::vector<ServerPacket> v;
        for (const auto &o : peer.drain(now_)) {
            ServerPacket sp;
            EXPECT_TRUE(c.open(o.bytes, now_, &sp));
            EXPECT_EQ(o.path_id, sp.path_id);
            v.push_back(sp);
        }
        return v;
    }

    static PeerIdentity *identity_;
    uint64_t now_ = 1000000;
};
PeerIdentity *PeerConnTest::identity_;

TEST_F(PeerConnTest, HandshakeCompletesWithTheSettingsOfTheShlo) {
    const struct {
        int cleartext;
        bool version;
    } cases[] = {{1, false}, {0, false}, {1, true}, {0, true}};
    for (const auto &tc : cases) {
        const int cleartext = tc.cleartext;
        SCOPED_TRACE(cleartext * 10 + tc.version);
        Client c(cleartext);
        c.send_version = tc.version;
        PeerConn peer(identity_);
        peer.cfcw = 1 << 20;
        peer.sfcw = 1 << 18;
        peer.mids = 7;
        ASSERT_TRUE(c.handshake(peer, now_));
        EXPECT_TRUE(peer.handshake_done());
        EXPECT_EQ(cleartext != 0, peer.handshake()->cleartext());
        uint32_t v = 0;
        ASSERT_EQ(0, mpq_enc_session_get_peer_setting(c.es(), TAG_CFCW, &v));
        EXPECT_EQ(1u << 20, v);
        ASSERT_EQ(0, mpq_enc_session_get_peer_setting(c.es(), TAG_SFCW, &v));
        EXPECT_EQ(1u << 18, v);
        ASSERT_EQ(0, mpq_enc_session_get_peer_setting(c.es(), TAG_MIDS, &v));
        EXPECT_EQ(7u, v);

        // The client's forward-secure packets open, and the peer answers under
        // that key from then on.
        ASSERT_EQ(0, peer.receive(c.packet(0, sclient::stream_frame(3, 0, "hi", false)), now_));
        EXPECT_TRUE(peer.forward_secure());
        EXPECT_EQ("hi", peer.stream_data(3));
        peer.write_stream(3, "yo");
        const auto out = Drain(*&c, peer);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(3, out.back().level);
        EXPECT_EQ("yo", c.stream(3));
    }
}

TEST_F(PeerConnTest, ModeTagOfTheHelloIsKept) {
    const struct {
        uint32_t mode;
        int expect;
    } cases[] = {{255, 255}, {6, 6}, {0, 0}};
    for (const auto &tc : cases) {
        g_profile.scheduler_mode = tc.mode;
        Client c;
        PeerConn peer(identity_);
        ASSERT_TRUE(c.handshake(peer, now_));
        EXPECT_EQ(tc.expect, peer.sched_mode()) << tc.mode;
    }
}

TEST_F(PeerConnTest, EachPathIsNumberedAndAcknowledgedOnItsOwn) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1, 3});
    // Two more packets on path 3, one on path 1.
    uint64_t n3a, n3b, n1;
    ASSERT_EQ(0,
              peer.receive(c.packet(3, sclient::stream_frame(5, 0, "a", false), true, false, &n3a),
                           now_));
    ASSERT_EQ(0,
              peer.receive(c.packet(3, sclient::stream_frame(5, 1, "b", false), true, false, &n3b),
                           now_));
    ASSERT_EQ(0, peer.receive(
                     c.packet(1, sclient::stream_frame(7, 0, "c", false), true, false, &n1), now_));
    peer.send_paths({{3, 20000}}, 3);  // something path 3 must see acknowledged
    EXPECT_EQ(2u, n3a);
    EXPECT_EQ(3u, n3b);
    EXPECT_EQ(2u, n1);
    const auto out = Drain(c, peer);
    std::map<uint8_t, std::vector<uint64_t>> packnos;
    for (const auto &sp : out) {
        packnos[sp.path_id].push_back(sp.packno);
        for (const auto &f : sp.frames) {
            if (f.type != QUIC_FRAME_ACK) continue;
            // The ACK names the path it travels on (none for path 0) and
            // covers that path's packets only.
            const unsigned char *b = sclient::ub(f.bytes);
            EXPECT_EQ(sp.path_id != 0, (b[0] & 0x10) != 0);
            if (sp.path_id) {
                EXPECT_EQ(sp.path_id, b[1]);
            }
            ack_info a;
            ASSERT_GT(mpq_gquic_be_parse_ack_frame(b, f.bytes.size(), &a), 0);
            const uint64_t expect_largest = sp.path_id == 3 ? 3 : sp.path_id == 1 ? 2 : 0;
            if (sp.path_id) {
                EXPECT_EQ(expect_largest, a.ranges[0].high) << int(sp.path_id);
            }
        }
    }
    EXPECT_TRUE(packnos.count(1));
    EXPECT_TRUE(packnos.count(3));
    // Every path starts at 1 on its own (path 0 went on from the handshake).
    EXPECT_EQ(1u, packnos[1].front());
    EXPECT_EQ(1u, packnos[3].front());

    // The client's ACK of path 3 reaches path 3's controller only.
    ASSERT_EQ(0, peer.receive(c.packet(3, c.ack_frame(3, now_ + 20000)), now_ + 30000));
    ASSERT_EQ(1u, peer.acks(3).size());
    EXPECT_EQ(packnos[3].back(), peer.acks(3)[0].largest());
    EXPECT_TRUE(peer.acks(1).empty());
    EXPECT_GT(peer.path_srtt(3), 0u);
    EXPECT_EQ(0u, peer.path_srtt(1));
    EXPECT_TRUE(peer.errors().empty());
}

TEST_F(PeerConnTest, StreamDataIsCollectedInOrderWhateverArrives) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer);
    const std::string data = "0123456789abcdefghij";
    // Out of order, overlapping, a duplicate packet, FIN last.
    ASSERT_EQ(0,
              peer.receive(c.packet(0, sclient::stream_frame(5, 10, data.substr(10), true)), now_));
    ASSERT_EQ(
        0, peer.receive(c.packet(0, sclient::stream_frame(5, 4, data.substr(4, 8), false)), now_));
    EXPECT_EQ("", peer.stream_data(5));
    const std::string first = c.packet(0, sclient::stream_frame(5, 0, data.substr(0, 5), false));
    ASSERT_EQ(0, peer.receive(first, now_));
    EXPECT_EQ(-1, peer.receive(first, now_));
    EXPECT_EQ(1u, peer.path_stats(0).dup_in);
    EXPECT_EQ(data, peer.stream_data(5));
    EXPECT_TRUE(peer.stream_fin(5));
    // Data beyond the FIN is refused.
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::stream_frame(5, 20, "x", false)), now_));
    EXPECT_FALSE(peer.errors().empty());
}

std::string RstFrame(uint32_t id, uint64_t final_off, uint32_t code) {
    unsigned char buf[32];
    const int n = mpq_gquic_be_gen_rst_frame(buf, sizeof(buf), id, final_off, code);
    return std::string(reinterpret_cast<char *>(buf), n > 0 ? (size_t)n : 0);
}

std::string WindowUpdateFrame(uint32_t id, uint64_t off) {
    unsigned char buf[32];
    const int n = mpq_gquic_be_gen_window_update_frame(buf, sizeof(buf), id, off);
    return std::string(reinterpret_cast<char *>(buf), n > 0 ? (size_t)n : 0);
}

// A long-lived connection keeps only its open streams: one whose two
// directions are over is forgotten, in any order, and what still comes for
// it is dropped rather than opening it again.
TEST_F(PeerConnTest, StreamsOverBothWaysAreForgottenAndTheirLateFramesDropped) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer);  // stream 3: the client's FIN only, this side never answers
    const size_t base = peer.streams_held();
    std::string late_frame;
    for (uint32_t id : {5u, 7u, 9u}) {
        const std::string f = sclient::stream_frame(id, 0, "req", true);
        if (id == 7) late_frame = f;
        ASSERT_EQ(0, peer.receive(c.packet(0, f), now_));
        peer.write_stream(id, std::string("answer"), true);
        EXPECT_FALSE(peer.stream_done(id)) << "this side's FIN is not in a packet yet";
    }
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::stream_frame(11, 0, "r", false)), now_));
    Drain(c, peer);
    // Stream 11: the client resets it, and this side answers with a reset
    // (the client learns the final offset only from it).
    ASSERT_EQ(0, peer.receive(c.packet(0, RstFrame(11, 1, 0)), now_));
    bool answered = false;
    for (const auto &p : Drain(c, peer)) answered |= p.has(QUIC_FRAME_RST_STREAM);
    EXPECT_TRUE(answered);
    for (uint32_t id : {5u, 7u, 9u, 11u}) EXPECT_TRUE(peer.stream_done(id)) << id;
    EXPECT_FALSE(peer.stream_done(3)) << "this side's direction is still open";
    for (uint32_t id : {7u, 11u, 5u, 9u}) peer.forget_stream(id);
    EXPECT_EQ(base, peer.streams_held());
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), peer.stream_ids())
        << "the handshake stream and stream 3";
    ASSERT_EQ(0, peer.receive(c.packet(0, late_frame), now_));
    ASSERT_EQ(0, peer.receive(c.packet(0, WindowUpdateFrame(9, 1 << 20)), now_));
    EXPECT_EQ(base, peer.streams_held()) << "late frames open nothing";
    // A stream never seen before is still new.
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::stream_frame(13, 0, "next", false)), now_));
    EXPECT_EQ("next", peer.stream_data(13));
    EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
}

// A relay looks only at the streams with news: data, a FIN or a reset
// since the last take, each listed once; streams sent from likewise.
TEST_F(PeerConnTest, StreamsWithNewsAreListedOnceEach) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer);
    EXPECT_EQ((std::vector<uint32_t>{3}), peer.take_touched_streams()) << "not the handshake";
    EXPECT_TRUE(peer.take_touched_streams().empty());
    for (const std::string &f :
         {sclient::stream_frame(5, 0, "ab", false), sclient::stream_frame(7, 0, "x", false),
          sclient::stream_frame(5, 2, "cd", false), sclient::stream_frame(9, 0, "y", false)})
        ASSERT_EQ(0, peer.receive(c.packet(0, f), now_));
    peer.forget_stream(9);
    EXPECT_EQ((std::vector<uint32_t>{5, 7}), peer.take_touched_streams()) << "9 is gone";
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::stream_frame(5, 4, "", true)), now_));
    ASSERT_EQ(0, peer.receive(c.packet(0, RstFrame(7, 1, 0)), now_));
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::stream_frame(5, 0, "ab", false)), now_));
    EXPECT_EQ((std::vector<uint32_t>{5, 7}), peer.take_touched_streams()) << "a FIN, a reset";
    EXPECT_TRUE(peer.take_touched_streams().empty()) << "a late copy is no news";

    EXPECT_EQ((std::vector<uint32_t>{1}), peer.take_streams_sent()) << "the handshake's";
    peer.write_stream(5, std::string("answer"));
    EXPECT_TRUE(peer.take_streams_sent().empty()) << "nothing in a packet yet";
    Drain(c, peer);
    EXPECT_EQ((std::vector<uint32_t>{5}), peer.take_streams_sent());
    EXPECT_TRUE(peer.take_streams_sent().empty());
}

TEST_F(PeerConnTest, StreamDataGoesOutOnTheFirstLiveNonZeroPath) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0});
    EXPECT_EQ(0, peer.stream_path());
    // Path 1 only pinged so far: not live.
    ASSERT_EQ(0, peer.receive(c.packet(1, sclient::ping_frame(1, 0), false), now_));
    EXPECT_EQ(PeerConn::PATH_PINGING, peer.path_state(1));
    EXPECT_EQ(0, peer.stream_path());
    ASSERT_EQ(0,
              peer.receive(c.packet(1, sclient::path_info_frame(1, 64, "10.0.0.2", "eth1")), now_));
    EXPECT_EQ(1, peer.stream_path());

    std::string big(20000, 'z');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)('a' + i % 26);
    peer.write_stream(5, big, true);
    for (int round = 0; round < 20 && !c.stream_fin(5); ++round) {
        for (const auto &sp : Drain(c, peer)) {
            if (sp.has(QUIC_FRAME_STREAM)) {
                EXPECT_EQ(1, sp.path_id);
            }
        }
        now_ += 10000;
        ASSERT_EQ(0, peer.receive(c.packet(1, c.ack_frame(1, now_)), now_));
    }
    EXPECT_EQ(big, c.stream(5));
    EXPECT_TRUE(c.stream_fin(5));
}

TEST_F(PeerConnTest, PingRequestsAreAnsweredUnnumberedOnTheirPath) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer);
    ASSERT_EQ(0, peer.receive(c.packet(3, sclient::ping_frame(1, 258), false), now_));
    ASSERT_EQ(0, peer.receive(c.packet(3, sclient::ping_frame(1, 258), false), now_));
    ASSERT_EQ(0, peer.receive(c.packet(5, sclient::ping_frame(1, 9), false), now_));
    const auto out = Drain(c, peer);
    std::map<uint8_t, std::vector<std::string>> pings;
    for (const auto &sp : out) {
        if (!sp.has(QUIC_FRAME_PING)) continue;
        EXPECT_EQ(0u, sp.packno);
        EXPECT_EQ(1u, sp.frames.size());
        pings[sp.path_id].push_back(sp.frames[0].bytes);
    }
    // One answer per distinct sequence, echoing it, on the request's path.
    ASSERT_EQ(1u, pings[3].size());
    EXPECT_EQ(std::string("\x07\x00\x02\x01\x02", 5), pings[3][0]);
    ASSERT_EQ(1u, pings[5].size());
    EXPECT_EQ(std::string("\x07\x00\x02\x00\x09", 5), pings[5][0]);
    // Ping packets are not acknowledged.
    for (const auto &sp : out) EXPECT_FALSE(sp.path_id == 3 && sp.has(QUIC_FRAME_ACK));
}

TEST_F(PeerConnTest, UnnumberedPacketsStayUnnumberedPastTheFirst128) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer);
    // Some 300 numbered packets on path 0 first.
    peer.write_stream(5, std::string(400000, 'n'), true);
    for (int round = 0; round < 200 && !c.stream_fin(5); ++round) {
        Drain(c, peer);
        now_ += 10000;
        ASSERT_EQ(0, peer.receive(c.packet(0, c.ack_frame(0, now_)), now_));
    }
    ASSERT_TRUE(c.stream_fin(5));
    ASSERT_GT(peer.sent_packnos(0).back(), 256u);
    // And well over 128 from the client.
    uint64_t last = 0;
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(0, peer.receive(c.packet(0, sclient::stream_frame(7, (uint64_t)i, "k", false),
                                           true, false, &last),
                                  now_));
    ASSERT_GT(last, 128u);
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::ping_frame(1, 5), false), now_));
    bool pong = false;
    for (const auto &sp : Drain(c, peer)) {
        if (sp.has(QUIC_FRAME_PING)) {
            pong = true;
            EXPECT_EQ(0u, sp.packno);
        }
        // The ping was not taken for a numbered packet: nothing beyond what
        // the client numbered is acknowledged.
        for (const auto &f : sp.frames)
            if (f.type == QUIC_FRAME_ACK) {
                ack_info a;
                ASSERT_GT(mpq_gquic_be_parse_ack_frame(sclient::ub(f.bytes), f.bytes.size(), &a),
                          0);
                EXPECT_EQ(last, a.ranges[0].high);
            }
    }
    EXPECT_TRUE(pong);
    EXPECT_TRUE(peer.errors().empty());
}

TEST_F(PeerConnTest, DatagramFragmentsAreReassembledOnce) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1});
    const std::string msg = std::string(11, 'h') + std::string(2989, 'p');  // 3000 bytes
    const std::string f0 = msg.substr(0, 1311), f1 = msg.substr(1311, 1300), f2 = msg.substr(2611);
    struct {
        uint8_t path;
        uint16_t off;
        bool more;
        const std::string *data;
    } frags[] = {
        {1, 2611, false, &f2},
        {0, 0, true, &f0},
        {1, 0, true, &f0},  // copy on another path
        {0, 1311, true, &f1},
    };
    for (const auto &f : frags) {
        EXPECT_TRUE(peer.datagrams().empty());
        ASSERT_EQ(0,
                  peer.receive(
                      c.packet(f.path, sclient::datagram_frame(9, 1, f.off, f.more, *f.data, false),
                               false),
                      now_));
    }
    ASSERT_EQ(1u, peer.datagrams().size());
    EXPECT_EQ(msg, peer.datagrams()[0].data);
    // A late copy of the delivered message is ignored.
    ASSERT_EQ(0,
              peer.receive(c.packet(1, sclient::datagram_frame(9, 1, 1311, true, f1, false), false),
                           now_));
    EXPECT_EQ(1u, peer.datagrams().size());

    // The last fragment before a middle one: never delivered with a hole.
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::datagram_frame(9, 2, 0, true, f0)), now_));
    ASSERT_EQ(0, peer.receive(c.packet(0, sclient::datagram_frame(9, 2, 2611, false, f2)), now_));
    EXPECT_EQ(1u, peer.datagrams().size());
    EXPECT_TRUE(peer.errors().empty());
}

TEST_F(PeerConnTest, DatagramsGoOnEveryLivePathUnnumberedInRedundantMode) {
    for (uint32_t mode : {255u, 0u}) {
        SCOPED_TRACE(mode);
        g_profile.scheduler_mode = mode;
        Client c;
        PeerConn peer(identity_);
        Connect(c, peer, {0, 1, 3});
        const std::string msg = std::string(11, 'h') + std::string(1500, 'd');
        peer.send_datagram(1, msg);
        std::map<uint8_t, std::vector<ServerPacket>> got;
        for (const auto &sp : Drain(c, peer))
            if (sp.has(QUIC_FRAME_DATAGRAM)) got[sp.path_id].push_back(sp);
        const size_t n_paths = mode == 255 ? 3 : 1;
        EXPECT_EQ(n_paths, got.size());
        for (const auto &kv : got) {
            ASSERT_EQ(2u, kv.second.size());  // 1311 + 200 bytes
            for (const auto &sp : kv.second) {
                EXPECT_EQ(mode == 255 ? 0u : 1u, sp.packno != 0 ? 1u : 0u);
                datagram_header h;
                const unsigned char *d;
                size_t sz;
                const std::string &f = sp.frames.back().bytes;
                ASSERT_GT(mpq_gquic_be_parse_datagram_frame(sclient::ub(f), f.size(), &h, &d, &sz),
                          0);
                EXPECT_EQ(1u, h.FlowID);
                EXPECT_EQ(1u, h.Seq);
                EXPECT_EQ(mode != 255, h.HasAck != 0);
            }
        }
    }
}

TEST_F(PeerConnTest, PathInfoBodyIsReadWhole) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer);
    ASSERT_EQ(0, peer.receive(c.packet(3, sclient::path_info_frame(3, 64, "192.168.7.2", "wlan0")),
                              now_));
    ASSERT_EQ(1u, peer.path_infos().size());
    EXPECT_EQ(3u, peer.path_infos()[0].path_id);
    EXPECT_EQ(64u, peer.path_infos()[0].priority);
    EXPECT_EQ("192.168.7.2", peer.path_infos()[0].local_addr);
    EXPECT_EQ("wlan0", peer.path_infos()[0].nic);

    // Cut short anywhere: refused, and the frames behind it are not read.
    const std::string f = sclient::path_info_frame(3, 64, "192.168.7.2", "wlan0");
    for (size_t cut = 1; cut < f.size(); cut += 7) {
        PeerPathInfo info;
        EXPECT_EQ(-1, peer_parse_path_info(sclient::ub(f), cut, &info)) << cut;
    }
    PeerPathInfo info;
    EXPECT_EQ((int)f.size(), peer_parse_path_info(sclient::ub(f), f.size(), &info));
}

// Bytes read straight into the stream's buffer go out in order with those
// written as copies, also where they meet the wrap of the buffer: bytes left
// unsent behind a full congestion window, more added behind them (the room
// then comes in two pieces, and a copy lands in two). A finished stream
// offers no room.
TEST_F(PeerConnTest, StreamBytesWrittenInPlaceGoOutInOrder) {
    struct Step {
        bool in_place;
        size_t room, len;  // room asked for, bytes written there
        bool drain;        // the client's ACK, then send before the next write
    };
    // Each list on a connection of its own: the congestion window is still
    // small when its large writes come.
    const std::vector<Step> lists[] = {
        {{false, 0, 1500, false},
         {true, 4000, 2500, true},
         {true, 65536, 3000, false},
         {false, 0, 700, true},
         {true, 100, 0, false},
         {true, 2000, 2000, true},
         {false, 0, 150000, true},
         {true, 70000, 70000, true},
         {true, 100000, 100000, true},  // past the end: two pieces
         {true, 30000, 25000, true}},
        {{false, 0, 150000, true},
         {false, 0, 70000, true},
         {false, 0, 160000, true},  // past the end: copied in two
         {true, 30000, 25000, true}},
    };
    for (size_t l = 0; l < 2; ++l) {
        SCOPED_TRACE(l);
        Client c;
        PeerConn peer(identity_);
        Connect(c, peer, {0, 1});
        std::string want;
        int split = 0;  // in-place writes whose room came in two pieces
        for (const Step &st : lists[l]) {
            std::string bytes(st.len, '\0');
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = (char)('a' + (want.size() + i) % 23);
            if (st.in_place) {
                size_t done = 0;
                int pieces = 0;
                do {
                    size_t len = st.room - done;
                    char *room = peer.stream_room(5, &len);
                    ASSERT_NE(nullptr, room);
                    ASSERT_GE(len, 1u);
                    const size_t put = std::min(len, st.len - done);
                    memcpy(room, bytes.data() + done, put);
                    peer.stream_commit(5, put);
                    done += put;
                    ++pieces;
                } while (done < st.len);
                EXPECT_LE(pieces, 2);
                split += pieces == 2;
            } else {
                peer.write_stream(5, bytes);
            }
            want += bytes;
            if (st.drain) {
                now_ += 10000;
                ASSERT_EQ(0, peer.receive(c.packet(1, c.ack_frame(1, now_)), now_));
                Drain(c, peer);
            }
        }
        if (l == 0) {
            EXPECT_EQ(1, split);
        }
        peer.write_stream(5, nullptr, 0, true);
        size_t len = 10;
        EXPECT_EQ(nullptr, peer.stream_room(5, &len));
        peer.stream_commit(5, 10);
        for (int round = 0; round < 400 && !c.stream_fin(5); ++round) {
            now_ += 10000;
            ASSERT_EQ(0, peer.receive(c.packet(1, c.ack_frame(1, now_)), now_));
            Drain(c, peer);
        }
        EXPECT_EQ(want, c.stream(5));
        EXPECT_TRUE(c.stream_fin(5));
    }
}

TEST_F(PeerConnTest, LostStreamDataIsSentAgain) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1});
    const std::string data(6000, 'q');
    peer.write_stream(5, data, true);
    peer.drop_outgoing(1, 2);  // the first two data packets never arrive
    Drain(c, peer);
    EXPECT_EQ(2u, peer.path_stats(1).dropped_out);
    EXPECT_NE(data, c.stream(5));
    for (int round = 0; round < 40 && !c.stream_fin(5); ++round) {
        now_ += 50000;
        ASSERT_EQ(0, peer.receive(c.packet(1, c.ack_frame(1, now_)), now_));
        Drain(c, peer);
    }
    EXPECT_EQ(data, c.stream(5));
    EXPECT_TRUE(c.stream_fin(5));
}

TEST_F(PeerConnTest, ClosedPathsStreamDataMovesToALivePath) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1, 3});
    const std::string data(8000, 'm');
    peer.write_stream(5, data, true);
    peer.drop_outgoing(1, -1);  // path 1 went dark
    Drain(c, peer);
    EXPECT_TRUE(c.stream(5).empty());
    // The client closes path 1 (on path 3); the data comes on path 3.
    ASSERT_EQ(0, peer.receive(c.packet(3, sclient::close_path_frame(1)), now_));
    EXPECT_EQ(PeerConn::PATH_CLOSED, peer.path_state(1));
    EXPECT_EQ(3, peer.stream_path());
    for (int round = 0; round < 40 && !c.stream_fin(5); ++round) {
        for (const auto &sp : Drain(c, peer)) EXPECT_NE(1, sp.path_id);
        now_ += 20000;
        ASSERT_EQ(0, peer.receive(c.packet(3, c.ack_frame(3, now_)), now_));
    }
    EXPECT_EQ(data, c.stream(5));
    EXPECT_TRUE(c.stream_fin(5));
}

// The client closes path 1 with its link and rebuilds it under the same id
// when the link returns, numbering on. A packet of the old path overtaken by
// a later one and arriving after the close is dropped as late. A packet sent
// just before the close (numbered above what arrived) starts the path over,
// and so does the rebuilt path's first: the ACK of this side's old packets
// either carries is no error, as this side numbers on too.
TEST_F(PeerConnTest, ARebuiltPathStartsOverWithoutTheOldPathsLatePackets) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1, 3});
    peer.send_paths({{1, 20000}}, 1);
    std::vector<uint64_t> old_numbers;
    for (const auto &sp : Drain(c, peer))
        if (sp.path_id == 1) old_numbers.push_back(sp.packno);
    ASSERT_FALSE(old_numbers.empty());
    const std::string late = c.packet(1, c.ack_frame(1, now_));
    ASSERT_EQ(0, peer.receive(c.packet(1, sclient::stream_frame(11, 0, "x", false)), now_));
    const std::string last_before_close = c.packet(1, c.ack_frame(1, now_));
    ASSERT_EQ(0, peer.receive(c.packet(3, sclient::close_path_frame(1)), now_));
    ASSERT_EQ(PeerConn::PATH_CLOSED, peer.path_state(1));

    EXPECT_EQ(-1, peer.receive(late, now_));
    EXPECT_EQ(PeerConn::PATH_CLOSED, peer.path_state(1));
    EXPECT_EQ(1u, peer.path_stats(1).late_in);
    EXPECT_EQ(0, peer.receive(last_before_close, now_));
    EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();

    ASSERT_EQ(0, peer.receive(c.packet(1, sclient::stream_frame(9, 0, "back", false)), now_));
    EXPECT_EQ(PeerConn::PATH_LIVE, peer.path_state(1));
    peer.send_paths({{1, 20000}}, 1);
    std::vector<uint64_t> new_numbers;
    for (const auto &sp : Drain(c, peer))
        if (sp.path_id == 1) new_numbers.push_back(sp.packno);
    ASSERT_FALSE(new_numbers.empty());
    EXPECT_GT(new_numbers.front(), old_numbers.back()) << "numbered on";
    now_ += 20000;
    ASSERT_EQ(0, peer.receive(c.packet(1, c.ack_frame(1, now_)), now_));
    EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
    EXPECT_EQ("back", peer.stream_data(9));
}

// Both links are down for 35 s: what the stream path (never suspended here)
// had in flight times out again and again, backing its time-outs off. The
// first packet from the client on it afterwards brings an ACK and the data
// at once: waiting for the next time-out, ever further away, held the ACKs
// and the control stream's answers behind that data, and the client's
// session took itself for deaf. A client that keeps pinging a path whose
// way back is dead is not silent: the path keeps its back-off and sends no
// more than its time-outs let it.
TEST_F(PeerConnTest, APathHeardAgainAfterTimeOutsInSilenceSendsAtOnce) {
    for (const bool pinging : {false, true}) {
        SCOPED_TRACE(pinging ? "the client pings all along" : "the client is silent");
        Client c;
        PeerConn peer(identity_);
        Connect(c, peer, {0, 1});
        ASSERT_EQ(1, peer.stream_path());
        const std::string data(6000, 'o');
        peer.write_stream(5, data, true);
        peer.drop_outgoing(1, -1);  // nothing comes back on it
        const uint64_t dropped = peer.path_stats(1).dropped_out;
        uint64_t pings = 0;
        for (int i = 0; i < 35 * 20; ++i) {
            now_ += 50000;
            if (pinging && i % 2 == 0) {
                ASSERT_EQ(
                    0, peer.receive(c.packet(1, sclient::ping_frame(1, (uint16_t)i), false), now_));
                ++pings;
            }
            Drain(c, peer);
        }
        EXPECT_TRUE(c.stream(5).empty());
        if (pinging) {
            // Each ping is answered; the data goes once and then at each
            // time-out, a handful over 35 s once backed off (a time-out
            // every RTO for lack of back-off is over a hundred).
            EXPECT_LT(peer.path_stats(1).dropped_out - dropped, pings + 40)
                << "the back-off was forgotten while the client talked";
            continue;
        }
        peer.drop_outgoing(1, 0);
        ASSERT_EQ(0, peer.receive(c.packet(1, sclient::stream_frame(9, 0, "back", false)), now_));
        bool acked = false;
        for (const auto &sp : Drain(c, peer))
            acked = acked || (sp.path_id == 1 && sp.has(QUIC_FRAME_ACK));
        EXPECT_TRUE(acked) << "no ACK of the packet that came";
        for (int round = 0; round < 20 && !c.stream_fin(5); ++round) {
            now_ += 20000;
            ASSERT_EQ(0, peer.receive(c.packet(1, c.ack_frame(1, now_)), now_));
            Drain(c, peer);
        }
        EXPECT_EQ(data, c.stream(5)) << "the data waited for the next time-out";
        EXPECT_TRUE(c.stream_fin(5));
    }
}

TEST_F(PeerConnTest, SuspendedPathsDataIsResentOnTheStreamPath) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1, 3});
    const std::string data(5000, 's');
    peer.write_stream(5, data, true);
    peer.drop_outgoing(1, -1);
    Drain(c, peer);
    peer.suspend_path(1);
    peer.send_paths({{1, 1800000000ull}, {3, 20000}}, 3);
    EXPECT_EQ(3, peer.stream_path());
    bool saw_paths = false;
    for (int round = 0; round < 40 && !c.stream_fin(5); ++round) {
        for (const auto &sp : Drain(c, peer)) {
            if (sp.has(QUIC_FRAME_PATHS)) {
                saw_paths = true;
                EXPECT_EQ(3, sp.path_id);
            }
        }
        now_ += 20000;
        ASSERT_EQ(0, peer.receive(c.packet(3, c.ack_frame(3, now_)), now_));
    }
    EXPECT_TRUE(saw_paths);
    EXPECT_EQ(data, c.stream(5));
    EXPECT_EQ(1u, peer.path_stats(3).paths_sent);
}

// A window update sent on a path that then stops carrying data (suspended
// by this side, or closed by the client) is sent again on the stream path:
// lost with its path, it would hold the client's upload back for good.
TEST_F(PeerConnTest, WindowUpdateLostWithItsPathIsSentAgainOnTheStreamPath) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed by the client" : "suspended");
        Client c;
        PeerConn peer(identity_);
        peer.sfcw = 4096;
        Connect(c, peer, {0, 1, 3});
        peer.drop_outgoing(1, -1);  // path 1 went dark
        // More than half the stream window: the peer answers with an update.
        for (uint64_t off = 0; off < 2400; off += 1200)
            ASSERT_EQ(0, peer.receive(c.packet(1, sclient::stream_frame(
                                                      5, off, std::string(1200, 'u'), false)),
                                      now_));
        ASSERT_EQ(1, peer.stream_path());
        Drain(c, peer);
        ASSERT_GE(peer.path_stats(1).dropped_out, 1u);
        if (close)
            ASSERT_EQ(0, peer.receive(c.packet(3, sclient::close_path_frame(1)), now_));
        else
            peer.suspend_path(1);
        ASSERT_EQ(3, peer.stream_path());
        bool update = false;
        for (const auto &sp : Drain(c, peer))
            if (sp.has(QUIC_FRAME_WINDOW_UPDATE)) {
                update = true;
                EXPECT_EQ(3, sp.path_id);
            }
        EXPECT_TRUE(update);
    }
}

// Data moved off a dark path goes out oldest bytes first, although the
// packets sent again there (the oldest bytes) carry higher numbers than the
// newer data sent after them: the client can read nothing until the oldest
// hole is filled.
TEST_F(PeerConnTest, DataMovedOffADarkPathLeavesOldestFirst) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1, 3});
    peer.drop_outgoing(1, -1);  // path 1 went dark
    peer.write_stream(5, std::string(2500, 'o'));
    Drain(c, peer);
    peer.write_stream(5, std::string(2500, 'n'));
    Drain(c, peer);
    // No ACK: the oldest packets are sent again, with higher numbers.
    for (int round = 0; round < 10; ++round) {
        now_ += 500000;
        Drain(c, peer);
    }
    ASSERT_GT(peer.retransmissions(), 0u);
    peer.suspend_path(1);
    std::vector<uint64_t> offsets;
    for (const auto &sp : Drain(c, peer)) {
        EXPECT_EQ(3, sp.path_id);
        for (const auto &f : sp.frames) {
            stream_frame sf = {};
            if (f.type == QUIC_FRAME_STREAM &&
                mpq_gquic_be_parse_stream_frame(sclient::ub(f.bytes), f.bytes.size(), &sf) > 0 &&
                sf.stream_id == 5)
                offsets.push_back(sf.data_frame.df_offset);
        }
    }
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(0u, offsets[0]);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()))
        << ::testing::PrintToString(offsets);
}

TEST_F(PeerConnTest, FramesThePeerWritesParseWithTheClientsReaders) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer, {0, 1});
    peer.send_goaway(7, 11, "bye");
    peer.reset_stream(9, 3);
    peer.send_close_path(5, 1);
    peer.send_paths({{1, 20000}, {3, 3600000000ull}}, 1);
    peer.send_connection_close(16, "done");
    std::map<enum quic_frame_type, int> seen;
    std::map<uint8_t, int> closes;
    for (const auto &sp : Drain(c, peer))
        for (const auto &f : sp.frames) {
            ++seen[f.type];
            if (f.type == QUIC_FRAME_CONNECTION_CLOSE) ++closes[sp.path_id];
            if (f.type == QUIC_FRAME_PATHS) {
                paths_info pi;
                ASSERT_GT(mpq_gquic_be_parse_paths_frame(sclient::ub(f.bytes), f.bytes.size(), &pi),
                          0);
                ASSERT_EQ(2, pi.n_paths);
                EXPECT_EQ(3, pi.paths[1].path_id);
                EXPECT_GE(pi.paths[1].rtt, 3600000000ull * 99 / 100);
            }
        }
    EXPECT_EQ(1, seen[QUIC_FRAME_GOAWAY]);
    EXPECT_EQ(1, seen[QUIC_FRAME_RST_STREAM]);
    EXPECT_EQ(1, seen[QUIC_FRAME_CLOSE_PATH]);
    EXPECT_EQ(1, seen[QUIC_FRAME_PATHS]);
    // CONNECTION_CLOSE on every path the client used.
    EXPECT_EQ(1, closes[0]);
    EXPECT_EQ(1, closes[1]);
}

TEST_F(PeerConnTest, HostileInputIsDroppedOrRecorded) {
    Client c;
    PeerConn peer(identity_);
    Connect(c, peer);
    const std::string good = c.packet(0, sclient::stream_frame(5, 0, "x", false));
    // Path ids above 31 are never sealed: the byte after flags and CID.
    std::string path40 = good;
    path40[9] = 40;
    struct {
        std::string bytes;
        const char *why;
    } drops[] = {
        {"", "empty"},
        {good.substr(0, 9), "no path byte"},
        {std::string(1400, '\x08'), "longer than 1370"},
        {path40, "path id 40"},
        {c.packet(0, sclient::stream_frame(5, 0, "x", false), false), "unnumbered stream data"},
    };
    for (const auto &d : drops) EXPECT_EQ(-1, peer.receive(d.bytes, now_)) << d.why;
    // Another connection's CID.
    std::string other = good;
    other[1] ^= 0x55;
    EXPECT_EQ(-1, peer.receive(other, now_));
    // A frame the peer cannot read is recorded and ends the packet.
    EXPECT_TRUE(peer.errors().empty());
    ASSERT_EQ(0, peer.receive(c.packet(0, std::string("\x07\x00", 2)), now_));
    EXPECT_EQ(1u, peer.errors().size());
}

TEST(PeerHeaderTest, ClientHeaders) {
    const std::string cid = "\x01\x02\x03\x04\x05\x06\x07\x08";
    const std::string ver("\xBC\x02\x00\x00", 4);
    const struct {
        std::string bytes;
        int rc;
        uint8_t path;
        uint64_t packno;
        const char *why;
    } cases[] = {
        {"\x08" + cid + "\x03\x2A", 0, 3, 42, "CID, path 3, 1-byte number"},
        {"\x09" + cid + ver + std::string("\x00\x01", 2), 0, 0, 1, "with the version"},
        {"\x29" + cid + ver + std::string("\x01\x00\x00\x01\x00", 5), 0, 1, 256, "4-byte number"},
        {"\x09" + cid + "Q043" + std::string("\x00\x01", 2), -1, 0, 0, "another version"},
        {"\x0C" + cid + std::string(32, 'n') + std::string("\x00\x01", 2), -1, 0, 0, "a nonce"},
        {"\x0A" + cid + std::string("\x00\x01", 2), -1, 0, 0, "a reset"},
        {"\x48" + cid + std::string("\x00\x01", 2), -1, 0, 0, "bit 0x40"},
        {"\x08" + cid + "\x20\x01", -1, 0, 0, "path 32"},
        {"\x08" + cid, -1, 0, 0, "no path byte"},
        {"\x18" + cid + "\x00\x01", -1, 0, 0, "number cut short"},
        {"\x08" + cid + std::string(1362, '\x00'), -1, 0, 0, "1371 bytes"},
    };
    for (const auto &tc : cases) {
        PeerHeader h;
        EXPECT_EQ(tc.rc, peer_parse_client_header(sclient::ub(tc.bytes), tc.bytes.size(), &h))
            << tc.why;
        if (tc.rc == 0) {
            EXPECT_EQ(tc.path, h.path_id) << tc.why;
            EXPECT_EQ(tc.packno, h.truncated) << tc.why;
        }
    }
}

}  // namespace
