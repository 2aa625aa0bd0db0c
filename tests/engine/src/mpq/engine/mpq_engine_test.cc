// The engine against the scripted peer, with a fake packets_out in place of
// the sockets: handshake, data both ways on two paths, short sends, send and
// sealing failures, spoofed sources, creation checks and batch sizes.
#include "mpq/engine/mpq_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "engine/src/mpq/conn/conn_fixture.h"
#include "mpq/engine/mpq_conn_api.h"
#include "mpq/support/mpq_time.h"
#include "peer/peer_conn.h"
#include "zv_api_internal.h"

namespace conntest {
namespace {

struct Sent {
    uint8_t path_id;
    std::string bytes;
};

sockaddr_in Addr(const char *ip, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

const sockaddr *Sa(const sockaddr_in &a) { return reinterpret_cast<const sockaddr *>(&a); }

class EngineTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        mpq_handshake_init(0);
        if (!identity_) identity_ = PeerIdentity::make().release();
    }

    void SetUp() override {
        node_ = Addr("127.0.0.2", 4433);
        local_ = Addr("127.0.0.1", 5000);
        init_path_mananger(nullptr, nullptr, &pm_);
        AddPath(0);
        peer_ = std::make_unique<PeerConn>(identity_);
        mpq_engine_init_settings(&settings_, 0);
        settings_.cfg_cc_algo = 1;
        settings_.cfg_pace_packets = 0;
        api_.api_settings = &settings_;
        api_.api_stream_if = &kAppIf;
        api_.api_stream_if_ctx = &app_;
        api_.api_packets_out = &EngineTest::PacketsOut;
        api_.api_packets_out_ctx = this;
        api_.api_path_manager = &pm_;
    }

    void TearDown() override {
        mpq_engine_destroy(engine_);
        engine_ = nullptr;
        destroy_path_manager(&pm_);
        peer_.reset();
        g_profile.scheduler_mode = 0;
    }

    zv_path *AddPath(uint8_t id) {
        zv_path *p = static_cast<zv_path *>(calloc(1, sizeof(zv_path)));
        p->path_id = id;
        p->state = PATH_STATE_RUNNING;
        p->priority = PATH_PRIORITY;
        p->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
        mpq_path_reset_pinger(p);
        char text[32];
        snprintf(text, sizeof(text), "10.0.%u.1:0", (unsigned)id);
        zv_string_from_cstr(&p->local_text, text);
        snprintf(p->if_name, sizeof(p->if_name), "veth%u", (unsigned)id);
        memcpy(&p->remote_addr, &node_, sizeof(node_));
        if (id != 0) add_path_to_path_group(&pm_, p);
        mpq_hash_insert(pm_.paths, &p->path_id, 1, p, &p->hash_el);
        if (conn_) mpq_conn_init_path_ctl(conn_, id);
        return p;
    }

    void Create(int mode = MPQ_SCHED_REDUNDANT) {
        g_profile.scheduler_mode = (uint32_t)mode;
        engine_ = mpq_engine_new(0, &api_);
        ASSERT_NE(nullptr, engine_);
        mpq_engine_get_public(engine_)->enp_sched_mode = mode;
        conn_ = mpq_engine_connect(engine_, 0, Sa(local_), Sa(node_), &pm_, nullptr, "access.test",
                                   0, nullptr, 0, nullptr, 0, &pm_);
        ASSERT_NE(nullptr, conn_);
    }

    // The fake socket layer: takes what `accept` allows, in order.
    static int PacketsOut(void *ctx, const mpq_out_spec *specs, unsigned count) {
        EngineTest *t = static_cast<EngineTest *>(ctx);
        ++t->calls_;
        t->batch_counts_.push_back(count);
        unsigned n = 0;
        bool held = false;
        for (; n < count; ++n) {
            if (t->accept && !t->accept(n)) break;
            if (t->fail && t->fail(n)) {  // handled, but it did not leave
                const_cast<mpq_out_spec *>(&specs[n])->not_sent = 1;
                held = true;
                continue;
            }
            const iovec &v = specs[n].iov[0];
            t->sent_paths_.insert(specs[n].path_id);
            t->wire_.push_back(
                {specs[n].path_id, std::string(static_cast<const char *>(v.iov_base), v.iov_len)});
        }
        if (n < count) errno = t->error_;
        if (held && t->fail_waits) errno = EAGAIN;
        return (int)n;
    }

