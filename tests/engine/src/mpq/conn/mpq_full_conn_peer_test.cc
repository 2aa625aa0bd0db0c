// The connection against the scripted peer: real handshake and packet
// protection, two paths, per-path ACKs, a new path enabled by pings, stream
// data and datagrams both ways, a path dying mid-transfer, and a seeded run
// of loss, reordering and duplication.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>

#include "engine/src/mpq/conn/conn_fixture.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "peer/peer_conn.h"
#include "zv_api_internal.h"

namespace conntest {
namespace {

struct Wire {
    uint8_t path_id;
    std::string bytes;
};

class ConnPeerTest : public ConnFixture {
  public:
    static void SetUpTestSuite() {
        ConnFixture::SetUpTestSuite();
        if (!identity_) identity_ = PeerIdentity::make().release();
    }
    void SetUp() override {
        ConnFixture::SetUp();
        peer_ = std::make_unique<PeerConn>(identity_);
        up = down = [](std::vector<Wire> w) { return w; };
    }
    void TearDown() override {
        ConnFixture::TearDown();
        peer_.reset();
        g_profile.scheduler_mode = 0;
    }

    struct Sealed {
        mpq_packet_out *po;
        Wire wire;
    };
    // Seals what the connection hands out now, as the engine fills a send
    // batch, recording every (key, path, nonce number) and its bytes; a
    // packet the sealing refuses goes back as the engine gives it back.
    std::vector<Sealed> SealBatch() {
        std::vector<Sealed> batch;
        while (mpq_packet_out *po = conn_->cn_if->ci_next_packet_to_send(conn_, nullptr)) {
            // Given back with its sealed bytes, a packet leaves with them.
            const int rc = (po->po_flags & PO_ENCRYPTED)
                               ? ENCPA_OK
                               : gquic_encrypt_packet(conn_->cn_enc_session, &enpub_, conn_, po);
            if (rc == ENCPA_REFUSED) {
                ++refused;
                conn_->cn_if->ci_packet_not_sent(conn_, po);
                continue;
            }
            EXPECT_EQ(ENCPA_OK, rc);
            if (rc != ENCPA_OK) {
                conn_->cn_if->ci_packet_not_sent(conn_, po);
                break;
            }
            std::string bytes(reinterpret_cast<char *>(po->po_enc_data), po->po_enc_data_sz);
            Record(po, bytes);
            batch.push_back({po, {po->po_path_id, std::move(bytes)}});
        }
        return batch;
    }
    void Record(const mpq_packet_out *po, const std::string &bytes) {
        const int level = (po->po_lflags >> POL_ENC_LEV_SHIFT) & 3;
        if (level == ENC_LEV_CLEAR) return;
        // Without the path form every unnumbered packet has one nonce: what
        // that form gives away, not a fault of the numbering.
        if (!po->po_packno && !(conn_->cn_enc_session->es_flags & ES_PATH_NONCE)) return;
        const uint8_t path = level == ENC_LEV_INIT ? 0 : po->po_path_id;
        const uint64_t number =
            po->po_packno
                ? po->po_packno
                : GQUIC_UNNUMBERED_BIT | conn_->cn_enc_session->es_unnum_sent[po->po_path_id];
        auto [it, fresh] = sealed.try_emplace({level, path, number}, bytes);
        if (!fresh && it->second != bytes)
            reused.push_back("path " + std::to_string(path) + " #" + std::to_string(number));
    }
    // A packet of the batch reported sent, after the batch, as the engine does.
    void Sent(mpq_packet_out *po) {
        PmiRelease(nullptr, nullptr, po->po_enc_data, 0);
        po->po_enc_data = nullptr;
        po->po_flags &= ~PO_ENCRYPTED;
        po->po_sent = now_;
        conn_->cn_if->ci_packet_sent(conn_, po);
    }
    // Seals what the connection hands out; the datagrams go to the peer
    // (through `up`, which may lose, reorder or repeat them).
    std::vector<Wire> ClientOut() {
        std::vector<Wire> out;
        for (auto &b : SealBatch()) {
            out.push_back(std::move(b.wire));
            Sent(b.po);
        }
        return out;
    }
    // Every sealing by (level, path id in the nonce, nonce number), its bytes.
    std::map<std::tuple<int, uint8_t, uint64_t>, std::string> sealed;
    std::vector<std::string> reused;  // sealed again with other bytes
    unsigned refused = 0;
    // A new connection and peer for the next case of a table, its sealing
    // record empty.
    void Afresh() {
        TearDown();
        SetUp();
        sealed.clear();
        reused.clear();
        refused = 0;
    }

