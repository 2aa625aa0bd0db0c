/*
 * Tests the path manager against a fake engine whose hooks are installed before the manager is
 * initialised, so every close, controller start and packet the manager passes on is recorded in
 * fake_ (init_ctl, closed, packets). Paths are made from a single slot with create_path, or from a
 * local address table with create_path_default and create_paths; remove_paths and clear_paths take
 * them down. The checks cover id handout and reuse, path states, groups keyed by the local address
 * text, and requests made from inside the manager's own calls. Two fixture-free tests cover
 * address comparison and address-to-text formatting.
 */
#include "conn/path_manager.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "conn/local_addr_table.h"
#include "conn/zv_conn.h"
#include "engine/src/conn/fake_engine.h"
#include "utils/message_loop.h"

namespace {

// Paths on loopback addresses under interface names the system does not
// know (so only the address binding takes), with the fake connection.
class PathManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = event_base_new();
        loop_.base = base_;
        fake_.loop = &loop_;
        fake_.pm = &pm_;
        zv_engine_hooks_install(fake_engine::hooks());
        init_path_mananger(fake_.owner(), fake_.ctx(), &pm_);
        table_ = new local_addr_table{};
        table_->default_slot.in_use = 1;
        remote_ = make_v4("127.0.0.1", 9);
        ASSERT_EQ(add_remote_addr(&pm_, &remote_), 0);
    }
    // The manager is destroyed first, while base_ and the hooks still exist, so any close it
    // passes on during teardown still reaches the fake; hooks are removed last.
    void TearDown() override {
        destroy_path_manager(&pm_);
        delete table_;
        event_base_free(base_);
        zv_engine_hooks_install(nullptr);
    }

    // The returned slot is zeroed first, so the copied name always stays terminated. Tests that
    // want the unbound default slot pass empty strings and then zero addr themselves.
    local_addr_slot slot(const char *name, const char *ip) {
        local_addr_slot s{};
        s.in_use = 1;
        strncpy(s.if_name, name, sizeof(s.if_name) - 1);
        s.addr = make_v4(ip, 0);
        return s;
    }
    // The assertion stops the test at once if the table refuses the address.
    void table_add(const char *name, const char *ip) {
        sockaddr_storage a = make_v4(ip, 0);
        ASSERT_EQ(add_local_addr(table_, name, &a), 0);
    }

    message_loop loop_{};
    event_base *base_ = nullptr;
    // Records what the manager asked of the connection and lets tests inject behaviour through
    // has_conn and the on_* callbacks.
    fake_engine fake_;
    path_manager pm_;
    local_addr_table *table_ = nullptr;
    sockaddr_storage remote_;
};

// Four slots in a row: the unbound one becomes path 0, and each bound one takes the next odd id,
// 1, 3 and 5, leaving next_path_id at 7. Every path gets the default priority, the initial min_rtt
// and a socket whose port carries the same id.
TEST_F(PathManagerTest, FirstPathIsZeroRunningThenOddIdsDisabled) {
    local_addr_slot s[] = {slot("", ""), slot("en0", "127.0.0.2"), slot("en1", "127.0.0.3"),
                           slot("pdp_ip0", "127.0.0.4")};
    // A zeroed address is what makes this the unbound default slot, and so path 0.
    s[0].addr = {};
    const struct {
        uint8_t id;
        int state;
    } want[] = {{0, PATH_STATE_RUNNING},
                {1, PATH_STATE_DISABLED},
                {3, PATH_STATE_DISABLED},
                {5, PATH_STATE_DISABLED}};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(create_path(&pm_, &s[i], &remote_), 0) << i;
        zv_path *p = paths_find(&pm_, want[i].id);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->state, want[i].state);
        EXPECT_EQ(p->priority, PATH_PRIORITY);
        EXPECT_EQ(p->rtt.min_rtt, 60000000u);
        EXPECT_NE(p->awaiting_map, nullptr);
        ASSERT_NE(p->socket, nullptr);
        EXPECT_EQ(p->socket->service_port->path_id, want[i].id);
    }
    // Only the non-zero paths started a controller through the fake here.
    EXPECT_EQ(fake_.init_ctl, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(pm_.next_path_id, 7);
}