    // One round: process, hand what went out to the peer, the peer's
    // answers back to the engine from the node's address.
    void Round() {
        mpq_engine_process_conns(engine_);
        const uint64_t now = mpq_time_now();
        for (auto &w : wire_) peer_->receive(w.path_id, w.bytes, now);
        wire_.clear();
        for (auto &o : peer_->drain(now)) Deliver(o.bytes, node_);
    }
    // Rounds until the peer holds what was written on the stream, at most 40.
    std::string RoundsUntilThePeerHas(const mpq_stream *s, size_t size) {
        for (int i = 0; i < 40 && peer_->stream_data((uint32_t)s->id).size() < size; ++i) Round();
        return peer_->stream_data((uint32_t)s->id);
    }
    int Deliver(const std::string &bytes, const sockaddr_in &from) {
        return mpq_engine_packet_in(engine_, reinterpret_cast<const unsigned char *>(bytes.data()),
                                    bytes.size(), Sa(local_), Sa(from), &pm_, 0);
    }
    bool Handshake() {
        for (int i = 0; i < 40 && app_.hsk_status < 0; ++i) Round();
        return app_.hsk_status == MPQ_HSK_OK;
    }
    mpq_stream *Open() {
        mpq_conn_make_stream(conn_);
        return app_.new_streams.empty() ? nullptr : app_.new_streams.back();
    }

