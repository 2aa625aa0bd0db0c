#include "conn/local_addr_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/src/conn/fake_engine.h"
#include "mpq/support/mpq_logger.h"
#include "platform/netlink_msgs.h"
#include "platform/zv_if_kind.h"
#include "support/log_capture.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"

namespace {

// A table without a loop (no route monitor registered); route announcements
// are fed through a socket pair standing for the monitor's socket.
class LocalAddrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zv_engine_hooks_install(fake_engine::hooks());
        t_ = new local_addr_table{};
        t_->hooks = fake_engine::hooks();
        t_->owner = fake_.owner();
        t_->engine = fake_.ctx();
        t_->default_slot.in_use = 1;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair_), 0);
        msg_.data = t_;
        msg_.type = MESSAGE_SOCK;
        msg_.sock.fd = pair_[0];
        mpq_set_module_log_level(MPQLM_PATH_M, MPQ_LOG_INFO);
    }
    void TearDown() override {
        if (pair_[0] >= 0) close(pair_[0]);
        close(pair_[1]);
        delete t_;
        zv_engine_hooks_install(nullptr);
        zv_if_kind_unset(nullptr);
    }

    int add(const char *name, const char *ip) {
        sockaddr_storage a = make_v4(ip, 0);
        return add_local_addr(t_, name, &a);
    }
    std::vector<std::string> slots() {
        std::vector<std::string> out;
        for (int i = 0; i < LOCAL_ADDR_SLOTS; i++)
            if (t_->slots[i].in_use)
                out.push_back(std::to_string(i) + ":" + t_->slots[i].if_name + "=" +
                              addr2ip(reinterpret_cast<sockaddr *>(&t_->slots[i].addr)));
        return out;
    }
    int feed(const std::vector<unsigned char> &bytes) {
        send(pair_[1], bytes.data(), bytes.size(), 0);
        return ip_monitor_callback(&msg_);
    }

    fake_engine fake_;
    local_addr_table *t_ = nullptr;
    int pair_[2] = {-1, -1};
    message_body_t msg_{};
    LogCapture log_;
};

TEST_F(LocalAddrTest, SameAddressTwiceKeepsOneSlotAndFreedSlotIsReused) {
    EXPECT_EQ(add("en0", "10.0.0.2"), 0);
    EXPECT_EQ(add("en0", "10.0.0.2"), 0);
    EXPECT_EQ(slots(), (std::vector<std::string>{"0:en0=10.0.0.2"}));
    EXPECT_EQ(add("en1", "10.0.0.3"), 0);
    EXPECT_EQ(remove_local_addr(t_, "en0"), 1);
    EXPECT_EQ(add("pdp_ip0", "10.0.0.2"), 0);
    EXPECT_EQ(slots(), (std::vector<std::string>{"0:pdp_ip0=10.0.0.2", "1:en1=10.0.0.3"}));
    EXPECT_EQ(t_->cursor, 2);
}

TEST_F(LocalAddrTest, AddressInUseUnderAnotherNameKeepsTheFirstName) {
    add("en0", "10.0.0.2");
    EXPECT_EQ(add("pdp_ip0", "10.0.0.2"), 0);
    EXPECT_EQ(slots(), (std::vector<std::string>{"0:en0=10.0.0.2"}));
}

TEST_F(LocalAddrTest, RemovingAnInterfaceFreesAllItsAddresses) {
    add("en0", "10.0.0.2");
    add("en0", "10.0.0.3");
    add("en1", "10.0.0.4");
    EXPECT_EQ(remove_local_addr(t_, "en0"), 2);
    EXPECT_EQ(remove_local_addr(t_, "en9"), 0);
    EXPECT_EQ(slots(), (std::vector<std::string>{"2:en1=10.0.0.4"}));
}

TEST_F(LocalAddrTest, OnlyIpv4IsKept) {
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    EXPECT_EQ(add_local_addr(t_, "en0", &v6), 0);
    EXPECT_TRUE(slots().empty());
}

