/*
 * Tests check the qlog lines logged at debug level for connection events. Each line is an array of
 * time, category, event, trigger and an object of details, written after a fixed prefix that
 * carries the connection ID. LogLinesTest collects the log, texts(kPrefix) returns the line bodies
 * after the prefix, and time_as_t masks timestamps read from the clock. PACKET_RX lines take their
 * time from pi_rx_time, so they are compared as they are.
 */
#include "mpq/support/mpq_qlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "engine/src/mpq/log_lines_test_base.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/support/mpq_str.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Every qlog line starts with this prefix, and texts() strips it.
const char kPrefix[] = "[DEBUG] [QUIC:a0a1a2a3a4a5a6a7] qlog: ";

// "[<digits>," at the front becomes "[T,".
std::string time_as_t(const std::string &line) {
    // i starts past the '['. The line is returned unchanged unless it has '[' then at least one
    // digit then ','. For example, "[123,\"X\"]" becomes "[T,\"X\"]".
    size_t i = 1;
    while (i < line.size() && isdigit((unsigned char)line[i])) ++i;
    if (line.empty() || line[0] != '[' || i == 1 || i == line.size() || line[i] != ',') return line;
    return "[T" + line.substr(i);
}

class QlogTest : public LogLinesTest {
  protected:
    void SetUp() override {
        LogLinesTest::SetUp();
        // qlog lines are only written at debug level, as NothingBelowDebug shows.
        mpq_set_module_log_level(MPQLM_QLOG, MPQ_LOG_DEBUG);
    }
    // The one line logged, with the leading time replaced by T.
    std::string only_line() {
        // If the count is not one, the failure is recorded and an empty string is returned, so the
        // caller's comparison fails too.
        auto t = texts(kPrefix);
        EXPECT_EQ(1u, t.size());
        if (t.size() != 1) return "";
        return time_as_t(t[0]);
    }
};

// The port is stored in network order. These helpers take only literal addresses, so the result of
// inet_pton is not checked.
sockaddr_in v4(const char *addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
}

sockaddr_in6 v6(const char *addr, uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &sa.sin6_addr);
    return sa;
}

// srcip and srcport come from the first address and dstip and dstport from the second. ip_version
// follows the family, and ports are written as decimal strings.
TEST_F(QlogTest, NewConnectionNamesBothEnds) {
    sockaddr_in l4 = v4("10.0.0.2", 50000), p4 = v4("192.0.2.1", 443);
    mpq_qlog_create_connection(&cid_, (sockaddr *)&l4, (sockaddr *)&p4);
    EXPECT_EQ(
        "[T,\"CONNECTIVITY\",\"NEW_CONNECTION\",\"LINE\",{\"ip_version\":\"4\",\"srcip\":"
        "\"10.0.0.2\",\"dstip\":\"192.0.2.1\",\"srcport\":\"50000\",\"dstport\":\"443\"}]",
        only_line());

    // The log is cleared so only_line() sees only the IPv6 line.
    log_.clear();
    sockaddr_in6 l6 = v6("fe80::1", 1), p6 = v6("2001:db8::2", 8443);
    mpq_qlog_create_connection(&cid_, (sockaddr *)&l6, (sockaddr *)&p6);
    EXPECT_EQ(
        "[T,\"CONNECTIVITY\",\"NEW_CONNECTION\",\"LINE\",{\"ip_version\":\"6\",\"srcip\":"
        "\"fe80::1\",\"dstip\":\"2001:db8::2\",\"srcport\":\"1\",\"dstport\":\"8443\"}]",
        only_line());
}

// A missing address on either side, mixed families, or a non-IP family each produce no line.
TEST_F(QlogTest, NewConnectionNeedsTwoAddressesOfOneIpFamily) {
    sockaddr_in a4 = v4("10.0.0.2", 1);
    sockaddr_in6 a6 = v6("::1", 1);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const sockaddr *pairs[][2] = {
        {nullptr, (sockaddr *)&a4},
        {(sockaddr *)&a4, nullptr},
        {(sockaddr *)&a4, (sockaddr *)&a6},
        {(sockaddr *)&un, (sockaddr *)&un},
    };
    for (const auto &p : pairs) mpq_qlog_create_connection(&cid_, p[0], p[1]);
    EXPECT_TRUE(lines().empty());
}