// Asking again for an existing local/remote pair returns 0 and changes nothing. Once the path is
// closed, the same pair rebuilds it in place under its old id.
TEST_F(PathManagerTest, ExistingPairKeepsItsPathAndClosedOneIsRebuiltUnderItsId) {
    local_addr_slot def = slot("", ""), en0 = slot("en0", "127.0.0.2");
    def.addr = {};
    ASSERT_EQ(create_path(&pm_, &def, &remote_), 0);
    ASSERT_EQ(create_path(&pm_, &en0, &remote_), 0);
    zv_path *p = paths_find(&pm_, 1);
    zv_conn *sock = p->socket;
    ASSERT_EQ(create_path(&pm_, &en0, &remote_), 0);
    EXPECT_EQ(p->socket, sock);  // nothing changed
    EXPECT_EQ(pm_.next_path_id, 3);

    // Closing through the connection's hook drops the socket record; the state is set to closed by
    // hand just after.
    fake_engine::hook_close_path(fake_.conn(), 1, 0, 1);
    ASSERT_EQ(p->socket, nullptr);
    p->state = PATH_STATE_CLOSED;
    ASSERT_EQ(create_path(&pm_, &en0, &remote_), 0);
    EXPECT_EQ(paths_find(&pm_, 1), p);
    EXPECT_NE(p->socket, nullptr);
    EXPECT_EQ(p->state, PATH_STATE_DISABLED);
    EXPECT_EQ(pm_.next_path_id, 3);  // the closed id came back, no new one
    // Still paths 0 and 1: the rebuild made no second entry.
    EXPECT_EQ(mpq_hash_count(pm_.paths), 2u);
    // Its group lists the id once.
    path_group *g = path_group_find(&pm_, p->local_text.data);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(list_size(&g->ids), 1);
}

// A long connection whose link takes a new address again and again: once
// the ids are handed out, a closed path of an older address gives its id to
// the new one, so ids never run out and none reaches the connection's limit.
TEST_F(PathManagerTest, PathIdsOfClosedPathsServeNewAddressesOnceAllWereHandedOut) {
    local_addr_slot def = slot("", "");
    def.addr = {};
    ASSERT_EQ(create_path(&pm_, &def, &remote_), 0);
    std::vector<int> ids;
    std::string first_text;
    for (int i = 0; i < 40; i++) {
        const std::string ip = "127.0.1." + std::to_string(i + 1);
        local_addr_slot s = slot("en0", ip.c_str());
        ASSERT_EQ(create_path(&pm_, &s, &remote_), 0) << ip;
        zv_path *p = nullptr;
        // After reuse an address's id is not known in advance, so the path is found by scanning
        // the odd ids for a live socket whose local text starts with "ip:".
        for (int id = 1; id < PATH_ID_LIMIT && !p; id += 2) {
            zv_path *q = paths_find(&pm_, (uint8_t)id);
            if (q && q->socket && q->local_text.data &&
                std::string(q->local_text.data).rfind(ip + ":", 0) == 0)
                p = q;
        }
        ASSERT_NE(p, nullptr) << ip;
        ids.push_back(p->path_id);
        // Saved so the first address's group can still be looked up after id 1 has moved to
        // another address.
        if (i == 0) first_text = p->local_text.data;
        EXPECT_EQ(p->state, PATH_STATE_DISABLED);
        fake_engine::hook_close_path(fake_.conn(), p->path_id, 0, 1);  // the address goes
        p->state = PATH_STATE_CLOSED;
    }
    for (int id : ids) EXPECT_LT(id, PATH_ID_LIMIT);
    // The 16th address (i = 15) took 31, the last fresh odd id; the 17th took 1, the first one
    // closed.
    EXPECT_EQ(ids[15], 31);
    EXPECT_EQ(ids[16], 1) << "the oldest closed id comes back";
    // Path 0 plus at most 16 odd ids.
    EXPECT_LE(mpq_hash_count(pm_.paths), 17u);
    // The group of the address path 1 had first no longer lists it.
    path_group *first = path_group_find(&pm_, first_text.c_str());
    ASSERT_NE(first, nullptr);
    // Reusing id 1 removed it from the old address's group.
    EXPECT_EQ(list_size(&first->ids), 0);
}