    // One round: tick, packets to the peer, the peer's packets back.
    void Round(uint64_t step = 5000) {
        Tick();
        for (auto &w : up(ClientOut())) peer_->receive(w.path_id, w.bytes, now_);
        std::vector<Wire> back;
        for (auto &o : peer_->drain(now_)) back.push_back({o.path_id, o.bytes});
        for (auto &w : down(back)) DeliverRaw(w.bytes, false);
        now_ += step;
    }
    bool Handshake() {
        for (int i = 0; i < 40 && app_.hsk_status < 0; ++i) Round();
        // As after authentication on the control stream: pings start.
        mpq_set_ping_alarmset(conn_, now_);
        return app_.hsk_status == MPQ_HSK_OK;
    }
    void MakeWithPeer(int mode) {
        // The client hello's MODE comes from the engine profile.
        g_profile.scheduler_mode = (uint32_t)mode;
        Make(mode, false);
    }
    mpq_stream *Open() {
        conn_->cn_if->ci_make_stream(conn_);
        return app_.new_streams.empty() ? nullptr : app_.new_streams.back();
    }

    std::function<std::vector<Wire>(std::vector<Wire>)> up = [](std::vector<Wire> w) { return w; };
    std::function<std::vector<Wire>(std::vector<Wire>)> down = [](std::vector<Wire> w) {
        return w;
    };