// A datagram of header_sz header bytes (0x01, 0x02, ...) and payload bytes
// 0xEE up to size.
struct Datagram {
    // Header bytes are 0x01 and up, capped at the datagram size, and the rest are 0xEE. pi.pi_data
    // points into this object's own vector, so a copied Datagram would still point at the original
    // bytes.
    Datagram(size_t header_sz, size_t size) : bytes(size, 0xEE) {
        for (size_t i = 0; i < header_sz && i < size; ++i) bytes[i] = (unsigned char)(i + 1);
        memset(&pi, 0, sizeof(pi));
        pi.pi_data = bytes.data();
        pi.pi_header_sz = (uint16_t)header_sz;
        pi.pi_data_sz = (uint16_t)size;
        pi.pi_packno = 42;
        pi.pi_rx_time = 123456;
    }
    Bytes bytes;
    mpq_packet_in pi;
};

// The time is pi_rx_time, and payload_length is the whole datagram size. raw shows the 11 header
// bytes in lowercase hex and then "...", because the 9 payload bytes are left out. Frames are
// listed STREAM first, then ACK.
TEST_F(QlogTest, PacketRxLine) {
    Datagram d(11, 20);
    d.pi.pi_frame_types = QUIC_FTBIT_ACK | QUIC_FTBIT_STREAM;
    mpq_qlog_packet_rx(&cid_, &d.pi, d.bytes.data(), d.bytes.size());
    auto t = texts(kPrefix);
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(
        "[123456,\"TRANSPORT\",\"PACKET_RX\",\"LINE\",{\"raw\":\"0102030405060708090a0b...\","
        "\"header\":{\"type\":\"SHORT\",\"payload_length\":\"20\",\"packet_number\":\"42\"},"
        "\"frames\":[{\"frame_type\":\"STREAM\"},{\"frame_type\":\"ACK\"}]}]",
        t[0]);
}

// raw holds min(header_sz, size, 31) bytes as hex, with "..." when any bytes of the datagram go
// unshown. The cases cover a whole-header datagram, a cut payload, a cut header, exactly 31 bytes,
// and a header size beyond the datagram. With pi_frame_types zero, no "frames" key appears. No
// "ee" means no payload byte is shown, since header bytes stop at 0x1f.
TEST_F(QlogTest, PacketRxShowsAtMost31HeaderBytesAndNoPayload) {
    const struct {
        size_t header_sz, size;
        size_t hex_digits;
        bool dots;
        const char *why;
    } cases[] = {
        {20, 20, 40, false, "a datagram of header alone"},
        {11, 20, 22, true, "payload left out"},
        {48, 200, 62, true, "long header cut at 31 bytes"},
        {31, 31, 62, false, "exactly 31 bytes"},
        {40, 20, 40, false, "header size beyond the datagram"},
    };
    for (const auto &c : cases) {
        log_.clear();
        Datagram d(c.header_sz, c.size);
        mpq_qlog_packet_rx(&cid_, &d.pi, d.bytes.data(), d.bytes.size());
        auto t = texts(kPrefix);
        ASSERT_EQ(1u, t.size()) << c.why;
        const std::string key = "\"raw\":\"";
        const size_t from = t[0].find(key);
        ASSERT_NE(std::string::npos, from) << t[0];
        // raw is the text between the opening quote after the key and the next quote.
        const std::string raw =
            t[0].substr(from + key.size(), t[0].find('"', from + key.size()) - from - key.size());
        const bool dots = raw.size() >= 3 && raw.compare(raw.size() - 3, 3, "...") == 0;
        const std::string hex = dots ? raw.substr(0, raw.size() - 3) : raw;
        EXPECT_EQ(c.hex_digits, hex.size()) << c.why;
        EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef")) << c.why;
        EXPECT_EQ(c.dots, dots) << c.why;
        EXPECT_EQ(std::string::npos, hex.find("ee")) << c.why;
        EXPECT_EQ(std::string::npos, t[0].find("\"frames\"")) << c.why;
    }
}