    static inline PeerIdentity *identity_ = nullptr;
    std::unique_ptr<PeerConn> peer_;
    path_manager pm_;
    sockaddr_in node_, local_;
    mpq_engine_settings settings_;
    mpq_engine_api api_ = {};
    mpq_engine *engine_ = nullptr;
    mpq_conn *conn_ = nullptr;
    App app_;
    std::vector<Sent> wire_;
    std::set<uint8_t> sent_paths_;  // every path a packet went out on
    std::function<bool(unsigned)> accept;
    std::function<bool(unsigned)> fail;  // specs marked not sent
    bool fail_waits = false;              // ...because their path must wait (EAGAIN)
    int error_ = EAGAIN;
    unsigned calls_ = 0;
    std::vector<unsigned> batch_counts_;
};

TEST_F(EngineTest, HandshakeThenDataBothWaysOnTwoPaths) {
    Create();
    ASSERT_TRUE(Handshake());
    EXPECT_EQ(std::set<uint8_t>{0}, sent_paths_) << "the handshake goes on path 0";
    AddPath(1);
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    const std::string up(30000, 'u'), down(20000, 'd');
    ASSERT_EQ((ssize_t)up.size(), mpq_stream_write(s, up.data(), up.size()));
    mpq_stream_flush(s);
    peer_->write_stream((uint32_t)s->id, down);
    std::set<uint8_t> paths;
    for (int i = 0; i < 60 && (peer_->stream_data((uint32_t)s->id).size() < up.size() ||
                               app_.read[s->id].size() < down.size());
         ++i) {
        mpq_engine_process_conns(engine_);
        for (auto &w : wire_) paths.insert(w.path_id);
        const uint64_t now = mpq_time_now();
        for (auto &w : wire_) peer_->receive(w.path_id, w.bytes, now);
        wire_.clear();
        for (auto &o : peer_->drain(now)) Deliver(o.bytes, node_);
    }
    EXPECT_EQ(up, peer_->stream_data((uint32_t)s->id));
    EXPECT_EQ(down, app_.read[s->id]);
    // Whether path 0 also sends here (an ACK, a ping) depends on timing.
    EXPECT_TRUE(paths.count(1)) << "the stream's packets go on the new path";
    EXPECT_TRUE(peer_->errors().empty());
    int diff = 0;
    EXPECT_EQ(1, mpq_engine_earliest_adv_tick(engine_, &diff)) << "alarms stay armed";
}

// The engine reads a datagram where the caller received it; what the
// stream keeps must not point there once the caller reuses its buffer.
TEST_F(EngineTest, StreamBytesOutliveTheDatagramsThatBroughtThem) {
    Create();
    ASSERT_TRUE(Handshake());
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    mpq_stream_wantread(s, 0);  // nothing is read before every datagram was overwritten
    std::string down(12000, '\0');
    for (size_t i = 0; i < down.size(); ++i) down[i] = (char)('a' + i * 7 % 26);
    peer_->write_stream((uint32_t)s->id, down);
    for (int i = 0; i < 20; ++i) {
        mpq_engine_process_conns(engine_);
        const uint64_t now = mpq_time_now();
        for (auto &w : wire_) peer_->receive(w.path_id, w.bytes, now);
        wire_.clear();
        for (auto &o : peer_->drain(now)) {
            std::string slot = o.bytes;
            Deliver(slot, node_);
            std::fill(slot.begin(), slot.end(), '#');
        }
    }
    std::string got(down.size() + 1, '\0');
    EXPECT_EQ((ssize_t)down.size(), mpq_stream_read(s, got.data(), got.size()));
    got.resize(down.size());
    EXPECT_EQ(down, got);
    EXPECT_TRUE(peer_->errors().empty());
}

// Handshake, a stream both ways on two paths, and a packet taken back from a
// refusing socket.
void TwoPathExchange(EngineTest *t) {
    t->Create();
    ASSERT_TRUE(t->Handshake());
    t->AddPath(1);
    mpq_stream *s = t->Open();
    ASSERT_NE(nullptr, s);
    const std::string up(3000, 'u');
    ASSERT_EQ((ssize_t)up.size(), mpq_stream_write(s, up.data(), up.size()));
    mpq_stream_flush(s);
    t->peer_->write_stream((uint32_t)s->id, std::string(2000, 'd'));
    for (int i = 0; i < 20; ++i) t->Round();
    ASSERT_EQ(1, mpq_stream_write(s, "x", 1));
    mpq_stream_flush(s);
    t->accept = [](unsigned) { return false; };
    mpq_engine_process_conns(t->engine_);
    t->accept = nullptr;
    ASSERT_TRUE(t->peer_->errors().empty());
}

// The event and qlog lines an operator reads at debug level for that exchange.
TEST_F(EngineTest, EventAndQlogLinesOfATwoPathExchange) {
    struct Want {
        const char *module;
        std::string text;
    } want[] = {
        {"event", "connection created"},
        {"event", "version negotiation: proposed version "},
        {"qlog", "\"CONNECTIVITY\",\"NEW_CONNECTION\",\"LINE\",{\"ip_version\":\"4\""},
        {"qlog", "\"CONNECTIVITY\",\"VERNEG\",\"LINE\",{\"proposed_version\""},
        {"event", "version negotiation: agreed version "},
        {"qlog", "\"CONNECTIVITY\",\"VERNEG\",\"PACKET_RX\",{\"agreed_version\""},
        {"event", "check certs"},
        {"qlog", "\"SECURITY\",\"CHECK_CERT\",\"CERTLOG\",{\"certificate\":\"30"},
        {"event", "handshake completed"},
        {"qlog", "\"CONNECTIVITY\",\"HANDSHAKE\",\"PACKET_RX\",{\"status\":\"complete\"}"},
        {"event", "RX packet #"},
        {"qlog", "\"TRANSPORT\",\"PACKET_RX\",\"LINE\",{\"raw\":\""},
        {"event", "RX ACK frame: "},
        {"event", "RX STREAM frame: stream "},
        {"event", "path 0 generated ACK frame: "},
        {"event", "path 1 generated ACK frame: "},
        {"event", "), size "},  // TX packet #N (frame types), size S, path P
        {"event", ", path 1"},
        {"event", "unsent packet #"},
    };
    LogCapture log("debug");
    TwoPathExchange(this);
    const auto lines = log.lines();
    for (const Want &w : want) {
        bool found = false;
        for (const std::string &l : lines)
            if (l.find(std::string(" ") + w.module + ": ") != std::string::npos &&
                l.find(w.text) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << w.module << ": " << w.text;
    }
}

// The last connection's destruction writes the pools' figures: 3 packet-in
// and 5 packet-out buffer classes.
TEST_F(EngineTest, DestructionLogsThePoolsFigures) {
    Create();
    ASSERT_TRUE(Handshake());
    LogCapture log("debug");
    mpq_engine_destroy(engine_);
    engine_ = nullptr;
    std::string line;
    for (const std::string &l : log.lines())
        if (l.find("mm_stat, used: ") != std::string::npos) line = l;
    ASSERT_NE("", line);
    EXPECT_NE(std::string::npos,
              line.find("conns: 0, mini_conns: 0. mm_stat, used: "))
        << line;
    const size_t pib = line.find("pool(calls-objs_all-objs_out-max-avg-var), pib: [0]");
    const size_t pob = line.find(", pob: [0]");
    ASSERT_NE(std::string::npos, pib) << line;
    ASSERT_NE(std::string::npos, pob) << line;
    EXPECT_NE(std::string::npos, line.find(": [2]", pib)) << line;
    EXPECT_EQ(std::string::npos, line.substr(pib, pob - pib).find(": [3]")) << line;
    EXPECT_NE(std::string::npos, line.find(": [4]", pob)) << line;
    EXPECT_EQ(std::string::npos, line.find(": [5]", pob)) << line;
}

// At the default levels none of them is formatted: the capture would hold
// whatever was.
TEST_F(EngineTest, NoEventOrQlogLineAtTheDefaultLevels) {
    LogCapture log;
    TwoPathExchange(this);
    for (const std::string &l : log.lines())
        for (const char *module : {" event: ", " qlog: "})
            EXPECT_EQ(std::string::npos, l.find(module)) << l;
}

// A short send with EAGAIN takes the unsent packets back and stops sending;
// sending again delivers everything intact.
TEST_F(EngineTest, ShortSendTakesPacketsBackAndResumes) {
    Create();
    ASSERT_TRUE(Handshake());
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    const std::string up(12000, 'x');
    ASSERT_EQ((ssize_t)up.size(), mpq_stream_write(s, up.data(), up.size()));
    mpq_stream_flush(s);
    accept = [](unsigned i) { return i < 3; };
    calls_ = 0;
    mpq_engine_process_conns(engine_);
    EXPECT_EQ(1u, calls_) << "no second batch while the socket refuses";
    EXPECT_EQ(3u, wire_.size());
    EXPECT_TRUE(mpq_engine_has_unsent_packets(engine_));
    // Sending stays off: a pass sends nothing.
    mpq_engine_process_conns(engine_);
    EXPECT_EQ(1u, calls_);
    int diff = 0;
    ASSERT_EQ(1, mpq_engine_earliest_adv_tick(engine_, &diff));
    EXPECT_LE(diff, 1000000);
    accept = nullptr;
    mpq_engine_send_unsent_packets(engine_);
    EXPECT_EQ(2u, calls_);
    EXPECT_EQ(up, RoundsUntilThePeerHas(s, up.size()));
    EXPECT_TRUE(peer_->errors().empty());
}

// Packets the socket layer handled but could not send (marked not sent)
// are given back to the connection, not recorded as sent: the send run
// stops, and a later pass sends them; the peer gets every byte.
TEST_F(EngineTest, PacketsMarkedNotSentAreSentAgain) {
    Create();
    ASSERT_TRUE(Handshake());
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    const std::string up(12000, 'y');
    ASSERT_EQ((ssize_t)up.size(), mpq_stream_write(s, up.data(), up.size()));
    mpq_stream_flush(s);
    fail = [](unsigned i) { return i % 2 == 1; };
    calls_ = 0;
    mpq_engine_process_conns(engine_);
    EXPECT_EQ(1u, calls_) << "the send run stops at a batch with packets given back";
    fail = nullptr;
    EXPECT_EQ(up, RoundsUntilThePeerHas(s, up.size()));
    EXPECT_TRUE(peer_->errors().empty());
    EXPECT_FALSE(app_.conn_closed);
}

// A batch handled whole but with a waiting path's packets given back
// (EAGAIN after the other paths' packets left) pauses sending as a short
// send does: no second batch until the pause ends, nothing lost after it.
TEST_F(EngineTest, ABatchWithAWaitingPathPausesSending) {
    Create();
    ASSERT_TRUE(Handshake());
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    const std::string up(12000, 'w');
    ASSERT_EQ((ssize_t)up.size(), mpq_stream_write(s, up.data(), up.size()));
    mpq_stream_flush(s);
    fail = [](unsigned i) { return i == 1; };
    fail_waits = true;
    calls_ = 0;
    mpq_engine_process_conns(engine_);
    EXPECT_EQ(1u, calls_);
    mpq_engine_process_conns(engine_);
    EXPECT_EQ(1u, calls_) << "sending stays off while a path waits";
    EXPECT_FALSE(mpq_engine_get_public(engine_)->enp_flags & ENPUB_CAN_SEND);
    fail = nullptr;
    fail_waits = false;
    mpq_engine_send_unsent_packets(engine_);
    EXPECT_EQ(up, RoundsUntilThePeerHas(s, up.size()));
    EXPECT_TRUE(peer_->errors().empty());
}

// The packets of a batch that did not leave go back to their paths newest
// first, each to the head of its path's queue, whether the socket layer
// handled them (their path waits) or never got to them (another port's
// buffer was full): a path then holds them in the order they were handed
// out, and they leave again under their own numbers, sealed as they were,
// in increasing order. An ACK of them all acknowledges every one.
TEST_F(EngineTest, PacketsGivenBackKeepTheirPathsOrder) {
    const struct {
        const char *why;
        unsigned handled;  // specs the socket layer got to
        unsigned left;     // of those, the first ones that left
    } cases[] = {
        {"a waiting path's packets handled, then behind a full buffer", 4, 1},
        {"a waiting path's packets all handled", ~0u, 1},
        {"behind a full buffer", 2, 2},
    };
    static std::map<uint8_t, std::vector<uint64_t>> given_back, left;
    static const conn_iface *real;
    static conn_iface watched;
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        conn_ = nullptr;
        app_ = App();
        wire_.clear();
        given_back.clear();
        left.clear();
        SetUp();
        Create();
        ASSERT_TRUE(Handshake());
        real = conn_->cn_if;
        watched = *real;
        watched.ci_packet_sent = [](mpq_conn *cn, mpq_packet_out *po) {
            if (po->po_packno) left[po->po_path_id].push_back(po->po_packno);
            real->ci_packet_sent(cn, po);
        };
        watched.ci_packet_not_sent = [](mpq_conn *cn, mpq_packet_out *po) {
            if (po->po_packno) given_back[po->po_path_id].push_back(po->po_packno);
            real->ci_packet_not_sent(cn, po);
        };
        conn_->cn_if = &watched;
        mpq_stream *s = Open();
        ASSERT_NE(nullptr, s);
        const std::string up(9000, 'g');
        ASSERT_EQ((ssize_t)up.size(), mpq_stream_write(s, up.data(), up.size()));
        mpq_stream_flush(s);
        const unsigned handled = c.handled, sent = c.left;
        accept = [handled](unsigned i) { return i < handled; };
        fail = [sent](unsigned i) { return i >= sent; };
        fail_waits = true;
        mpq_engine_process_conns(engine_);
        ASSERT_FALSE(given_back.empty());
        for (const auto &[path, numbers] : given_back) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(std::is_sorted(numbers.rbegin(), numbers.rend()))
                << "given back newest first: " << ::testing::PrintToString(numbers);
        }
        accept = nullptr;
        fail = nullptr;
        fail_waits = false;
        mpq_engine_send_unsent_packets(engine_);
        EXPECT_EQ(up, RoundsUntilThePeerHas(s, up.size()));
        for (const auto &[path, numbers] : left) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(),
                                           std::greater_equal<uint64_t>()) == numbers.end())
                << "left in increasing order: " << ::testing::PrintToString(numbers);
            for (const uint64_t n : given_back[path])
                EXPECT_TRUE(std::count(numbers.begin(), numbers.end(), n))
                    << "#" << n << " left again under its own number";
        }
        EXPECT_EQ(0u, full_conn_of(conn_)->fc_pub.cp_stats.lost_packets);
        EXPECT_TRUE(peer_->errors().empty());
        EXPECT_FALSE(app_.conn_closed);
        conn_->cn_if = real;
    }
}