// Once every id is handed out, a new address takes the id of the path that
// closed longest ago, whatever the ids and however often one came back.
TEST_F(PathManagerTest, ANewAddressTakesTheIdOfThePathClosedLongestAgo) {
    struct Step {
        char op;  // 'c' close the path with this id, 'n' a new address, 'r' the
                  // address path id last had comes back
        int id;   // the id closed, or the id the address must get
    };
    const struct {
        const char *why;
        std::vector<Step> steps;
    } cases[] = {
        {"the order of closing, not of ids",
         {{'c', 5}, {'c', 1}, {'c', 9}, {'n', 5}, {'n', 1}, {'n', 9}}},
        {"an id just closed again waits behind one closed before it",
         {{'c', 1}, {'c', 5}, {'n', 1}, {'c', 1}, {'n', 5}, {'c', 5}, {'n', 1}}},
        {"a path rebuilt under its id and closed again counts from its last close",
         {{'c', 3}, {'c', 7}, {'r', 3}, {'c', 3}, {'n', 7}, {'n', 3}}},
    };
    // Each case tears the fixture down and builds it again, so ids and the order of closing start
    // fresh.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        local_addr_slot def = slot("", "");
        def.addr = {};
        ASSERT_EQ(create_path(&pm_, &def, &remote_), 0);
        std::map<int, std::string> ip_of;  // id -> its address now
        // Every odd id below the limit is handed out first, so any later new address has to reuse
        // a closed id.
        for (int id = 1; id < PATH_ID_LIMIT; id += 2) {
            ip_of[id] = "127.0.2." + std::to_string(id);
            local_addr_slot s = slot("en0", ip_of[id].c_str());
            ASSERT_EQ(create_path(&pm_, &s, &remote_), 0);
            ASSERT_NE(paths_find(&pm_, (uint8_t)id), nullptr);
        }
        // The counter stands one odd step past the last id, for example 33 after 31.
        ASSERT_EQ(pm_.next_path_id, PATH_ID_LIMIT + 1);
        int fresh = 0;
        // Trace of the second case: close 1, close 5, so a new address takes 1; closing 1 again
        // puts it behind 5, so the next takes 5; closing 5 puts it behind 1 again, so the last
        // takes 1.
        for (const Step &st : c.steps) {
            if (st.op == 'c') {
                fake_engine::hook_close_path(fake_.conn(), (uint8_t)st.id, 0, 1);
                continue;
            }
            // 'r' reuses the address the id last had, which rebuilds that path in place; 'n' uses
            // a fresh 127.0.3.x address.
            const std::string ip =
                st.op == 'r' ? ip_of[st.id] : "127.0.3." + std::to_string(++fresh);
            local_addr_slot s = slot("en0", ip.c_str());
            ASSERT_EQ(create_path(&pm_, &s, &remote_), 0) << ip;
            zv_path *p = paths_find(&pm_, (uint8_t)st.id);
            ASSERT_NE(p, nullptr);
            ASSERT_NE(p->socket, nullptr) << "path " << st.id << " took " << ip;
            EXPECT_EQ(0u, std::string(p->local_text.data).rfind(ip + ":", 0))
                << "path " << st.id << " is on " << p->local_text.data << ", not " << ip;
            // Remembered so a later 'r' step can bring this address back.
            ip_of[st.id] = ip;
        }
    }
}