TEST_F(LocalAddrTest, FullTableNeverOverwritesASlotInUse) {
    int rc = 0;
    for (int i = 0; i < LOCAL_ADDR_SLOTS; i++)
        rc = add("en0",
                 ("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)).c_str());
    EXPECT_EQ(rc, -1);  // the last one is stored, the table is then full
    EXPECT_EQ(slots().size(), 255u);
    EXPECT_EQ(add("en1", "10.9.9.9"), -1);
    EXPECT_EQ(slots().size(), 255u);
    EXPECT_EQ(std::string(t_->slots[0].if_name), "en0");
    // Freeing one makes room again, at the lowest free slot.
    t_->slots[7].in_use = 0;
    EXPECT_EQ(add("en1", "10.9.9.9"), -1);  // stored; full again afterwards
    EXPECT_STREQ(t_->slots[7].if_name, "en1");
}

TEST_F(LocalAddrTest, RouteAnnouncementsPostTheRightEvents) {
    add("en0", "10.0.0.2");
    add("en0", "10.0.0.3");
    std::vector<unsigned char> b;
    // A deleted address of an unknown interface changes nothing: no event.
    nl_addr(b, RTM_DELADDR, 99, "en9");
    EXPECT_EQ(feed(b), 0);
    EXPECT_TRUE(fake_.events.empty());
    // Single-character names are ignored.
    b.clear();
    nl_link(b, RTM_NEWLINK, 99, 0, "e");
    feed(b);
    EXPECT_TRUE(fake_.events.empty());
    // en0 going down frees both addresses and posts one event 5.
    b.clear();
    nl_link(b, RTM_NEWLINK, 99, 0, "en0");
    nl_link(b, RTM_NEWLINK, 99, 0, "en0");
    feed(b);
    EXPECT_EQ(fake_.events, (std::vector<int>{SESSION_EVENT_IF_DOWN}));
    EXPECT_TRUE(slots().empty());
    // Down again: nothing left, no event.
    feed(b);
    EXPECT_EQ(fake_.events.size(), 1u);
    // Up (new address or link up) posts event 4 whatever was added.
    b.clear();
    nl_addr(b, RTM_NEWADDR, 99, "en0");
    feed(b);
    EXPECT_EQ(fake_.events.back(), SESSION_EVENT_IF_UP);
}

// The session tears the table down from inside the first event of a read
// holding two announcements: the second is not acted on, and the table is
// emptied once the read step is done.
TEST_F(LocalAddrTest, TableDestroyedFromInsideAnEventStopsAndIsClearedAfterTheStep) {
    add("en0", "10.0.0.2");
    int slots_at_post = -1;
    fake_.on_post = [&](int) {
        destroy_conn_manager(t_);
        slots_at_post = (int)slots().size();
    };
    std::vector<unsigned char> b;
    nl_link(b, RTM_NEWLINK, 99, 0, "en0");  // down: event 5
    nl_addr(b, RTM_NEWADDR, 98, "en1");     // up: not acted on
    EXPECT_EQ(feed(b), 0);
    EXPECT_EQ(fake_.events, (std::vector<int>{SESSION_EVENT_IF_DOWN}));
    EXPECT_EQ(slots_at_post, 0) << "en0's slot was freed by the event itself";
    EXPECT_TRUE(slots().empty());
    EXPECT_EQ(t_->in_call, 0);
    // A host report the same way.
    add("en2", "10.0.0.4");
    fake_.on_post = [&](int) { destroy_conn_manager(t_); };
    interface_record up{};
    strcpy(up.ifa_name, "en3");
    up.addr = make_v4("10.0.0.5", 0);
    up.enable = 1;
    network_interface_change change{t_, &up};
    process_network_interface(&change);
    EXPECT_TRUE(slots().empty());
    fake_.on_post = nullptr;
}

// The same on the engine loop, with the route monitor registered: its
// message is removed from inside its own read step.
TEST_F(LocalAddrTest, MonitorRemovedFromInsideItsOwnReadStep) {
    message_loop *loop = init_message_loop();
    ASSERT_NE(loop, nullptr);
    fake_.loop = loop;
    struct reg {
        local_addr_table *t;
        int fd;
    } r{t_, pair_[0]};
    sync_message_notify(
        loop,
        [](void *d) -> void * {
            auto *r = static_cast<reg *>(d);
            r->t->monitor = sock_message_notify(r->t->hooks->engine_loop(r->t->engine), r->fd,
                                                ip_monitor_callback, nullptr, r->t, nullptr);
            return nullptr;
        },
        &r);
    pair_[0] = -1;  // the loop closes it with the message
    ASSERT_NE(t_->monitor, nullptr);
    add("en0", "10.0.0.2");
    fake_.on_post = [&](int) { destroy_conn_manager(t_); };
    std::vector<unsigned char> b;
    nl_link(b, RTM_NEWLINK, 99, 0, "en0");
    nl_addr(b, RTM_NEWADDR, 98, "en1");
    send(pair_[1], b.data(), b.size(), 0);
    ASSERT_TRUE(fake_.wait_for([&] { return !fake_.events.empty(); }));
    sync_message_notify(
        loop, [](void *) -> void * { return nullptr; }, nullptr);
    EXPECT_EQ(fake_.events, (std::vector<int>{SESSION_EVENT_IF_DOWN}));
    EXPECT_EQ(t_->monitor, nullptr);
    EXPECT_TRUE(slots().empty());
    fake_.on_post = nullptr;
    fake_.loop = nullptr;
    EXPECT_EQ(destroy_message_loop(loop), 0);
}

TEST_F(LocalAddrTest, LoopbackAddressesAreNeverAdded) {
    // lo stands for Wi-Fi here; its 127.0.0.1 and ::1 are still refused.
    zv_if_kind_set("lo", ZV_IF_WIFI);
    std::vector<unsigned char> b;
    nl_link(b, RTM_NEWLINK, 1, IFF_UP, "lo");
    feed(b);
    EXPECT_TRUE(slots().empty());
    EXPECT_EQ(fake_.events, (std::vector<int>{SESSION_EVENT_IF_UP}));
}

TEST_F(LocalAddrTest, FailedMonitorReadDropsTheSocketAndLogs) {
    t_->monitor = &msg_;
    send(pair_[1], "", 0, 0);  // a read of 0 bytes: end of stream
    EXPECT_EQ(ip_monitor_callback(&msg_), -1);
    // No loop to register a new socket with: monitoring stops.
    EXPECT_EQ(t_->monitor, nullptr);
    EXPECT_TRUE(log_.contains("monitor failed"));
}

TEST_F(LocalAddrTest, HostReportsAddOrRemoveAndAlwaysPost) {
    interface_record up{}, down{};
    strcpy(up.ifa_name, "en0");
    up.enable = 1;
    up.addr = make_v4("0.0.0.0", 0);  // an address text that did not parse
    network_interface_change c1 = {t_, &up};
    process_network_interface(&c1);
    EXPECT_EQ(slots(), (std::vector<std::string>{"0:en0=0.0.0.0"}));
    strcpy(down.ifa_name, "pdp_ip0");
    network_interface_change c2 = {t_, &down};
    process_network_interface(&c2);
    EXPECT_EQ(fake_.events, (std::vector<int>{SESSION_EVENT_IF_UP, SESSION_EVENT_IF_DOWN}));
}

bool host_binds(int, int) { return true; }

TEST_F(LocalAddrTest, InitTakesTheHostsEnabledInterfacesWhenItBinds) {
    set_network_interface(1, 1, "10.2.0.2", "en0");
    set_network_interface(2, 0, "10.3.0.2", "pdp_ip0");
    g_profile.bind_callback = host_binds;
    local_addr_table *t = new local_addr_table;
    init_conn_manager(fake_.owner(), fake_.ctx(), t);  // no loop: no monitor
    g_profile.bind_callback = nullptr;
    release_network_interface();
    int used = 0;
    for (const local_addr_slot &s : t->slots) used += s.in_use;
    EXPECT_EQ(used, 1);
    EXPECT_STREQ(t->slots[0].if_name, "en0");
    EXPECT_EQ(t->monitor, nullptr);
    EXPECT_EQ(t->default_slot.in_use, 1);
    destroy_conn_manager(t);
    delete t;
}

}  // namespace
