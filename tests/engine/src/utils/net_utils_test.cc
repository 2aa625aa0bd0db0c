/*
 * Tests the network helpers. These cover a process-wide interface registry fed by
 * set_network_interface, binding to an interface through an optional host callback in g_profile,
 * and listening sockets. They also cover IPv4/IPv6 address classes, address-to-text conversion
 * with per-thread buffers, host:port splitting, a small uint16 sort and name resolution. host_bind
 * records each type it is asked to bind and answers with g_bind_answer. The fixture clears the
 * callback and releases the registry after each test, so records never carry over.
 */
#include "utils/net_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mpq/support/mpq_logger.h"
#include "support/log_capture.h"
#include "zv_api_internal.h"

namespace {

std::vector<int> g_bound_types;
bool g_bind_answer = true;
// Receives the reported interface type, not the descriptor, and returns whether the host bound it.
bool host_bind(int, int type) {
    g_bound_types.push_back(type);
    return g_bind_answer;
}

class NetUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_bound_types.clear();
        g_bind_answer = true;
        mpq_set_module_log_level(MPQLM_ZVQUIC, MPQ_LOG_INFO);
    }
    void TearDown() override {
        // Cleared first, so no later test inherits the host callback.
        g_profile.bind_callback = nullptr;
        release_network_interface();
    }
    bool logged(const char *text) const { return log_.contains(text); }
    LogCapture log_;
};

TEST_F(NetUtilsTest, LaterReportsChangeOnlyTheEnableFlag) {
    interface_record *r = set_network_interface(1, 1, "10.1.1.2", "en0");
    // Same name, so the same record comes back; address and type keep their first values and only
    // enable changes.
    EXPECT_EQ(set_network_interface(2, 0, "10.1.1.3", "en0"), r);
    EXPECT_STREQ(addr2ip(reinterpret_cast<sockaddr *>(&r->addr)), "10.1.1.2");
    EXPECT_EQ(r->type, 1);
    EXPECT_EQ(r->enable, 0);
    // A null address is accepted, and the name is cut to 15 characters.
    interface_record *longer = set_network_interface(1, 1, nullptr, "abcdefghijklmnopqrst");
    EXPECT_STREQ(longer->ifa_name, "abcdefghijklmno");
}

TEST_F(NetUtilsTest, OutsideListCopiesEnabledOldestFirst) {
    set_network_interface(1, 1, "10.1.1.2", "en0");
    // Reported disabled, so it is left out of the outside list.
    set_network_interface(2, 0, "10.1.1.3", "pdp_ip0");
    set_network_interface(3, 1, "10.1.1.4", "en1");
    // Returns copies, oldest first, which the caller frees with free_addr_list.
    interface_record *list = get_outside_interfaces();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ifa_name, "en0");
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->ifa_name, "en1");
    EXPECT_EQ(list->next->next, nullptr);
    free_addr_list(list);
    // With the host binding, the unicast list is those copies.
    g_profile.bind_callback = host_bind;
    list = get_unicast_interfaces();
    int n = 0;
    for (interface_record *r = list; r; r = r->next) n++;
    EXPECT_EQ(n, 2);
    free_addr_list(list);
}

TEST_F(NetUtilsTest, BindIfNameCases) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // A null name gives -1002.
    EXPECT_EQ(bind_if_name(fd, nullptr), -1002);
    EXPECT_EQ(bind_if_name(fd, "nosuchif0"), 0);  // unknown: nothing bound
    // The system refusing: a descriptor that is no socket.
    int file = open("/dev/null", O_RDONLY);
    log_.clear();
    // The system refuses to bind a non-socket descriptor, which gives -1004 and a log line.
    EXPECT_EQ(bind_if_name(file, "lo"), -1004);
    EXPECT_TRUE(logged("Failed to bind to the network interface"));
    close(file);

    // The host's callback binds reported interfaces by their type.
    set_network_interface(7, 0, "10.1.1.2", "en0");
    g_profile.bind_callback = host_bind;
    EXPECT_EQ(bind_if_name(fd, "en0"), 0);
    // The callback got type 7, the type reported for en0.
    EXPECT_EQ(g_bound_types, (std::vector<int>{7}));
    // A callback saying no falls through to the system's binding.
    g_bind_answer = false;
    // With the callback refusing, the unknown name falls back to the system path, which returns 0
    // and logs it.
    EXPECT_EQ(bind_if_name(fd, "nosuchif0"), 0);
    EXPECT_TRUE(logged("used BindNetwork can not find nosuchif0"));
    close(fd);
}

TEST_F(NetUtilsTest, ListenFailureGives1003AndALine) {
    // Port 0 lets the system choose; get_local_addr then reads back the chosen port.
    int a = create_and_listen(htonl(INADDR_LOOPBACK), 0);
    ASSERT_GE(a, 0);
    uint32_t addr = 0;
    uint16_t port = 0;
    get_local_addr(a, &addr, &port);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    ASSERT_NE(port, 0);
    log_.clear();
    // The port is still taken by a, so the bind fails with -1003.
    EXPECT_EQ(create_and_listen(htonl(INADDR_LOOPBACK), port), -1003);
    EXPECT_TRUE(logged("error bind"));
    close(a);
    // On an invalid descriptor both outputs are set to 0.
    get_local_addr(-1, &addr, &port);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(port, 0);
}