// Cursor 0 puts path 0 on en0. create_paths must still make en0's path to the remote under id 1,
// not count path 0 as that pair's path.
TEST_F(PathManagerTest, PathZeroIsNeverTakenForAnotherPairsPath) {
    table_add("en0", "127.0.0.2");
    int32_t cursor = 0;  // path 0 on the first local address
    create_path_default(&pm_, table_, &cursor);
    ASSERT_STREQ(paths_find(&pm_, 0)->if_name, "en0");
    create_paths(&pm_, table_);
    zv_path *p1 = paths_find(&pm_, 1);
    ASSERT_NE(p1, nullptr);
    EXPECT_STREQ(p1->if_name, "en0");
}

// The cursor -1 leaves path 0 unbound. Paths are matched by interface name, so en0 keeps path 1
// through its change of address, while only pdp_ip0's path 3 is closed.
TEST_F(PathManagerTest, RemovePathsClosesOnlyPathsWhoseInterfaceLeft) {
    table_add("en0", "127.0.0.2");
    table_add("pdp_ip0", "127.0.0.3");
    int32_t cursor = -1;
    create_path_default(&pm_, table_, &cursor);
    create_paths(&pm_, table_);
    zv_path *en0 = paths_find(&pm_, 1), *cell = paths_find(&pm_, 3);
    ASSERT_TRUE(en0 && cell);
    // en0 changes its address; pdp_ip0 goes away.
    remove_local_addr(table_, "en0");
    remove_local_addr(table_, "pdp_ip0");
    table_add("en0", "127.0.0.9");
    remove_paths(&pm_, table_);
    // The fake records the id of each path closed, in order.
    EXPECT_EQ(fake_.closed, (std::vector<int>{3}));
    EXPECT_EQ(cell->state, PATH_STATE_CLOSED);
    EXPECT_NE(en0->socket, nullptr);
    EXPECT_NE(paths_find(&pm_, 0)->socket, nullptr);
    // A path already closed is not closed again.
    remove_paths(&pm_, table_);
    EXPECT_EQ(fake_.closed.size(), 1u);
}

// Path 0 bound to a link (a reconnection took it there): it closes when the
// link leaves and is rebuilt under id 0 on it when it comes back, running at
// once with a controller of its own; an unbound path 0 is neither closed
// nor rebuilt, it follows the routes. A closed unbound path 0 is rebuilt
// unbound on any link's return.
TEST_F(PathManagerTest, PathZeroLeavesWithItsLinkAndIsRebuiltOnItsReturn) {
    // Path 0 is bound to en0 here, so it closes along with path 1 when en0 goes. When en0 comes
    // back, the same object is rebuilt under id 0, running, and both paths start a controller
    // again.
    table_add("en0", "127.0.0.2");
    table_add("pdp_ip0", "127.0.0.3");
    int32_t cursor = 0;  // past the unbound default: path 0 on en0
    create_path_default(&pm_, table_, &cursor);
    create_paths(&pm_, table_);
    zv_path *p0 = paths_find(&pm_, 0);
    ASSERT_NE(p0, nullptr);
    ASSERT_STREQ(p0->if_name, "en0");
    remove_local_addr(table_, "en0");
    remove_paths(&pm_, table_);
    EXPECT_EQ(fake_.closed, (std::vector<int>{0, 1}));
    EXPECT_EQ(p0->socket, nullptr);
    fake_.init_ctl.clear();
    table_add("en0", "127.0.0.2");
    create_paths(&pm_, table_);
    EXPECT_EQ(p0, paths_find(&pm_, 0));
    ASSERT_NE(p0->socket, nullptr);
    EXPECT_STREQ(p0->if_name, "en0");
    EXPECT_EQ(p0->state, PATH_STATE_RUNNING);
    EXPECT_EQ(fake_.init_ctl, (std::vector<int>{0, 1}));

    // Unbound: stays when a link leaves; closed otherwise, rebuilt unbound.
    clear_paths(&pm_, fake_.conn());
    fake_.closed.clear();
    cursor = -1;
    create_path_default(&pm_, table_, &cursor);
    create_paths(&pm_, table_);
    p0 = paths_find(&pm_, 0);
    ASSERT_STREQ(p0->if_name, "");
    remove_local_addr(table_, "pdp_ip0");
    remove_paths(&pm_, table_);
    EXPECT_EQ(fake_.closed, (std::vector<int>{3}));
    EXPECT_NE(p0->socket, nullptr);
    // Closes path 0 the way the connection would, without any link leaving.
    fake_engine::hooks()->mpq_conn_close_path(fake_.conn(), 0, 0, 1);
    ASSERT_EQ(p0->socket, nullptr);
    table_add("pdp_ip0", "127.0.0.3");
    create_paths(&pm_, table_);
    ASSERT_NE(p0->socket, nullptr);
    EXPECT_STREQ(p0->if_name, "");
}

