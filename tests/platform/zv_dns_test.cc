/*
 * Tests the DNS helpers: building a recursive A query, taking the first A record from a response
 * that matches a message id, and receiving an answer only from the server that was asked.
 * Responses are built by copying the query, setting the response bit and answer count, and
 * appending hand-encoded answer records.
 */
#include "platform/zv_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

// A response to query carrying the given answer records (already encoded).
bytes response(const bytes &query, uint16_t ancount, const bytes &records) {
    bytes r = query;
    // The high bit of byte 2 is the QR flag, which marks the message as a response.
    r[2] |= 0x80;
    // ANCOUNT sits at bytes 6 and 7, big-endian.
    r[6] = (unsigned char)(ancount >> 8);
    r[7] = (unsigned char)ancount;
    r.insert(r.end(), records.begin(), records.end());
    return r;
}

bytes record(uint16_t type, const bytes &rdata) {
    // The name is a compression pointer to offset 12, where the question name starts. It is
    // followed by the type, class IN, a TTL of 60 in four bytes, and the big-endian RDLENGTH.
    bytes r = {
        0xC0, 0x0C, (unsigned char)(type >> 8),         (unsigned char)type,        0, 1, 0, 0,
        0,    60,   (unsigned char)(rdata.size() >> 8), (unsigned char)rdata.size()};
    r.insert(r.end(), rdata.begin(), rdata.end());
    return r;
}

bytes build_query(const char *host) {
    bytes q(ZV_DNS_PACKET_MAX);
    int n = zv_dns_build_query_a(host, q.data(), (int)q.size());
    EXPECT_GT(n, 0);
    // The buffer shrinks to the length returned, or to empty on failure.
    q.resize(n > 0 ? (size_t)n : 0);
    return q;
}

TEST(DnsQuery, IsAStandardRecursiveAQuery) {
    bytes q = build_query("node.example");
    // 12 header bytes, plus 14 for the name (1+4 for "node", 1+7 for "example", and 1 for the
    // root), plus 4 for type and class.
    ASSERT_EQ(q.size(), 12u + 14u + 4u);
    EXPECT_EQ(q[2] & 0x80, 0);     // a query
    EXPECT_EQ(q[2] & 0x01, 0x01);  // recursion desired
    EXPECT_EQ(q[5], 1);            // one question
    // The low bytes of ANCOUNT, NSCOUNT and ARCOUNT must all be zero.
    EXPECT_EQ(q[7] | q[9] | q[11], 0);
    const unsigned char name[] = {4, 'n', 'o', 'd', 'e', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    EXPECT_EQ(memcmp(q.data() + 12, name, sizeof(name)), 0);
    const unsigned char type_class[] = {0, 1, 0, 1};
    EXPECT_EQ(memcmp(q.data() + 26, type_class, 4), 0);
}

TEST(DnsAnswer, FirstARecordIsTaken) {
    bytes q = build_query("node.example");
    uint16_t id = (uint16_t)zv_dns_message_id(q.data(), (int)q.size());
    // CNAME data: the label "abc", then a pointer back to the query name.
    bytes cname = {3, 'a', 'b', 'c', 0xC0, 0x0C};
    bytes six(16, 0);
    bytes rec = record(5, cname);
    bytes aaaa_like = record(1, six);  // type A with the wrong size: skipped
    bytes a1 = record(1, {10, 0, 0, 7});
    bytes a2 = record(1, {10, 0, 0, 8});
    bytes all = rec;
    all.insert(all.end(), aaaa_like.begin(), aaaa_like.end());
    all.insert(all.end(), a1.begin(), a1.end());
    all.insert(all.end(), a2.begin(), a2.end());
    bytes r = response(q, 4, all);
    in_addr a{};
    ASSERT_EQ(zv_dns_answer_a(r.data(), (int)r.size(), id, &a), 1);
    EXPECT_STREQ(inet_ntoa(a), "10.0.0.7");
}

TEST(DnsAnswer, MalformedOrForeignMessagesAreRefused) {
    bytes q = build_query("node.example");
    uint16_t id = (uint16_t)zv_dns_message_id(q.data(), (int)q.size());
    bytes good = response(q, 1, record(1, {10, 0, 0, 7}));
    struct {
        bytes msg;
        uint16_t id;
        int want;
        const char *why;
    } cases[] = {
        {good, id, 1, "well formed"},
        {good, (uint16_t)(id + 1), -1, "another query's id"},
        {q, id, -1, "the query itself is no response"},
        {bytes(good.begin(), good.begin() + 11), id, -1, "shorter than a header"},
        {bytes(good.begin(), good.end() - 1), id, -1, "record data cut short"},
        {bytes(good.begin(), good.end() - 12), id, -1, "answer section missing"},
        {response(q, 0, {}), id, 0, "no answer"},
        {response(q, 1, record(28, bytes(16, 1))), id, 0, "only AAAA"},
    };
    for (const auto &c : cases) {
        in_addr a{};
        // A return of 1 means an A record was found, 0 means a well-formed matching response
        // without one, and -1 means a malformed or non-matching message.
        EXPECT_EQ(zv_dns_answer_a(c.msg.data(), (int)c.msg.size(), c.id, &a), c.want) << c.why;
    }
    // A name whose label runs past the end.
    bytes bad = good;
    // Byte 12 is the question name's first label length, so 60 runs that label past the end of the
    // message.
    bad[12] = 60;
    in_addr a{};
    EXPECT_EQ(zv_dns_answer_a(bad.data(), (int)bad.size(), id, &a), -1);
}

// Answers arriving from elsewhere or for another id are skipped, not taken.
TEST(DnsRecv, OnlyTheServerAskedWithTheQueryIdIsHeard) {
    auto udp = [] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        return fd;
    };
    auto addr_of = [](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        return a;
    };
    // Three loopback sockets, each bound to a port the system picks.
    int client = udp(), server = udp(), impostor = udp();
    sockaddr_in server_addr = addr_of(server), client_addr = addr_of(client);
    bytes q = build_query("node.example");
    uint16_t id = (uint16_t)zv_dns_message_id(q.data(), (int)q.size());
    bytes wrong_id = response(q, 1, record(1, {1, 1, 1, 1}));
    // Flipping the low id byte makes the response answer a different id.
    wrong_id[1] ^= 0xFF;
    bytes forged = response(q, 1, record(1, {2, 2, 2, 2}));
    bytes right = response(q, 1, record(1, {10, 0, 0, 7}));
    auto send_to_client = [&](int from, const bytes &b) {
        ASSERT_EQ(sendto(from, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&client_addr),
                         sizeof(client_addr)),
                  (ssize_t)b.size());
    };
    // They arrive in this order, so the receive must pass over the first two and return the third.
    send_to_client(server, wrong_id);
    send_to_client(impostor, forged);
    send_to_client(server, right);
    unsigned char buf[ZV_DNS_PACKET_MAX];
    int n = zv_dns_recv_answer(client, &server_addr, id, buf, sizeof(buf), 5000);
    ASSERT_GT(n, 0);
    in_addr a{};
    ASSERT_EQ(zv_dns_answer_a(buf, n, id, &a), 1);
    EXPECT_STREQ(inet_ntoa(a), "10.0.0.7");
    close(client);
    close(server);
    close(impostor);
}

}  // namespace