// A packet sealed for a send that failed keeps its number while its bytes
// stay what was sealed. When the path named by its CLOSE_PATH frame was
// rebuilt meanwhile, that frame is padded over as it is handed out again
// (the node must not close the new path): its bytes are other than sealed,
// so it takes a new number and is sealed anew; the sealing never meets a
// number it sealed with other bytes.
TEST_F(EngineTest, ASealedPacketThatLosesAStaleClosePathIsNumberedAnew) {
    Create();
    ASSERT_TRUE(Handshake());
    zv_path *one = AddPath(1);
    for (int i = 0; i < 3; ++i) Round();
    LogCapture log("info");
    free(one->socket);  // its socket goes first, as with a send error
    one->socket = nullptr;
    ASSERT_EQ(0, mpq_conn_close_path(conn_, 1, 0, 1));
    mpq_stream *s = Open();  // and stream data to send: the connection ticks
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(100, mpq_stream_write(s, std::string(100, 'c').data(), 100));
    mpq_stream_flush(s);
    fail = [](unsigned) { return true; };
    fail_waits = true;
    mpq_engine_process_conns(engine_);  // the close is sealed; its send fails
    ASSERT_TRUE(log.contains("close_path generate on path_id 0, path 1 is closed"));
    mpq_engine_process_conns(engine_);  // paused: the tick lets its sealed bytes go
    one->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
    one->state = PATH_STATE_RUNNING;
    mpq_conn_init_path_ctl(conn_, 1);
    fail = nullptr;
    fail_waits = false;
    mpq_engine_send_unsent_packets(engine_);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_TRUE(log.contains("path 1 was rebuilt: its close is not announced"));
    EXPECT_FALSE(log.contains("its number was sealed on the path before"));
    EXPECT_TRUE(peer_->errors().empty());
    EXPECT_FALSE(app_.conn_closed);
}