// Three addresses make the table cursor 3. Starting from -1, each call moves path 0 one step:
// unbound, en0, en1. The last address still gets path 0 but returns -1005 and sets the cursor back
// to -1, so the fifth call is unbound again with cursor 0.
TEST_F(PathManagerTest, DefaultPathWalksUnboundThenEachAddressThenWraps) {
    table_add("en0", "127.0.0.2");
    table_add("en1", "127.0.0.3");
    table_add("pdp_ip0", "127.0.0.4");
    ASSERT_EQ(table_->cursor, 3);
    const struct {
        int rc;
        const char *ifname;
        int32_t cursor;
    } want[] = {{0, "", 0}, {0, "en0", 1}, {0, "en1", 2}, {-1005, "pdp_ip0", -1}, {0, "", 0}};
    int32_t cursor = -1;
    for (int i = 0; i < 5; i++) {
        // Passed no connection, so each attempt begins with no paths at all.
        clear_paths(&pm_, nullptr);  // every attempt starts afresh
        EXPECT_EQ(create_path_default(&pm_, table_, &cursor), want[i].rc) << i;
        EXPECT_EQ(cursor, want[i].cursor) << i;
        zv_path *p0 = paths_find(&pm_, 0);
        ASSERT_NE(p0, nullptr) << i;
        EXPECT_STREQ(p0->if_name, want[i].ifname) << i;
    }
}

TEST_F(PathManagerTest, PathsOnOneLocalAddressShareAGroupInCreationOrder) {
    sockaddr_storage second = make_v4("127.0.0.1", 10);
    ASSERT_EQ(add_remote_addr(&pm_, &second), 0);
    local_addr_slot def = slot("", "");
    def.addr = {};
    create_path(&pm_, &def, &remote_);
    table_add("en0", "127.0.0.2");
    create_paths(&pm_, table_);
    zv_path *a = paths_find(&pm_, 1), *b = paths_find(&pm_, 3);
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->local_text.data, "127.0.0.2:0");
    path_group *g = path_group_find(&pm_, "127.0.0.2:0");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(list_size(&g->ids), 2);
    EXPECT_EQ((uintptr_t)get(&g->ids, 0), 1u);
    EXPECT_EQ((uintptr_t)get(&g->ids, 1), 3u);
    EXPECT_EQ(g->enabled, 0);
}