TEST(NetUtilsAddr, UnicastAndUnknownClasses) {
    const struct {
        const char *ip;
        int unicast, known;
    } cases[] = {
        {"100.20.30.40", 1, 1},    {"224.0.0.0", 1, 1},   {"224.0.0.1", 0, 1},
        {"0.1.2.3", 0, 1},         {"172.20.0.1", 0, 1},  {"169.254.1.1", 0, 1},
        {"10.1.2.3", 0, 1},        {"192.168.1.1", 0, 1}, {"127.0.0.1", 0, 0},
        {"255.255.255.255", 0, 0}, {"172.32.0.1", 1, 1},
    };
    for (const auto &c : cases) {
        in_addr a{};
        inet_pton(AF_INET, c.ip, &a);
        EXPECT_EQ(is_unicast_ipv4(&a), c.unicast) << c.ip;
        EXPECT_EQ(is_unknow_ipv4(a.s_addr), c.known) << c.ip;
    }
    uint8_t v6[16] = {};
    // All zeros is ::, not ::1.
    EXPECT_EQ(is_ipv6_loopback(v6), 0);
    v6[15] = 1;
    EXPECT_EQ(is_ipv6_loopback(v6), 1);
}

// One buffer per thread: a thread's next call reuses it, another thread's
// call (the engine loop while a host thread logs) leaves it alone.
TEST(NetUtilsAddr, TextsShareOneBufferPerThread) {
    sockaddr_in a{}, b{};
    create_sockaddr_storage("1.2.3.4", 443, AF_INET, &a);
    EXPECT_EQ(create_sockaddr_storage("5.6.7.8", 80, AF_INET, &b), 1);
    const char *x = addr2str(reinterpret_cast<sockaddr *>(&a));
    const char *y = addr2str(reinterpret_cast<sockaddr *>(&b));
    // Same pointer: the second call overwrote the first text in the thread's single buffer.
    EXPECT_EQ(x, y);
    EXPECT_STREQ(x, "5.6.7.8:80");
    const char *ip = addr2ip(reinterpret_cast<sockaddr *>(&b));
    std::string other_str, other_ip;
    // The other thread writes its own buffer, so x and ip on this thread keep their text.
    std::thread([&] {
        other_str = addr2str(reinterpret_cast<sockaddr *>(&a));
        other_ip = addr2ip(reinterpret_cast<sockaddr *>(&a));
    }).join();
    EXPECT_EQ("1.2.3.4:443", other_str);
    EXPECT_EQ("1.2.3.4", other_ip);
    EXPECT_STREQ(x, "5.6.7.8:80");
    EXPECT_STREQ(ip, "5.6.7.8");
    EXPECT_EQ(add2port(reinterpret_cast<sockaddr *>(&a)), 443);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9);
    v6.sin6_addr.s6_addr[15] = 1;
    EXPECT_STREQ(addr2str(reinterpret_cast<sockaddr *>(&v6)), "[::1]:9");
    EXPECT_STREQ(addr2ip(reinterpret_cast<sockaddr *>(&v6)), "::1");
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_STREQ(addr2str(&other), "0.0.0.0");
    EXPECT_EQ(add2port(&other), 0);
    EXPECT_EQ(create_sockaddr_storage("not an address", 1, AF_INET, &a), 0);
}

TEST(NetUtilsAddr, HostPortSplit) {
    const struct {
        const char *text;
        const char *host;
        int port;
    } cases[] = {{"1.2.3.4:443", "1.2.3.4", 443}, {"node", "node", 0}, {"a:b:53", "a:b", 53}};
    for (const auto &c : cases) {
        zv_string host{};
        int port = -1;
        zv_strin_addr_slip(c.text, &host, &port);
        EXPECT_STREQ(host.data, c.host);
        EXPECT_EQ(host.len, strlen(c.host));
        EXPECT_EQ(port, c.port);
        zv_string_destroy(&host);
    }
    int port = -1;
    // With no host output, the port is not parsed and comes back as 0.
    zv_strin_addr_slip("1.2.3.4:443", nullptr, &port);
    EXPECT_EQ(port, 0);
}

TEST(NetUtilsSort, SortsAndStopsAfterAQuietPass) {
    uint16_t sorted[] = {1, 2, 3, 4};
    // Already sorted input returns 1; an empty array returns 0.
    EXPECT_EQ(zv_quick_sort(sorted, 4), 1);
    uint16_t v[] = {5, 1, 4, 2, 3, 2};
    zv_quick_sort(v, 6);
    EXPECT_EQ(std::vector<uint16_t>(v, v + 6), (std::vector<uint16_t>{1, 2, 2, 3, 4, 5}));
    EXPECT_EQ(zv_quick_sort(v, 0), 0);
}

TEST(NetUtilsResolve, LocalNamesAndLiterals) {
    // A dotted literal comes back in network byte order; a null name gives 0.
    EXPECT_EQ(resolve_domain("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(resolve_domain(nullptr), 0u);
}

}  // namespace