    static inline PeerIdentity *identity_ = nullptr;
    std::unique_ptr<PeerConn> peer_;
};

TEST_F(ConnPeerTest, HandshakeAppliesThePeersSettings) {
    peer_->cfcw = 1u << 20;
    peer_->sfcw = 200000;
    peer_->mids = 33;
    MakeWithPeer(MPQ_SCHED_REDUNDANT);
    ASSERT_TRUE(Handshake());
    EXPECT_EQ(MPQ_SCHED_REDUNDANT, peer_->sched_mode());
    EXPECT_EQ(33u, fc()->fc_cfg.max_streams_out);
    EXPECT_EQ(1u << 20, fc()->fc_pub.conn_cap.cc_max);
    EXPECT_EQ(200000u, fc()->fc_cfg.default_sfcw);
}

// A new path starts disabled, is pinged, runs once a response comes back in
// time, and then carries the streams; every ACK of a path travels on it.
TEST_F(ConnPeerTest, NewPathRunsAfterItsFirstPingAndCarriesTheStreams) {
    MakeWithPeer(MPQ_SCHED_REDUNDANT);
    ASSERT_TRUE(Handshake());
    AddPath(1, PATH_STATE_DISABLED);
    mpq_stream *s = Open();  // a user stream keeps the ping alarm going
    ASSERT_NE(nullptr, s);
    now_ += enpub_.enp_settings.cfg_ping_period * 1000 + 1;
    for (int i = 0; i < 10 && Path(1)->state != PATH_STATE_RUNNING; ++i) Round();
    ASSERT_EQ(PATH_STATE_RUNNING, Path(1)->state);
    for (int i = 0; i < 5; ++i) Round();
    ASSERT_FALSE(peer_->path_infos().empty());
    EXPECT_EQ(1u, peer_->path_infos()[0].path_id);

    const std::string up_data(20000, 'u');
    ASSERT_EQ((ssize_t)up_data.size(), mpq_stream_write(s, up_data.data(), up_data.size()));
    mpq_stream_flush(s);
    peer_->write_stream((uint32_t)s->id, std::string(15000, 'd'));
    for (int i = 0; i < 30; ++i) Round();
    EXPECT_EQ(up_data, peer_->stream_data((uint32_t)s->id));
    EXPECT_EQ(std::string(15000, 'd'), app_.read[s->id]);
    EXPECT_FALSE(peer_->frames(1, QUIC_FRAME_STREAM).empty()) << "stream data on path 1";
    for (auto &f : peer_->frames(0, QUIC_FRAME_STREAM)) {
        stream_frame sf = {};
        mpq_gquic_be_parse_stream_frame(reinterpret_cast<const unsigned char *>(f.bytes.data()),
                                        f.bytes.size(), &sf);
        EXPECT_EQ(1u, sf.stream_id) << "only the handshake stream uses path 0";
    }
    // Every ACK the client sent on a path covers only numbers the peer sent
    // on that path.
    for (uint8_t p : {0, 1}) {
        const auto &sent = peer_->sent_packnos(p);
        ASSERT_FALSE(peer_->acks(p).empty());
        for (auto &a : peer_->acks(p))
            for (auto &[high, low] : a.ranges)
                for (uint64_t n = low; n <= high; ++n)
                    EXPECT_TRUE(std::find(sent.begin(), sent.end(), n) != sent.end())
                        << "path " << (int)p << " packet " << n;
    }
    EXPECT_TRUE(peer_->errors().empty());
}

// Bonding mode: datagrams and CLOSE_PATH go where the streams go.
TEST_F(ConnPeerTest, BondingModeCarriesDatagramsAndClosePath) {
    MakeWithPeer(0);
    ASSERT_TRUE(Handshake());
    AddPath(1, PATH_STATE_RUNNING);
    AddPath(3, PATH_STATE_RUNNING);
    conn_->cn_if->ci_make_datagram(conn_);
    ASSERT_EQ(1u, app_.flows.size());
    mpq_datagram *dg = app_.flows[0];
    static std::string msg(3000, 'm');
    static datagram_fragment frags[3];
    const uint16_t offs[3] = {0, 1311, 2611};
    const uint32_t sizes[3] = {1311, 1300, 389};
    for (int i = 0; i < 3; ++i) {
        frags[i] = {reinterpret_cast<unsigned char *>(msg.data()) + offs[i], sizes[i],
                    (uint8_t)(i < 2), offs[i], 1};
        add_tail(&dg->dg_out_queue, &frags[i], nullptr);
    }
    mpq_datagram_wantwrite(dg, 1);
    mpq_conn_close_path(conn_, 3, 0, 1);
    for (int i = 0; i < 5; ++i) Round();
    const auto got = peer_->take_datagrams();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(msg.substr(0, 3000), got[0].data);
    EXPECT_EQ(1u, peer_->frames(1, QUIC_FRAME_CLOSE_PATH).size());
}

// A path dies mid-transfer (its socket fails, or the peer suspends it while
// its packets stop arriving): the bytes in flight there go again on the
// other path and the transfer completes.
TEST_F(ConnPeerTest, TransferSurvivesThePathItRanOn) {
    const struct {
        const char *why;
        std::function<void(ConnPeerTest *)> kill;
    } cases[] = {
        {"socket fails", [](ConnPeerTest *t) { mpq_conn_close_path(t->conn_, 1, 0, 1); }},
        {"suspended by the peer",
         [](ConnPeerTest *t) {
             t->peer_->send_paths({{1, 700000000}}, 3);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        MakeWithPeer(MPQ_SCHED_REDUNDANT);
        ASSERT_TRUE(Handshake());
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
        mpq_stream *s = Open();
        ASSERT_NE(nullptr, s);
        std::string data;
        for (int i = 0; i < 60000; ++i) data += (char)('A' + i % 23);
        size_t written = 0;
        auto write_more = [&] {
            const ssize_t n = mpq_stream_write(s, data.data() + written, data.size() - written);
            if (n > 0) written += (size_t)n;
            mpq_stream_flush(s);
        };
        write_more();
        // Path 1's packets stop arriving.
        peer_->drop_incoming(1, -1);
        Round();
        Round();
        EXPECT_FALSE(TAILQ_EMPTY(&fc()->fc_send_ctl[1].sc_unacked_packets[PNS_APP]));
        c.kill(this);
        for (int i = 0; i < 80 && peer_->stream_data((uint32_t)s->id).size() < data.size(); ++i) {
            write_more();
            Round(20000);
        }
        EXPECT_NE(PATH_STATE_RUNNING, Path(1)->state);
        EXPECT_EQ(data, peer_->stream_data((uint32_t)s->id));
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    }
}

// A path closes with its link and comes back under its old id. A node that
// does not take the path form re-creates the path's controller and history
// and restarts its numbers there at 1, one byte long: restored next to the
// old path's largest (past the half window of one byte here) they do not
// open, restored next to 1 they do, and data flows on the path again. In the
// path form both sides number on. The client numbers on either way.
TEST_F(ConnPeerTest, RebuiltPathCarriesDataAgainWhicheverWayTheNodeNumbers) {
    for (bool path_nonce : {false, true}) {
        SCOPED_TRACE(path_nonce ? "path form" : "a node that restarts the path's numbers");
        TearDown();
        SetUp();
        peer_->path_nonce = path_nonce;
        MakeWithPeer(MPQ_SCHED_REDUNDANT);
        ASSERT_TRUE(Handshake());
        AddPath(1, PATH_STATE_RUNNING);
        mpq_stream *s = Open();
        ASSERT_NE(nullptr, s);
        const uint32_t id = (uint32_t)s->id;
        const std::string first(400000, 'a'), second(120000, 'b');
        ASSERT_EQ(1, mpq_stream_write(s, "1", 1));
        mpq_stream_flush(s);
        peer_->write_stream(id, first);
        for (int i = 0; i < 300 && app_.read[id].size() < first.size(); ++i) Round();
        ASSERT_TRUE(first == app_.read[id]) << app_.read[id].size() << " bytes";
        ASSERT_FALSE(peer_->sent_packnos(1).empty());
        const uint64_t old_largest = peer_->sent_packnos(1).back();
        ASSERT_GT(old_largest, 200u) << "past the half window of a one-byte number";
        const uint64_t client_sent_before = mpq_send_ctl_largest_sent(&fc()->fc_send_ctl[1]);

        ASSERT_EQ(0, mpq_conn_close_path(conn_, 1, 0, 1));
        for (int i = 0; i < 20 && peer_->path_state(1) != PeerConn::PATH_CLOSED; ++i) Round();
        ASSERT_EQ(PeerConn::PATH_CLOSED, peer_->path_state(1));
        // Rebuilt under its id, as the path manager does when the link is back.
        Path(1)->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
        Path(1)->state = PATH_STATE_RUNNING;
        ASSERT_EQ(0, mpq_conn_init_path_ctl(conn_, 1));
        const uint64_t rx_before = Path(1)->stats.recv_stream_packets;

        ASSERT_EQ(1, mpq_stream_write(s, "2", 1));
        mpq_stream_flush(s);
        peer_->write_stream(id, second);
        for (int i = 0; i < 300 && app_.read[id].size() < first.size() + second.size(); ++i)
            Round();
        EXPECT_TRUE(first + second == app_.read[id]) << app_.read[id].size() << " bytes";
        EXPECT_EQ("12", peer_->stream_data(id));
        EXPECT_GT(Path(1)->stats.recv_stream_packets, rx_before + 20) << "the data came on path 1";
        ASSERT_FALSE(peer_->sent_packnos(1).empty());
        if (path_nonce)
            EXPECT_GT(peer_->sent_packnos(1).front(), old_largest) << "numbered on";
        else
            EXPECT_EQ(1u, peer_->sent_packnos(1).front()) << "restarted";
        EXPECT_GT(mpq_send_ctl_largest_sent(&fc()->fc_send_ctl[1]), client_sent_before);
        EXPECT_EQ(0u, peer_->path_stats(1).undecryptable);
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
        EXPECT_TRUE(peer_->errors().empty());
    }
}

// A send error closes a path in the middle of a send batch (the cant-send
// hook closes it at once): the packets of the batch that left before it are
// recorded after the close, find the path gone and go again on another; the
// retry timer rebuilds the path under its id. However many left, however
// often it happens and in either nonce form, no (key, path, number) is
// sealed with two different sets of bytes and the sealing never had to
// refuse a number, the node opens the rebuilt path's numbers and the upload
// arrives whole; in the path form the node's numbers on the path never
// repeat either.
TEST_F(ConnPeerTest, APathClosedMidBatchIsRebuiltWithoutSealingANumberTwice) {
    const struct {
        const char *why;
        bool path_nonce;
        size_t (*left)(size_t n);  // of the batch's n packets on path 1
        int rebuilds;
    } cases[] = {
        {"half of them left", true, [](size_t n) { return n / 2; }, 1},
        {"all but one left", true, [](size_t n) { return n - 1; }, 1},
        {"none left", true, [](size_t) { return (size_t)0; }, 1},
        {"closed and rebuilt three times", true, [](size_t n) { return n / 2; }, 3},
        {"a node without the path form", false, [](size_t n) { return n / 2; }, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Afresh();
        peer_->path_nonce = c.path_nonce;
        MakeWithPeer(MPQ_SCHED_REDUNDANT);
        ASSERT_TRUE(Handshake());
        AddPath(1, PATH_STATE_RUNNING);
        mpq_stream *s = Open();
        ASSERT_NE(nullptr, s);
        const uint32_t id = (uint32_t)s->id;
        std::string data;
        for (int i = 0; i < 300000; ++i) data += (char)('A' + i % 23);
        size_t written = 0, limit = 0;  // the upload so far, and what it may reach
        auto write_more = [&] {
            const size_t end = std::min(limit, data.size());
            const ssize_t n = mpq_stream_write(s, data.data() + written, end - written);
            if (n > 0) written += (size_t)n;
            mpq_stream_flush(s);
        };
        std::vector<uint64_t> node_numbers;  // the node's on path 1, rebuilds included
        uint64_t mark = 0;
        for (int r = 0; r < c.rebuilds; ++r) {
            limit += 30000;
            for (int i = 0; i < 8; ++i) {
                write_more();
                Round();
            }
            // A batch while the path has plenty to send.
            limit += 30000;
            write_more();
            Tick();
            std::vector<Sealed> batch = SealBatch();
            std::vector<size_t> on1;
            for (size_t i = 0; i < batch.size(); ++i)
                if (batch[i].wire.path_id == 1) on1.push_back(i);
            ASSERT_GE(on1.size(), 4u) << "a batch with several packets on path 1";
            std::vector<bool> left(batch.size(), true);
            for (size_t k = c.left(on1.size()); k < on1.size(); ++k) left[on1[k]] = false;
            for (size_t i = 0; i < batch.size(); ++i)
                if (left[i]) peer_->receive(batch[i].wire.path_id, batch[i].wire.bytes, now_);
            // The send that failed: the hook closes the path there and then.
            ASSERT_EQ(0, mpq_conn_close_path(conn_, 1, 0, 1));
            for (size_t i = 0; i < batch.size(); ++i)
                if (left[i]) Sent(batch[i].po);
            for (size_t i = batch.size(); i-- > 0;)
                if (!left[i]) conn_->cn_if->ci_packet_not_sent(conn_, batch[i].po);
            for (auto &o : peer_->drain(now_)) DeliverRaw(o.bytes, false);
            now_ += 5000;
            for (int i = 0; i < 20 && peer_->path_state(1) != PeerConn::PATH_CLOSED; ++i) Round();
            ASSERT_EQ(PeerConn::PATH_CLOSED, peer_->path_state(1));
            const auto &sent = peer_->sent_packnos(1);
            node_numbers.insert(node_numbers.end(), sent.begin(), sent.end());
            for (auto &[key, bytes] : sealed)
                if (std::get<1>(key) == 1 && std::get<2>(key) < GQUIC_UNNUMBERED_BIT)
                    mark = std::max(mark, std::get<2>(key));
            // Rebuilt by the retry timer, under its id.
            Path(1)->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
            Path(1)->state = PATH_STATE_RUNNING;
            ASSERT_EQ(0, mpq_conn_init_path_ctl(conn_, 1));
        }
        limit = data.size();
        for (int i = 0; i < 300 && peer_->stream_data(id).size() < data.size(); ++i) {
            write_more();
            Round(20000);
        }
        EXPECT_TRUE(data == peer_->stream_data(id)) << peer_->stream_data(id).size() << " bytes";
        EXPECT_TRUE(reused.empty()) << reused.size() << " sealed twice, first " << reused[0];
        EXPECT_EQ(0u, refused) << "the numbering never relied on the sealing's refusal";
        size_t after = 0;
        for (auto &[key, bytes] : sealed)
            after += std::get<1>(key) == 1 && std::get<2>(key) > mark &&
                     std::get<2>(key) < GQUIC_UNNUMBERED_BIT;
        EXPECT_GT(after, 10u) << "the rebuilt path carried packets";
        EXPECT_EQ(0u, peer_->path_stats(1).undecryptable);
        const auto &sent = peer_->sent_packnos(1);
        node_numbers.insert(node_numbers.end(), sent.begin(), sent.end());
        if (c.path_nonce) {
            std::sort(node_numbers.begin(), node_numbers.end());
            EXPECT_TRUE(std::adjacent_find(node_numbers.begin(), node_numbers.end()) ==
                        node_numbers.end())
                << "the node numbered a packet on path 1 twice";
        }
        EXPECT_EQ(0u, peer_->seal_refused()) << "the node's numbering never relied on its marks";
        EXPECT_TRUE(peer_->errors().empty()) << peer_->errors()[0];
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    }
}

// A STOP_WAITING is a distance back from the number of the packet that
// carries it, in as many bytes as that number takes. A packet with one that
// a failed send gave back must not leave under another number with it: the
// node would read another least unacknowledged number (and drop the data
// still on its way as seen before), or, the number's length changed, read
// every frame after it out of step. Given back with its sealed bytes, the
// packet leaves again under its own number with the same bytes: the next
// tick lets its bytes go, and sealed again they are the same. Given back
// unsealed (no buffer for them) and numbered anew, it leaves without its
// STOP_WAITING, whether the new number takes more bytes or fewer, and keeps
// the frames that never left.
TEST_F(ConnPeerTest, AStopWaitingNeverOutlivesItsPacketsNumber) {
    const struct {
        const char *why;
        bool sealed;          // given back with its sealed bytes
        uint64_t given_back;  // the number it had then (0: any)
        unsigned len_after;   // bytes of the number it leaves under
    } cases[] = {
        {"given back sealed, its bytes let go at the next tick", true, 0, 0},
        {"given back unsealed, the new number longer", false, 0xFFFF, 4},
        {"given back unsealed, the new number shorter", false, 0x10000, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Afresh();
        // The path numbers from just below the number wanted, so that the
        // least unacknowledged number stays near and short numbers do.
        if (c.given_back)
            setenv("MPQ_STARTING_PACKNO", std::to_string(c.given_back - 40).c_str(), 1);
        MakeWithPeer(MPQ_SCHED_REDUNDANT);
        unsetenv("MPQ_STARTING_PACKNO");
        ASSERT_TRUE(Handshake());
        mpq_stream *s = Open();
        ASSERT_NE(nullptr, s);
        const uint32_t id = (uint32_t)s->id;
        for (int i = 0; i < 3; ++i) Round();
        mpq_send_ctl *ctl = &fc()->fc_send_ctl[0];

        // Stream data on its way to the node, not there yet.
        const std::string data(600, 'x');
        ASSERT_EQ((ssize_t)data.size(), mpq_stream_write(s, data.data(), data.size()));
        mpq_stream_flush(s);
        Tick();
        std::vector<Sealed> held = SealBatch();
        ASSERT_FALSE(held.empty());
        uint64_t on_its_way = UINT64_MAX;
        for (auto &b : held) {
            on_its_way = std::min(on_its_way, b.po->po_packno);
            Sent(b.po);
        }

        // The node's data makes an ACK due: the next packet carries ACK,
        // STOP_WAITING (naming the packet on its way) and WINDOW_UPDATE.
        peer_->write_stream(id, std::string(2500, 'd'));
        for (auto &o : peer_->drain(now_)) DeliverRaw(o.bytes, false);
        now_ += 5000;
        if (c.given_back) {
            ASSERT_LT(ctl->sc_packno_counter, c.given_back - 1);
            ctl->sc_packno_counter = c.given_back - 1;
        }
        fc()->fc_flags |= FC_SEND_WUF;
        Tick();
        mpq_packet_out *po = conn_->cn_if->ci_next_packet_to_send(conn_, nullptr);
        ASSERT_NE(nullptr, po);
        ASSERT_EQ(QUIC_FTBIT_ACK | QUIC_FTBIT_STOP_WAITING | QUIC_FTBIT_WINDOW_UPDATE,
                  po->po_frame_types);
        const uint64_t first_no = po->po_packno;
        if (c.given_back) {
            ASSERT_EQ(c.given_back, first_no);
        }
        std::string first_bytes;
        if (c.sealed) {
            ASSERT_EQ(ENCPA_OK, gquic_encrypt_packet(conn_->cn_enc_session, &enpub_, conn_, po));
            first_bytes.assign(reinterpret_cast<char *>(po->po_enc_data), po->po_enc_data_sz);
            Record(po, first_bytes);
        }
        // The send fails (EAGAIN): the packet is given back.
        conn_->cn_if->ci_packet_not_sent(conn_, po);

        // The next tick, with no ACK due.
        now_ += 5000;
        Tick();
        std::vector<Sealed> again = SealBatch();
        ASSERT_FALSE(again.empty());
        const Sealed &b = again[0];
        PeerHeader h;
        ASSERT_EQ(0, peer_parse_client_header(
                         reinterpret_cast<const unsigned char *>(b.wire.bytes.data()),
                         b.wire.bytes.size(), &h));
        if (c.sealed) {
            EXPECT_EQ(first_no, b.po->po_packno) << "it leaves under its own number";
            EXPECT_EQ(first_bytes, b.wire.bytes) << "with the bytes sealed for it";
        } else {
            EXPECT_GT(b.po->po_packno, first_no);
            EXPECT_EQ(c.len_after, h.packno_len);
            EXPECT_EQ(QUIC_FTBIT_ACK | QUIC_FTBIT_WINDOW_UPDATE, b.po->po_frame_types)
                << "only its STOP_WAITING goes";
        }
        size_t wuf_seen = peer_->frames(0, QUIC_FRAME_WINDOW_UPDATE).size();
        for (auto &w : again) {
            wuf_seen += !!(w.po->po_frame_types & QUIC_FTBIT_WINDOW_UPDATE);
            EXPECT_EQ(0, peer_->receive(w.wire.path_id, w.wire.bytes, now_));
            Sent(w.po);
        }
        EXPECT_EQ(wuf_seen, peer_->frames(0, QUIC_FRAME_WINDOW_UPDATE).size())
            << "the frames after a STOP_WAITING read right";
        // Every STOP_WAITING the node read so far leaves the packet on its
        // way unacknowledged, so the node takes it when it comes.
        for (auto &f : peer_->frames(0, QUIC_FRAME_STOP_WAITING)) {
            const size_t len = f.bytes.size() - 1;
            const enum packno_bits bits = len == 1   ? GQUIC_PACKNO_LEN_1
                                          : len == 2 ? GQUIC_PACKNO_LEN_2
                                          : len == 4 ? GQUIC_PACKNO_LEN_4
                                                     : GQUIC_PACKNO_LEN_6;
            uint64_t least = 0;
            ASSERT_GT(fc()->fc_conn.cn_pf->pf_parse_stop_waiting_frame(
                          reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(),
                          f.packno, bits, &least),
                      0);
            EXPECT_LE(least, on_its_way) << "in #" << f.packno;
        }
        const uint64_t dups = peer_->path_stats(0).dup_in;
        for (auto &w : held) EXPECT_EQ(0, peer_->receive(w.wire.path_id, w.wire.bytes, now_));
        EXPECT_EQ(dups, peer_->path_stats(0).dup_in) << "no good packet dropped as seen before";
        for (int i = 0; i < 20 && peer_->stream_data(id).size() < data.size(); ++i) Round();
        EXPECT_EQ(data, peer_->stream_data(id));
        EXPECT_EQ(0u, fc()->fc_pub.cp_stats.retx_packets) << "nothing was sent again";
        EXPECT_TRUE(reused.empty()) << reused.size() << " sealed twice, first " << reused[0];
        EXPECT_EQ(0u, refused);
        EXPECT_TRUE(peer_->errors().empty()) << peer_->errors()[0];
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    }
}

// Seeded random loss, reordering and duplication on two paths: every stream
// byte arrives once and in order, every datagram message at most once and
// whole.
TEST_F(ConnPeerTest, RandomLossReorderingAndDuplicationOnTwoPaths) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        TearDown();
        SetUp();
        std::mt19937 rng(seed);
        MakeWithPeer(MPQ_SCHED_REDUNDANT);
        ASSERT_TRUE(Handshake());
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
        unsigned lost = 0;
        auto impair = [&rng, &lost](std::vector<Wire> w) {
            std::vector<Wire> out;
            for (auto &x : w) {
                const unsigned r = rng() % 100;
                if (r < 10) {
                    ++lost;
                    continue;
                }
                out.push_back(x);
                if (r >= 95) out.push_back(x);  // repeated
            }
            for (size_t i = 1; i < out.size(); ++i)  // a few swapped
                if (rng() % 100 < 15) std::swap(out[i - 1], out[i]);
            return out;
        };
        up = impair;
        down = impair;

        std::vector<mpq_stream *> streams;
        std::map<uint64_t, std::string> sent_up, sent_down;
        for (int k = 0; k < 3; ++k) {
            mpq_stream *s = Open();
            ASSERT_NE(nullptr, s);
            streams.push_back(s);
            std::string d;
            const size_t n = 5000 + rng() % 30000;
            for (size_t i = 0; i < n; ++i) d += (char)(rng() & 0xFF);
            sent_up[s->id] = d;
            std::string e;
            for (size_t i = 0; i < n / 2; ++i) e += (char)(rng() & 0xFF);
            sent_down[s->id] = e;
            peer_->write_stream((uint32_t)s->id, e);
        }
        std::map<uint64_t, size_t> written;
        conn_->cn_if->ci_make_datagram(conn_);
        ASSERT_EQ(1u, app_.flows.size());
        const uint32_t flow = app_.flows[0]->id;
        std::set<std::string> dg_sent;
        for (int r = 0; r < 400; ++r) {
            for (mpq_stream *s : streams) {
                const std::string &d = sent_up[s->id];
                size_t &w = written[s->id];
                if (w < d.size()) {
                    const ssize_t n = mpq_stream_write(s, d.data() + w, d.size() - w);
                    if (n > 0) w += (size_t)n;
                    mpq_stream_flush(s);
                }
            }
            if (r % 20 == 0 && r < 200) {
                std::string m(11 + rng() % 2500, (char)('a' + r / 20));
                dg_sent.insert(m);
                peer_->send_datagram(flow, m);
            }
            Round(10000);
            bool done = true;
            for (mpq_stream *s : streams)
                done = done && peer_->stream_data((uint32_t)s->id) == sent_up[s->id] &&
                       app_.read[s->id] == sent_down[s->id];
            if (done && r > 200) break;
        }
        for (mpq_stream *s : streams) {
            EXPECT_EQ(sent_up[s->id], peer_->stream_data((uint32_t)s->id)) << s->id;
            EXPECT_EQ(sent_down[s->id], app_.read[s->id]) << s->id;
        }
        std::set<std::string> got;
        EXPECT_GE(app_.datagrams.size(), dg_sent.size() / 2) << "most get through";
        for (auto &d : app_.datagrams) {
            EXPECT_TRUE(dg_sent.count(d)) << "whole and as sent";
            EXPECT_TRUE(got.insert(d).second) << "at most once";
        }
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
        EXPECT_GT(lost, 0u);
        EXPECT_GT(fc()->fc_pub.cp_stats.retx_packets + peer_->retransmissions(), 0u);
    }
}

}  // namespace
}  // namespace conntest
