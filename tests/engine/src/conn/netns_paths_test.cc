// Paths on real interfaces. Each test builds two network namespaces of its
// own: "client" with two veths standing for Wi-Fi (wl0, 10.77.1.2) and
// cellular (ww0, 10.77.2.2), and "node" holding their peers and the access
// node's address 10.77.9.1, reachable from the client over either veth.
// The test thread enters the client namespace, so the loop thread it starts
// and every socket it opens live there. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "conn/engine_hooks.h"
#include "conn/local_addr_table.h"
#include "conn/mpq_out_spec.h"
#include "conn/path_manager.h"
#include "conn/sport.h"
#include "conn/zv_conn.h"
#include "engine/src/conn/fake_engine.h"
#include "platform/zv_dns.h"
#include "platform/zv_if_kind.h"
#include "support/two_link_netns.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"

namespace {

// Receives one datagram with the sender's address and the index of the
// interface it arrived on (IP_PKTINFO must be on).
ssize_t recv_on_interface(int fd, void *buf, size_t len, int flags, sockaddr_storage *from,
                          socklen_t *fromlen, int *ifindex) {
    char ctl[64];
    iovec iov = {buf, len};
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof(*from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(ctl);
    ssize_t n = recvmsg(fd, &msg, flags);
    *fromlen = msg.msg_namelen;
    *ifindex = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            *ifindex = reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_ifindex;
    return n;
}


const uint16_t kNodePort = 9000;

std::string ip_of(const sockaddr_storage &ss) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, text, sizeof(text));
    return text;
}

// The access node: answers every datagram with "echo:" and its payload and
// remembers where each came from and on which interface it arrived.
struct fake_node {
    struct arrival {
        std::string from;
        int ifindex;
        std::string data;
    };
    int fd = -1;
    int stop = -1;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<arrival> arrivals;

    void run() {
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
            char buf[2048];
            sockaddr_storage from{};
            socklen_t fromlen = 0;
            int ifindex = 0;
            ssize_t n = recv_on_interface(fd, buf, sizeof(buf), MSG_DONTWAIT, &from, &fromlen,
                                          &ifindex);
            if (n < 0) continue;
            std::string data(buf, (size_t)n);
            std::string reply = "echo:" + data;
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   fromlen);
            std::lock_guard<std::mutex> lock(mu);
            arrivals.push_back({ip_of(from), ifindex, data});
            cv.notify_all();
        }
    }
    bool wait_count(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals.size() >= n; });
    }
};

class NetnsPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net_, "zvp",
                               {"10.77.1.2/24", "10.77.2.2/24", "10.77.1.1/24", "10.77.2.1/24",
                                "10.77.9.1/32", "10.77.9.1/32"});
        client_ns_ = net_.client;
        node_ns_ = net_.node;

        orig_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int client_ns = open(("/var/run/netns/" + client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
        int node_ns = open(("/var/run/netns/" + node_ns_).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(orig_ns_, 0);
        ASSERT_GE(client_ns, 0);
        ASSERT_GE(node_ns, 0);

        // The node's socket and interface indexes belong to the node namespace.
        ASSERT_EQ(setns(node_ns, CLONE_NEWNET), 0);
        entered_ = true;
        p0_index_ = (int)if_nametoindex("p0");
        p1_index_ = (int)if_nametoindex("p1");
        node_.fd = open_node_socket(kNodePort);
        dns_fd_ = open_node_socket(53);
        ASSERT_EQ(setns(client_ns, CLONE_NEWNET), 0);
        close(client_ns);
        close(node_ns);
        ASSERT_GE(node_.fd, 0);
        node_.stop = eventfd(0, EFD_CLOEXEC);
        node_.thread = std::thread([this] { node_.run(); });

        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
        zv_engine_hooks_install(fake_engine::hooks());
    }

    void TearDown() override {
        if (node_.thread.joinable()) {
            uint64_t one = 1;
            (void)!write(node_.stop, &one, sizeof(one));
            node_.thread.join();
        }
        if (node_.fd >= 0) close(node_.fd);
        if (node_.stop >= 0) close(node_.stop);
        if (dns_fd_ >= 0) close(dns_fd_);
        if (entered_) {
            EXPECT_EQ(setns(orig_ns_, CLONE_NEWNET), 0);
        }
        if (orig_ns_ >= 0) close(orig_ns_);
        zv_if_kind_unset(nullptr);
        zv_engine_hooks_install(nullptr);
    }

    static int open_node_socket(uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        sockaddr_storage a = make_v4("10.77.9.1", port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Runs fn on the engine loop and waits for it.
    void on_loop(std::function<void()> fn) {
        sync_message_notify(
            fake_.loop,
            [](void *arg) -> void * {
                (*static_cast<std::function<void()> *>(arg))();
                return nullptr;
            },
            &fn);
    }

    // One datagram "path<id>" to the node on each given path (on the loop).
    void send_on(const std::vector<zv_path *> &paths) {
        on_loop([&] {
            for (zv_path *p : paths) {
                std::string body = "path" + std::to_string(p->path_id);
                iovec iov = {body.data(), body.size()};
                mpq_out_spec spec{};
                spec.path_id = p->path_id;
                spec.iov = &iov;
                spec.iovlen = 1;
                spec.dest_sa = reinterpret_cast<const sockaddr *>(&p->remote_addr);
                spec.peer_ctx = p->socket->service_port;
                EXPECT_EQ(send_packets_one_by_one(&spec, 1), 1);
            }
        });
    }

    zv_path *path_on(path_manager *pm, const char *ifname) {
        for (int id = 0; id < PATH_ID_LIMIT; id++) {
            zv_path *p = paths_find(pm, (uint8_t)id);
            if (p && strcmp(p->if_name, ifname) == 0) return p;
        }
        return nullptr;
    }

    std::vector<std::string> table_names(local_addr_table *t) {
        std::vector<std::string> names;
        on_loop([&] {
            for (const local_addr_slot &s : t->slots)
                if (s.in_use) names.push_back(std::string(s.if_name) + "=" + ip_of(s.addr));
        });
        std::sort(names.begin(), names.end());
        return names;
    }

    size_t count_events(int event) {
        std::lock_guard<std::mutex> lock(fake_.mu);
        return (size_t)std::count(fake_.events.begin(), fake_.events.end(), event);
    }
    bool wait_event(int event, size_t more_than) {
        return fake_.wait_for([&] {
            return (size_t)std::count(fake_.events.begin(), fake_.events.end(), event) > more_than;
        });
    }

    TwoLinkNetns net_;
    std::string client_ns_, node_ns_;
    fake_node node_;
    bool entered_ = false;
    int orig_ns_ = -1, dns_fd_ = -1;
    int p0_index_ = 0, p1_index_ = 0;
    fake_engine fake_;
};

TEST_F(NetnsPathsTest, PathsUseTheirOwnInterfacesAndFollowInterfaceChanges) {
    fake_.loop = init_message_loop();
    ASSERT_NE(fake_.loop, nullptr);
    auto *table = new local_addr_table;
    path_manager pm;
    init_conn_manager(fake_.owner(), fake_.ctx(), table);
    init_path_mananger(fake_.owner(), fake_.ctx(), &pm);
    fake_.pm = &pm;
    sockaddr_storage remote = make_v4("10.77.9.1", kNodePort);
    ASSERT_EQ(add_remote_addr(&pm, &remote), 0);
    const std::string c = "ip -n " + client_ns_ + " ";

    // The table starts with the two veths (loopback takes no part).
    EXPECT_EQ(table_names(table), (std::vector<std::string>{"wl0=10.77.1.2", "ww0=10.77.2.2"}));

    // Path 0 unbound, then one path per local address once connected.
    on_loop([&] {
        int32_t cursor = -1;
        create_path_default(&pm, table, &cursor);
        create_paths(&pm, table);
    });
    zv_path *p0 = paths_find(&pm, 0), *wl = path_on(&pm, "wl0"), *ww = path_on(&pm, "ww0");
    ASSERT_TRUE(p0 && wl && ww);
    EXPECT_EQ(p0->state, PATH_STATE_RUNNING);
    EXPECT_EQ(wl->state, PATH_STATE_DISABLED);
    EXPECT_EQ(ww->state, PATH_STATE_DISABLED);
    EXPECT_EQ(std::min(wl->path_id, ww->path_id), 1);
    EXPECT_EQ(std::max(wl->path_id, ww->path_id), 3);

    // Each bound path leaves through its own interface with its own address.
    send_on({wl, ww, p0});
    ASSERT_TRUE(node_.wait_count(3));
    {
        std::lock_guard<std::mutex> lock(node_.mu);
        for (const fake_node::arrival &a : node_.arrivals) {
            if (a.data == "path" + std::to_string(wl->path_id)) {
                EXPECT_EQ(a.from, "10.77.1.2");
                EXPECT_EQ(a.ifindex, p0_index_);
            } else if (a.data == "path" + std::to_string(ww->path_id)) {
                EXPECT_EQ(a.from, "10.77.2.2");
                EXPECT_EQ(a.ifindex, p1_index_);
            }
        }
    }
    // And every reply comes back to the path that sent its request.
    ASSERT_TRUE(fake_.wait_for([&] { return fake_.packets.size() >= 3; }));
    {
        std::lock_guard<std::mutex> lock(fake_.mu);
        for (const fake_engine::packet &pk : fake_.packets) {
            EXPECT_EQ(pk.data, "echo:path" + std::to_string(pk.path_id));
            EXPECT_EQ(ip_of(pk.peer), "10.77.9.1");
            if (pk.path_id == wl->path_id) {
                EXPECT_EQ(ip_of(pk.local), "10.77.1.2");
            }
            if (pk.path_id == ww->path_id) {
                EXPECT_EQ(ip_of(pk.local), "10.77.2.2");
            }
        }
    }

    // Wi-Fi goes down: the monitor reports it and its path is closed.
    size_t downs = count_events(SESSION_EVENT_IF_DOWN);
    ASSERT_TRUE(sh(c + "link set wl0 down"));
    ASSERT_TRUE(wait_event(SESSION_EVENT_IF_DOWN, downs));
    EXPECT_EQ(table_names(table), (std::vector<std::string>{"ww0=10.77.2.2"}));
    uint8_t wl_id = wl->path_id;
    on_loop([&] { remove_paths(&pm, table); });
    EXPECT_EQ(fake_.closed, (std::vector<int>{wl_id}));
    EXPECT_EQ(wl->state, PATH_STATE_CLOSED);
    EXPECT_EQ(wl->socket, nullptr);
    EXPECT_NE(ww->socket, nullptr);

    // Cellular loses its address: reported too.
    downs = count_events(SESSION_EVENT_IF_DOWN);
    ASSERT_TRUE(sh(c + "addr del 10.77.2.2/24 dev ww0"));
    ASSERT_TRUE(wait_event(SESSION_EVENT_IF_DOWN, downs));
    EXPECT_TRUE(table_names(table).empty());

    // Wi-Fi comes back: reported, and its path is rebuilt under its old id.
    size_t ups = count_events(SESSION_EVENT_IF_UP);
    ASSERT_TRUE(sh(c + "link set wl0 up"));
    ASSERT_TRUE(wait_event(SESSION_EVENT_IF_UP, ups));
    EXPECT_EQ(table_names(table), (std::vector<std::string>{"wl0=10.77.1.2"}));
    ASSERT_TRUE(sh(c + "route replace 10.77.9.1/32 via 10.77.1.1 dev wl0"));
    on_loop([&] { create_paths(&pm, table); });
    EXPECT_EQ(path_on(&pm, "wl0"), wl);
    EXPECT_EQ(wl->path_id, wl_id);
    ASSERT_NE(wl->socket, nullptr);
    EXPECT_EQ(pm.next_path_id, 5);
    size_t before = fake_.packets.size();
    send_on({wl});
    ASSERT_TRUE(fake_.wait_for([&] { return fake_.packets.size() > before; }));
    EXPECT_EQ(fake_.packets.back().path_id, wl_id);

    // An address added to cellular is reported as an interface coming up.
    ups = count_events(SESSION_EVENT_IF_UP);
    ASSERT_TRUE(sh(c + "addr add 10.77.2.2/24 dev ww0"));
    ASSERT_TRUE(wait_event(SESSION_EVENT_IF_UP, ups));
    EXPECT_EQ(table_names(table), (std::vector<std::string>{"wl0=10.77.1.2", "ww0=10.77.2.2"}));

    on_loop([&] { clear_paths(&pm, nullptr); });
    destroy_conn_manager(table);
    destroy_path_manager(&pm);
    destroy_message_loop(fake_.loop);
    delete table;
}

TEST_F(NetnsPathsTest, FullSendBufferGivesShortCountWithEagain) {
    event_base *base = event_base_new();
    // Packets to a neighbour that never answers ARP stay queued and charged
    // to the socket, so its send buffer really fills.
    sockaddr_storage silent = make_v4("10.77.1.99", kNodePort);
    sockaddr_storage local = make_v4("10.77.1.2", 0);
    sport *port = sport_new(1, fake_.ctx(), &silent);
    ASSERT_EQ(sport_init_client(port, fake_engine::hook_packet_in, fake_engine::hook_service,
                                fake_engine::hook_cant_send, fake_engine::hook_cant_send,
                                zv_interface_bind, "wl0", 1, &local, base),
              0);
    int small = 4096;
    ASSERT_EQ(setsockopt(port->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    std::string body(1200, 'z');
    iovec iov = {body.data(), body.size()};
    // More than one segmented send takes: the buffer admits one whole.
    std::vector<mpq_out_spec> specs(200);
    for (mpq_out_spec &s : specs) {
        s.path_id = 1;
        s.iov = &iov;
        s.iovlen = 1;
        s.dest_sa = reinterpret_cast<const sockaddr *>(&silent);
        s.peer_ctx = port;
    }
    errno = 0;
    int sent = send_packets_one_by_one(specs.data(), (unsigned)specs.size());
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 200);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(fake_.cant_send_errno.size(), 1u);
    EXPECT_EQ(fake_.cant_send_errno[0], EAGAIN);
    sport_destroy(port);
    event_base_free(base);
}

TEST_F(NetnsPathsTest, DnsQueryLeavesThroughTheBoundInterface) {
    ASSERT_GE(dns_fd_, 0);
    // The cellular veth is only the second route to the node; binding to it
    // must still send the query there.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind_if_name(fd, "ww0"), 0);
    unsigned char query[ZV_DNS_PACKET_MAX];
    int qlen = zv_dns_build_query_a("node.example", query, sizeof(query));
    ASSERT_GT(qlen, 12);
    sockaddr_storage server = make_v4("10.77.9.1", 53);
    ASSERT_EQ(sendto(fd, query, (size_t)qlen, 0, reinterpret_cast<sockaddr *>(&server),
                     sizeof(sockaddr_in)),
              qlen);

    unsigned char got[ZV_DNS_PACKET_MAX];
    sockaddr_storage from{};
    socklen_t fromlen = 0;
    int ifindex = 0;
    ssize_t n = recv_on_interface(dns_fd_, got, sizeof(got), 0, &from, &fromlen, &ifindex);
    ASSERT_EQ(n, qlen);
    EXPECT_EQ(ifindex, p1_index_);
    char src[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, src, sizeof(src));
    EXPECT_STREQ(src, "10.77.2.2");

    // Answer: the question echoed, one A record 10.77.9.7.
    std::vector<unsigned char> answer(got, got + n);
    answer[2] |= 0x80;
    answer[7] = 1;
    const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 77, 9, 7};
    answer.insert(answer.end(), rr, rr + sizeof(rr));
    sendto(dns_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from),
           fromlen);
    uint16_t id = (uint16_t)zv_dns_message_id(query, qlen);
    unsigned char buf[ZV_DNS_PACKET_MAX];
    int alen = zv_dns_recv_answer(fd, reinterpret_cast<sockaddr_in *>(&server), id, buf,
                                  sizeof(buf), 5000);
    ASSERT_GT(alen, 0);
    in_addr a{};
    ASSERT_EQ(zv_dns_answer_a(buf, alen, id, &a), 1);
    EXPECT_STREQ(inet_ntoa(a), "10.77.9.7");
    close(fd);
}

}  // namespace