// With the fixture's states, only path 0 is running, while all three paths 0, 1 and 3 have
// sockets.
TEST_F(PathManagerTest, QueriesOverStates) {
    local_addr_slot def = slot("", "");
    def.addr = {};
    create_path(&pm_, &def, &remote_);
    table_add("en0", "127.0.0.2");
    table_add("en1", "127.0.0.3");
    create_paths(&pm_, table_);
    zv_path *p0 = paths_find(&pm_, 0), *p1 = paths_find(&pm_, 1), *p3 = paths_find(&pm_, 3);
    int sockets = 0;
    EXPECT_EQ(paths_active_count(&pm_, &sockets), 1);
    EXPECT_EQ(sockets, 3);
    p0->state = PATH_STATE_DISABLED;
    // With no path running, the answer is all bits set.
    EXPECT_EQ(first_running_path(&pm_), (uint32_t)-1);
    p3->state = PATH_STATE_RUNNING;
    EXPECT_EQ(first_running_path(&pm_), 3u);
    // Candidates ignore path 0 and the asking path; state must be above 60.
    p0->state = PATH_STATE_RUNNING;
    EXPECT_EQ(is_candidate_path_exist(&pm_, 3), 0);
    p1->state = PATH_STATE_SUSPEND_RTT;
    EXPECT_EQ(is_candidate_path_exist(&pm_, 3), 0);
    p1->state = PATH_STATE_RUNNING;
    EXPECT_EQ(is_candidate_path_exist(&pm_, 3), 1);
    // The count keeps an outer walk's position.
    struct mpq_hash_elem *first = mpq_hash_first(pm_.paths);
    struct mpq_hash_elem *next = mpq_hash_get_next(pm_.paths);
    paths_active_count(&pm_, nullptr);
    EXPECT_EQ(mpq_hash_get_next(pm_.paths), next);
    EXPECT_NE(first, nullptr);
}

// Once the fake reports no connection, create_path fails with -1001 and adds no entry, leaving
// path 0 on its own.
TEST_F(PathManagerTest, WithoutConnectionNoFurtherPath) {
    local_addr_slot def = slot("", "");
    def.addr = {};
    ASSERT_EQ(create_path(&pm_, &def, &remote_), 0);
    fake_.has_conn = false;
    local_addr_slot en0 = slot("en0", "127.0.0.2");
    EXPECT_EQ(create_path(&pm_, &en0, &remote_), -1001);
    EXPECT_EQ(mpq_hash_count(pm_.paths), 1u);
}

// Because no socket can be made toward an AF_UNIX remote, the call fails; path 0 stays registered
// with a null socket.
TEST_F(PathManagerTest, SocketFailureLeavesThePathWithoutSocket) {
    sockaddr_storage odd{};
    odd.ss_family = AF_UNIX;
    local_addr_slot def = slot("", "");
    def.addr = {};
    EXPECT_EQ(create_path(&pm_, &def, &odd), -1001);
    zv_path *p = paths_find(&pm_, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->socket, nullptr);
}

// None of these paths is ever closed, so no id can be reused: 16 addresses take ids 1 to 31, and
// the 17th is refused instead of being given 33.
TEST_F(PathManagerTest, IdsNeverReachTheConnectionsLimit) {
    local_addr_slot def = slot("", "");
    def.addr = {};
    create_path(&pm_, &def, &remote_);
    int made = 0, refused = 0;
    for (int i = 0; i < 17; i++) {
        std::string ip = "127.0.1." + std::to_string(i + 1);
        local_addr_slot s = slot("en0", ip.c_str());
        (create_path(&pm_, &s, &remote_) == 0 ? made : refused)++;
    }
    EXPECT_EQ(made, 16);  // ids 1 .. 31
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(paths_find(&pm_, 33), nullptr);
}

// Closes paths 0 and 1 through the fake, empties the path table and drops the groups with it, so a
// new create_path gets path 0 again.
TEST_F(PathManagerTest, ClearClosesEveryPathAndRestartsIds) {
    local_addr_slot def = slot("", "");
    def.addr = {};
    create_path(&pm_, &def, &remote_);
    table_add("en0", "127.0.0.2");
    create_paths(&pm_, table_);
    path_group *g = path_group_find(&pm_, paths_find(&pm_, 1)->local_text.data);
    ASSERT_NE(g, nullptr);
    // Set by hand so the check below would notice if the group outlived clear_paths.
    g->enabled = 1;  // the node answered path 1
    const std::string text = paths_find(&pm_, 1)->local_text.data;
    clear_paths(&pm_, fake_.conn());
    EXPECT_EQ(fake_.closed, (std::vector<int>{0, 1}));
    EXPECT_EQ(mpq_hash_count(pm_.paths), 0u);
    // Groups go with the paths: the next connection's path on en0 is not
    // taken for one whose group is already enabled (and never pinged).
    EXPECT_EQ(path_group_find(&pm_, text.c_str()), nullptr);
    create_path(&pm_, &def, &remote_);
    EXPECT_NE(paths_find(&pm_, 0), nullptr);
}