// mpq_qlog_frames_str writes only whole frame objects and returns the length written. A buffer of
// head + INVALID + 3 bytes leaves room for "]" and the NUL but not for STREAM. One of head +
// INVALID + 1 bytes fits only the NUL after INVALID, so the bracket is dropped. One of exactly
// head.size() bytes leaves no room for a NUL after the head, so nothing is written.
TEST_F(QlogTest, FramesListIsCutAtWholeObjects) {
    const std::string head = ",\"frames\":[";
    const std::string invalid = "{\"frame_type\":\"INVALID\"}";
    const std::string stream = ",{\"frame_type\":\"STREAM\"}";
    const struct {
        size_t bufsz;
        std::string want;
    } cases[] = {
        {100, head + invalid + stream + "]"},
        {head.size() + invalid.size() + 3, head + invalid + "]"},  // STREAM does not fit
        {head.size() + invalid.size() + 1, head + invalid},        // nor the bracket
        {head.size(), ""},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.bufsz);
        const size_t n =
            mpq_qlog_frames_str(buf.data(), buf.size(), QUIC_FTBIT_INVALID | QUIC_FTBIT_STREAM);
        EXPECT_EQ(c.want, std::string(buf.data())) << c.bufsz;
        EXPECT_EQ(c.want.size(), n);
    }
    // All thirty types fit the line's 922 bytes.
    char buf[922];
    // Every frame bit is set. The list must end with PATH_INFO and the closing bracket, and still
    // leave room for the NUL.
    const size_t n = mpq_qlog_frames_str(buf, sizeof(buf), (1u << N_QUIC_FRAMES) - 1);
    EXPECT_LT(n, sizeof(buf));
    const std::string last = ",{\"frame_type\":\"PATH_INFO\"}]";
    ASSERT_GT(n, last.size());
    EXPECT_EQ(last, std::string(buf + n - last.size()));
}

// The key is the kind followed by "_version". "proposed" is logged with trigger LINE, while
// "supports" and "agreed" use PACKET_RX. An unknown kind, a null kind or a null name logs nothing.
TEST_F(QlogTest, VersionNegotiationKinds) {
    const struct {
        const char *kind;
        const char *name;
        std::string want;
    } cases[] = {
        {"proposed", "DODUZI",
         "[T,\"CONNECTIVITY\",\"VERNEG\",\"LINE\",{\"proposed_version\":\"DODUZI\"}]"},
        {"supports", "Q043",
         "[T,\"CONNECTIVITY\",\"VERNEG\",\"PACKET_RX\",{\"supports_version\":\"Q043\"}]"},
        {"agreed", "DODUZI",
         "[T,\"CONNECTIVITY\",\"VERNEG\",\"PACKET_RX\",{\"agreed_version\":\"DODUZI\"}]"},
        {"rejected", "DODUZI", ""},
        {nullptr, "DODUZI", ""},
        {"agreed", nullptr, ""},
    };
    for (const auto &c : cases) {
        log_.clear();
        mpq_qlog_version_negotiation(&cid_, c.kind, c.name);
        if (c.want.empty())
            EXPECT_TRUE(lines().empty());
        else
            EXPECT_EQ(c.want, only_line());
    }
}

// Session resumption is logged as a RECOVERY RTT_UPDATE. Each certificate gets its own line, with
// its bytes in lowercase hex taken by length.
TEST_F(QlogTest, HandshakeAndCertificateLines) {
    mpq_qlog_hsk_completed(&cid_);
    EXPECT_EQ("[T,\"CONNECTIVITY\",\"HANDSHAKE\",\"PACKET_RX\",{\"status\":\"complete\"}]",
              only_line());
    log_.clear();
    mpq_qlog_sess_resume(&cid_);
    EXPECT_EQ("[T,\"RECOVERY\",\"RTT_UPDATE\",\"PACKET_RX\",{\"zero_rtt\":\"successful\"}]",
              only_line());

    log_.clear();
    char c1[] = "\x30\x82\x01", c2[] = "\xAB\xCD\xEF\x01\x02";
    const mpq_str certs[2] = {{c1, 3}, {c2, 5}};
    mpq_qlog_check_certs(&cid_, certs, 2);
    auto t = texts(kPrefix);
    ASSERT_EQ(2u, t.size());
    EXPECT_NE(std::string::npos,
              t[0].find("\"CHECK_CERT\",\"CERTLOG\",{\"certificate\":\"308201\"}]"));
    EXPECT_NE(std::string::npos, t[1].find("{\"certificate\":\"abcdef0102\"}]"));
}

// Only the qlog module's level matters. At INFO, all five calls stay silent even though another
// module is at DEBUG.
TEST_F(QlogTest, NothingBelowDebug) {
    mpq_set_module_log_level(MPQLM_QLOG, MPQ_LOG_INFO);
    mpq_set_module_log_level(MPQLM_EVENT, MPQ_LOG_DEBUG);  // another module's level does not count
    Datagram d(11, 20);
    sockaddr_in a = v4("10.0.0.1", 1);
    mpq_qlog_create_connection(&cid_, (sockaddr *)&a, (sockaddr *)&a);
    mpq_qlog_packet_rx(&cid_, &d.pi, d.bytes.data(), d.bytes.size());
    mpq_qlog_hsk_completed(&cid_);
    mpq_qlog_sess_resume(&cid_);
    mpq_qlog_version_negotiation(&cid_, "agreed", "DODUZI");
    EXPECT_TRUE(lines().empty());
}

}  // namespace
