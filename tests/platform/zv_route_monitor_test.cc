#include "platform/zv_route_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/netlink_msgs.h"

namespace {

TEST(RouteMonitorParse, AnnouncementsBecomeTheirKinds) {
    std::vector<unsigned char> buf;
    nl_addr(buf, RTM_NEWADDR, 7, "wl0");
    nl_addr(buf, RTM_DELADDR, 7, "wl0:1");  // an alias label names its interface
    nl_link(buf, RTM_NEWLINK, 8, IFF_UP | IFF_RUNNING, "ww0");
    nl_link(buf, RTM_NEWLINK, 8, 0, "ww0");
    nl_link(buf, RTM_DELLINK, 8, IFF_UP, "ww0");  // a removed link is down
    nl_route(buf, RTM_NEWROUTE, 1, RT_TABLE_MAIN);   // a route through a link
    nl_route(buf, RTM_NEWROUTE, 1, RT_TABLE_LOCAL);  // other tables are skipped
    nl_route(buf, RTM_DELROUTE, 1, RT_TABLE_MAIN);   // and other kinds
    zv_route_event ev[8];
    ASSERT_EQ(zv_route_monitor_parse(buf.data(), buf.size(), ev, 8), 6u);
    struct {
        int type;
        int ifindex;
        bool up;
        const char *name;
    } want[] = {
        {ZV_RTM_NEWADDR, 7, false, "wl0"}, {ZV_RTM_DELADDR, 7, false, "wl0"},
        {ZV_RTM_IFINFO, 8, true, "ww0"},   {ZV_RTM_IFINFO, 8, false, "ww0"},
        {ZV_RTM_IFINFO, 8, false, "ww0"},  {ZV_RTM_NEWROUTE, 1, false, "lo"},
    };
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(ev[i].type, want[i].type) << i;
        EXPECT_EQ(ev[i].ifindex, want[i].ifindex) << i;
        EXPECT_EQ((ev[i].flags & IFF_UP) != 0, want[i].up) << i;
        EXPECT_STREQ(ev[i].ifname, want[i].name) << i;
    }
}

TEST(RouteMonitorParse, TruncatedOrShortMessagesAreNotRead) {
    std::vector<unsigned char> buf;
    nl_addr(buf, RTM_NEWADDR, 7, "wl0");
    zv_route_event ev[2];
    // Cut inside the message: NLMSG_OK refuses it.
    EXPECT_EQ(zv_route_monitor_parse(buf.data(), buf.size() - 1, ev, 2), 0u);
    EXPECT_EQ(zv_route_monitor_parse(buf.data(), 10, ev, 2), 0u);
    // A header claiming less than its body.
    auto *nh = reinterpret_cast<nlmsghdr *>(buf.data());
    nh->nlmsg_len = NLMSG_LENGTH(2);
    EXPECT_EQ(zv_route_monitor_parse(buf.data(), buf.size(), ev, 2), 0u);
}

// A last message whose length is not a multiple of 4 must end the walk:
// stepping over its padding must not wrap the bytes left into a huge count
// and read past the buffer.
TEST(RouteMonitorParse, UnalignedLastMessageEndsTheWalk) {
    std::vector<unsigned char> buf;
    nl_addr(buf, RTM_NEWROUTE, 7, nullptr);  // a kind that is skipped
    auto *nh = reinterpret_cast<nlmsghdr *>(buf.data());
    nh->nlmsg_len = NLMSG_HDRLEN + 2;
    buf.resize(NLMSG_ALIGN(nh->nlmsg_len));
    // Memory past the caller's length holds what looks like an announcement.
    nl_link(buf, RTM_NEWLINK, 3, IFF_UP, "wl0");
    zv_route_event ev[2];
    EXPECT_EQ(zv_route_monitor_parse(buf.data(), NLMSG_HDRLEN + 2, ev, 2), 0u);
}

TEST(RouteMonitorParse, StopsAtTheCallersRoom) {
    std::vector<unsigned char> buf;
    for (int i = 0; i < 4; i++) nl_link(buf, RTM_NEWLINK, 3, IFF_UP, "wl0");
    zv_route_event ev[2];
    EXPECT_EQ(zv_route_monitor_parse(buf.data(), buf.size(), ev, 2), 2u);
}

TEST(RouteMonitorParse, NameFallsBackToTheIndex) {
    std::vector<unsigned char> buf;
    nl_link(buf, RTM_NEWLINK, 1, IFF_UP, nullptr);  // index 1 is loopback
    zv_route_event ev[1];
    ASSERT_EQ(zv_route_monitor_parse(buf.data(), buf.size(), ev, 1), 1u);
    EXPECT_STREQ(ev[0].ifname, "lo");
}

TEST(RouteMonitorOpen, GivesANonBlockingSocket) {
    int fd = zv_route_monitor_open();
    ASSERT_GE(fd, 0);
    char b[16];
    EXPECT_LT(recv(fd, b, sizeof(b), 0), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    close(fd);
}

}  // namespace