// A CLOSE_PATH in the read batch of the path's own port: the connection
// closes the path (its socket record and port go) from inside the read loop.
TEST_F(PathManagerTest, PathClosedFromInsideItsPortsReadLoop) {
    table_add("en0", "127.0.0.2");
    int32_t cursor = -1;
    create_path_default(&pm_, table_, &cursor);
    create_paths(&pm_, table_);
    zv_path *p = paths_find(&pm_, 1);
    ASSERT_TRUE(p && p->socket);
    // The first packet read on path 1's port closes path 1 from inside that port's read loop.
    fake_.on_packet_in = [this](sport *port) {
        fake_engine::hook_close_path(fake_.conn(), port->path_id, 0, 1);
    };
    int node = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(node, 0);
    const sockaddr_storage to = p->socket->local_addr;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(
            sendto(node, "pkt", 3, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(sockaddr_in)),
            3);
    close(node);
    // After one loop pass, only the first of the three datagrams has been delivered, and path 0
    // has kept its socket.
    event_base_loop(base_, EVLOOP_ONCE);
    EXPECT_EQ(fake_.packets.size(), 1u);
    EXPECT_EQ(fake_.closed, (std::vector<int>{1}));
    EXPECT_EQ(p->socket, nullptr);
    EXPECT_NE(paths_find(&pm_, 0)->socket, nullptr);
}