// Failures that close the connection: a send error other than EAGAIN, an
// oversized datagram, and a packet that cannot be sealed.
TEST_F(EngineTest, SendAndSealFailuresCloseTheConnection) {
    const struct {
        const char *why;
        int error;  // 0: sealing fails
        const char *line;
    } cases[] = {
        {"send error", ECONNREFUSED, "error sending packet for regular connection"},
        {"too large", EMSGSIZE, "could not be sent out for being too large"},
        {"sealing", 0, "has unsendable packets"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        app_ = App();
        wire_.clear();
        accept = nullptr;
        SetUp();
        Create();
        ASSERT_TRUE(Handshake());
        LogCapture log("debug");
        mpq_stream *s = Open();
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(100, mpq_stream_write(s, std::string(100, 'a').data(), 100));
        mpq_stream_flush(s);
        static conn_iface broken;
        static const conn_iface *real;
        real = conn_->cn_if;
        if (c.error) {
            error_ = c.error;
            accept = [](unsigned) { return false; };
        } else {
            // A packet too large to seal.
            broken = *real;
            broken.ci_next_packet_to_send = [](mpq_conn *cn, const void *x) {
                mpq_packet_out *po = real->ci_next_packet_to_send(cn, x);
                if (po) po->po_data_sz = 65535;
                return po;
            };
            broken.ci_packet_not_sent = [](mpq_conn *cn, mpq_packet_out *po) {
                po->po_data_sz = 0;
                real->ci_packet_not_sent(cn, po);
            };
            conn_->cn_if = &broken;
        }
        mpq_engine_process_conns(engine_);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(app_.conn_closed);
        EXPECT_EQ(0u, mpq_engine_n_conns(engine_));
        EXPECT_EQ(c.error != EMSGSIZE && c.error != 0,
                  !(mpq_engine_get_public(engine_)->enp_flags & ENPUB_CAN_SEND))
            << "only a refused send stops sending";
        conn_ = nullptr;
    }
}

// A datagram from an address other than the path's remote one is dropped and
// does not change where the path sends.
TEST_F(EngineTest, SpoofedSourceIsDropped) {
    Create();
    ASSERT_TRUE(Handshake());
    const network_path *np = conn_->cn_if->ci_get_path(conn_, nullptr);
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    peer_->write_stream((uint32_t)s->id, "spoofed");
    mpq_engine_process_conns(engine_);
    const uint64_t now = mpq_time_now();
    for (auto &w : wire_) peer_->receive(w.path_id, w.bytes, now);
    wire_.clear();
    const sockaddr_in spoof = Addr("192.0.2.7", 4433);
    unsigned taken = 0;
    const auto back = peer_->drain(now);
    ASSERT_FALSE(back.empty());
    for (auto &o : back) taken += Deliver(o.bytes, spoof) == 0;
    EXPECT_EQ(0u, taken);
    EXPECT_TRUE(app_.read[s->id].empty());
    EXPECT_EQ(0, memcmp(&np->np_peer_addr, &node_, sizeof(node_)));
    // The same datagrams from the node's address are taken.
    for (auto &o : back) taken += Deliver(o.bytes, node_) == 0;
    EXPECT_EQ(back.size(), taken);
    mpq_engine_process_conns(engine_);
    EXPECT_EQ("spoofed", app_.read[s->id]);
}

TEST_F(EngineTest, CreationAndConnectChecks) {
    {
        LogCapture log("debug");
        api_.api_packets_out = nullptr;
        EXPECT_EQ(nullptr, mpq_engine_new(0, &api_));
        EXPECT_TRUE(log.contains("packets_out callback is not specified"));
        api_.api_packets_out = &EngineTest::PacketsOut;
        settings_.cfg_stream_window = 16383;
        EXPECT_EQ(nullptr, mpq_engine_new(0, &api_));
        EXPECT_TRUE(log.contains("cannot create engine: flow control window set too low"));
        settings_.cfg_stream_window = 1u << 20;
    }
    engine_ = mpq_engine_new(0, &api_);
    ASSERT_NE(nullptr, engine_);
    EXPECT_TRUE(mpq_engine_flags(engine_) & ENG_CONNS_BY_ADDR);
    EXPECT_EQ(-1, Deliver("abc", node_)) << "no connection yet";
    int diff;
    EXPECT_EQ(0, mpq_engine_earliest_adv_tick(engine_, &diff));
    conn_ = mpq_engine_connect(engine_, 0, Sa(local_), Sa(node_), &pm_, nullptr, "access.test",
                               0, nullptr, 0, nullptr, 0, &pm_);
    ASSERT_NE(nullptr, conn_);
    EXPECT_EQ(-1, mpq_conn_quic_version(conn_) >= 0 ? 0 : -1);
    LogCapture log("debug");
    EXPECT_EQ(nullptr, mpq_engine_connect(engine_, 0, Sa(local_), Sa(node_), &pm_, nullptr,
                                          "access.test", 0, nullptr, 0, nullptr, 0, &pm_));
    EXPECT_TRUE(log.contains("cannot have more than one connection on the same port"));
    EXPECT_EQ(1, Deliver(std::string(1, '\0'), node_)) << "unparsable: no connection took it";
    EXPECT_EQ(1, mpq_engine_earliest_adv_tick(engine_, &diff));
    EXPECT_EQ(0, diff) << "a new connection is tickable";
}

TEST_F(EngineTest, BatchSizes) {
    const struct {
        unsigned max_batch, cur, min, max;
    } cases[] = {{0, 32, 4, 1024}, {2, 2, 2, 2}, {1024, 256, 4, 1024}};
    for (auto &c : cases) {
        settings_.cfg_max_batch_size = c.max_batch;
        mpq_engine *e = mpq_engine_new(0, &api_);
        ASSERT_NE(nullptr, e);
        unsigned cur, mn, mx;
        mpq_engine_batch_sizes(e, &cur, &mn, &mx);
        EXPECT_EQ(c.cur, cur);
        EXPECT_EQ(c.min, mn);
        EXPECT_EQ(c.max, mx);
        mpq_engine_destroy(e);
    }
}

// Many packets: the first batch has the start size, the size doubles as
// batches are accepted.
TEST_F(EngineTest, BatchesGrowWhileAccepted) {
    Create();
    ASSERT_TRUE(Handshake());
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    settings_.cfg_max_batch_size = 0;
    std::string up(200000, 'b');
    const ssize_t w = mpq_stream_write(s, up.data(), up.size());
    ASSERT_GT(w, 40000);
    up.resize((size_t)w);
    mpq_stream_flush(s);
    unsigned before, mn, mx;
    mpq_engine_batch_sizes(engine_, &before, &mn, &mx);
    batch_counts_.clear();
    mpq_engine_process_conns(engine_);
    ASSERT_FALSE(batch_counts_.empty());
    if (batch_counts_.size() > 1) {
        EXPECT_EQ(before, batch_counts_[0]);
        unsigned after;
        mpq_engine_batch_sizes(engine_, &after, &mn, &mx);
        EXPECT_GT(after, before);
    }
    for (int i = 0; i < 200 && peer_->stream_data((uint32_t)s->id).size() < up.size(); ++i)
        Round();
    EXPECT_EQ(up, peer_->stream_data((uint32_t)s->id));
}

}  // namespace
}  // namespace conntest