// The connection may ask for clear_paths or destroy_path_manager from inside
// the manager's own calls to it; the request runs once that call is done.
TEST_F(PathManagerTest, ClearOrDestroyAskedForFromInsideAPathCallRunsAfterIt) {
    // Each case rebuilds the manager in place, runs one outer call and makes the fake ask for
    // clear or destroy from inside it. in_call must be back to 0 afterwards.
    enum outer_call { REMOVE, CLEAR, CREATE };
    const struct {
        outer_call outer;
        bool destroy;
        const char *what;
    } cases[] = {
        {REMOVE, false, "clear from a close during remove_paths"},
        {REMOVE, true, "destroy from a close during remove_paths"},
        {CLEAR, false, "clear from a close during clear_paths"},
        {CLEAR, true, "destroy from a close during clear_paths"},
        {CREATE, false, "clear from init_path_ctl of a new path"},
        {CREATE, true, "destroy from init_path_ctl of a new path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        destroy_path_manager(&pm_);
        init_path_mananger(fake_.owner(), fake_.ctx(), &pm_);
        ASSERT_EQ(add_remote_addr(&pm_, &remote_), 0);
        *table_ = local_addr_table{};
        table_->default_slot.in_use = 1;
        fake_.on_close_path = nullptr;
        fake_.on_init_ctl = nullptr;
        table_add("en0", "127.0.0.2");
        table_add("pdp_ip0", "127.0.0.3");
        int32_t cursor = -1;
        create_path_default(&pm_, table_, &cursor);
        if (c.outer != CREATE) create_paths(&pm_, table_);
        bool asked = false;
        // asked keeps the request to the first callback, so later closes made by the clear or
        // destroy itself do not ask again.
        auto ask = [&] {
            if (asked) return;
            asked = true;
            if (c.destroy)
                destroy_path_manager(&pm_);
            else
                clear_paths(&pm_, fake_.conn());
        };
        // With CREATE, create_paths has not run yet, so the request comes from the controller
        // start of a new path.
        if (c.outer == CREATE) {
            fake_.on_init_ctl = [&](uint8_t) { ask(); };
            create_paths(&pm_, table_);
        } else {
            fake_.on_close_path = [&](uint8_t) { ask(); };
            remove_local_addr(table_, "en0");
            remove_local_addr(table_, "pdp_ip0");
            if (c.outer == REMOVE)
                remove_paths(&pm_, table_);
            else
                clear_paths(&pm_, fake_.conn());
        }
        EXPECT_TRUE(asked);
        EXPECT_EQ(pm_.in_call, 0);
        // Destroying leaves both tables null; clearing leaves an empty table and restarts the id
        // counter at 0.
        if (c.destroy) {
            EXPECT_EQ(pm_.paths, nullptr);
            EXPECT_EQ(pm_.path_groups, nullptr);
        } else {
            EXPECT_EQ(mpq_hash_count(pm_.paths), 0u);
            EXPECT_EQ(pm_.next_path_id, 0);
        }
    }
    fake_.on_close_path = nullptr;
    fake_.on_init_ctl = nullptr;
}

TEST_F(PathManagerTest, RemoteTableHoldsAtMost255) {
    // SetUp stored one.
    int last = 0;
    // The loop adds PATH_REMOTE_MAX - 1 entries, which fills the table together with SetUp's one.
    for (int i = 1; i < PATH_REMOTE_MAX; i++) last = add_remote_addr(&pm_, &remote_);
    EXPECT_EQ(last, -1);  // the 255th is stored, but nothing is left
    EXPECT_EQ(pm_.remote_count, PATH_REMOTE_MAX);
    // When full, further adds fail and leave the count unchanged.
    EXPECT_EQ(add_remote_addr(&pm_, &remote_), -1);
    EXPECT_EQ(pm_.remote_count, PATH_REMOTE_MAX);
}

// Both compare functions return 1 for equal and 0 otherwise; the noport one ignores only the port.
// Two zeroed IPv6 addresses match without their ports, and AF_UNIX never matches, not even itself.
TEST(SockaddrCompare, FamiliesPortsAndAddresses) {
    sockaddr_storage a = make_v4("10.0.0.1", 1), b = make_v4("10.0.0.1", 2),
                     c = make_v4("10.0.0.2", 1), v6a{}, v6b{}, unix_a{};
    v6a.ss_family = v6b.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6 *>(&v6b)->sin6_port = htons(5);
    unix_a.ss_family = AF_UNIX;
    const struct {
        const sockaddr_storage *x, *y;
        int with_port, without_port;
        const char *why;
    } cases[] = {
        {&a, &a, 1, 1, "same"},
        {&a, &b, 0, 1, "port differs"},
        {&a, &c, 0, 0, "address differs"},
        {&v6a, &v6b, 0, 1, "IPv6 port differs"},
        {&a, &v6a, 0, 0, "families differ"},
        {&unix_a, &unix_a, 0, 0, "other families never equal"},
    };
    for (const auto &t : cases) {
        EXPECT_EQ(compare_sockaddr_storage(t.x, t.y), t.with_port) << t.why;
        EXPECT_EQ(compare_sockaddr_storage_noport(t.x, t.y), t.without_port) << t.why;
    }
}

// IPv6 text is written without brackets: the address, a colon, then the port, as in
// "2001:db8::1:80".
TEST(ZvConnText, AddressAndPortOfEitherFamily) {
    struct {
        int family;
        const char *ip;
        uint16_t port;
        const char *want;
    } cases[] = {
        {AF_INET, "10.1.2.3", 443, "10.1.2.3:443"},
        {AF_INET6, "2001:db8::1", 80, "2001:db8::1:80"},
    };
    for (auto &c : cases) {
        sockaddr_storage ss{};
        if (c.family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(c.port);
            inet_pton(AF_INET, c.ip, &sin->sin_addr);
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(c.port);
            inet_pton(AF_INET6, c.ip, &sin6->sin6_addr);
        }
        // The string is initialised before use and destroyed after each case.
        zv_string out;
        zv_string_init(&out);
        EXPECT_EQ(sockaddr_storage_to_ip_port_str(&ss, &out), 0) << c.ip;
        EXPECT_STREQ(out.data, c.want);
        zv_string_destroy(&out);
    }
}

}  // namespace
