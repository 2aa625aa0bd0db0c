/*
 * Tests a channel that passes string messages between processes through per-identifier directories
 * under a data root. Each test points ZV_DATA_DIR at a fresh temporary directory. A child process,
 * which is this same binary re-run with only the child test selected, sends the messages while the
 * parent listens through callbacks. The tests check delivery order, deletion after delivery, the
 * storage cap, and that unsafe names and files are refused. Callbacks run on the channel's own
 * thread, so Inbox guards what it collects with a mutex, and tests wait for delivery with
 * eventually or drain.
 */
#include "platform/zv_app_group_channel.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zv_data_root.h"
#include "support/test_util.h"

namespace zvacc {
namespace {

// Parent and child both build their channel from kGroup and kDir, so they resolve the same
// identifier directories.
const char *kGroup = "group.test.channel";
const char *kDir = "acc_wormhole";

// Every test gets a data root of its own.
class AppGroupChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv_channel_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and
        // not a string literal.
        root_ = mkdtemp(tmpl);
        // This is set before any channel is built so that every path lands under root_. The
        // spawned child inherits it through environ.
        setenv("ZV_DATA_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZV_DATA_DIR");
        std::filesystem::remove_all(root_);
    }
    // Passes messages "<id>:<i>" from a child process, then waits for it.
    // The child is this binary started afresh (running only the child test
    // below): a plain fork of a process whose channel thread may hold a lock
    // (the sanitizer's allocator, say) can leave the child stuck on it.
    static pid_t startChild(const std::vector<std::string> &ids, int count) {
        std::string joined;
        // Joins the ids with commas, e.g. {"a","b"} becomes "a,b", which the child test splits
        // back apart; an id must therefore contain no comma.
        for (const auto &id : ids) joined += (joined.empty() ? "" : ",") + id;
        // The child is a fresh exec, so its arguments travel in the environment. They are unset
        // right after the spawn, so the parent's own run of the child test still skips.
        setenv("ZV_CHANNEL_CHILD_IDS", joined.c_str(), 1);
        setenv("ZV_CHANNEL_CHILD_COUNT", std::to_string(count).c_str(), 1);
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=AppGroupChannelChild.PassesMessages";
        char *argv[] = {self, filter, nullptr};
        pid_t pid = -1;
        // posix_spawn returns an error number instead of a pid. Any failure becomes -1, so the
        // caller's pid > 0 check catches it.
        if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) pid = -1;
        unsetenv("ZV_CHANNEL_CHILD_IDS");
        unsetenv("ZV_CHANNEL_CHILD_COUNT");
        return pid;
    }
    static void passFromChild(const std::vector<std::string> &ids, int count) {
        const pid_t pid = startChild(ids, count);
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // The child must exit normally with status 0, which gtest gives only when none of its
        // tests failed.
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    static size_t filesIn(const std::string &dir) {
        size_t n = 0;
        // Counts every entry directly inside dir, directories included; the (void)e only silences
        // the unused variable.
        for (auto &e : std::filesystem::directory_iterator(dir)) (void)e, n++;
        return n;
    }
    std::string root_;
};

// The child side of passFromChild; skipped when run on its own.
TEST(AppGroupChannelChild, PassesMessages) {
    const char *ids = getenv("ZV_CHANNEL_CHILD_IDS");
    const char *count = getenv("ZV_CHANNEL_CHILD_COUNT");
    if (!ids || !count) GTEST_SKIP() << "runs only as another test's child process";
    std::vector<std::string> list;
    std::string rest = ids;
    // Splits at each comma, e.g. "a,b,c" pushes "a" and "b" here, and the remaining "c" is pushed
    // after the loop.
    for (size_t at; (at = rest.find(',')) != std::string::npos; rest.erase(0, at + 1))
        list.push_back(rest.substr(0, at));
    list.push_back(rest);
    ZvAppGroupChannel ch(kGroup, kDir);
    const int n = atoi(count);
    // i is the outer loop, so bodies interleave across identifiers (id0:0, id1:0, …, id0:1) while
    // staying in order within each one, in the "<id>:<i>" form that expectInOrder checks.
    for (int i = 0; i < n; i++)
        for (const auto &id : list) ASSERT_TRUE(ch.passMessage(id, id + ":" + std::to_string(i)));
}

// Collects what a listener receives.
struct Inbox {
    // Callbacks append on the channel's thread while the test thread reads, so got and total are
    // touched only under mu.
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> got;
    size_t total = 0;
    // The returned callback captures this and the id by value, and files each body under that id.
    ZvAppGroupChannel::Callback into(const std::string &id) {
        return [this, id](const std::string &b) {
            std::lock_guard<std::mutex> l(mu);
            got[id].push_back(b);
            total++;
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mu);
        return total;
    }
};

void expectInOrder(Inbox &in, const std::string &id, int count) {
    // Holding mu for the whole check keeps a late callback from appending mid-comparison. The
    // check demands exactly count bodies, "id:0" through "id:count-1", in that order.
    std::lock_guard<std::mutex> l(in.mu);
    auto &v = in.got[id];
    ASSERT_EQ(v.size(), (size_t)count) << id;
    for (int i = 0; i < count; i++) ASSERT_EQ(v[i], id + ":" + std::to_string(i)) << id;
}

TEST_F(AppGroupChannel, UnsafeGroupIdsAndDirectoriesLeaveItClosed) {
    struct Case {
        std::string group, dir;
        bool valid;
    } cases[] = {
        {"group.a-b_c", "acc_wormhole", true},
        {"", "acc_wormhole", false},
        {".", "acc_wormhole", false},
        {"..", "acc_wormhole", false},
        {"a/b", "acc_wormhole", false},
        {"a b", "acc_wormhole", false},
        {std::string(255, 'g'), "d", true},
        {std::string(256, 'g'), "d", false},
        {"group", "..", false},
        {"group", "x/y", false},
    };
    // Every case must refuse passMessage when invalid, and refuse an identifier with "../" even
    // when valid. The 255 and 256 character groups mark the length limit.
    for (auto &c : cases) {
        ZvAppGroupChannel ch(c.group, c.dir);
        EXPECT_EQ(ch.valid(), c.valid) << c.group << " " << c.dir;
        EXPECT_EQ(ch.passMessage("id", "x"), c.valid);
        EXPECT_FALSE(ch.passMessage("../id", "x"));
    }
    struct stat st;
    // The identifier directory written by the first valid case must exist and be accessible to its
    // owner only.
    ASSERT_EQ(stat((root_ + "/app-groups/group.a-b_c/acc_wormhole/id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppGroupChannel, DeliversInOrderPerIdentifierAcrossProcesses) {
    ZvAppGroupChannel ch(kGroup, kDir);
    Inbox in;
    ASSERT_TRUE(ch.listen("IPC_MSG_VPN", in.into("IPC_MSG_VPN")));
    ASSERT_TRUE(ch.listen("IPC_MSG_MEASURE", in.into("IPC_MSG_MEASURE")));
    passFromChild({"IPC_MSG_VPN", "IPC_MSG_MEASURE"}, 300);
    // Two identifiers times 300 messages gives the 600 awaited.
    ASSERT_TRUE(eventually([&] { return in.count() == 600; }, 20000)) << in.count();
    expectInOrder(in, "IPC_MSG_VPN", 300);
    expectInOrder(in, "IPC_MSG_MEASURE", 300);
    EXPECT_EQ(filesIn(ch.identifierDirectory("IPC_MSG_VPN")), 0u);  // delivered ones are deleted
}

// The kernel's queue holds 16384 events by default; a listener stuck in its
// callback while 17 identifiers get 1000 messages each loses events, and
// the rescan must still deliver each message once, in order.
TEST_F(AppGroupChannel, NothingLostOrDoubledThroughQueueOverflow) {
    ZvAppGroupChannel ch(kGroup, kDir);
    Inbox in;
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    std::vector<std::string> ids;
    // With 17 identifiers of 1000 messages each plus "id0:first", 17001 bodies are expected in
    // all.
    for (int i = 0; i < 17; i++) ids.push_back("id" + std::to_string(i));
    for (auto &id : ids)
        ASSERT_TRUE(ch.listen(id, [&, inner = in.into(id)](const std::string &b) {
            std::unique_lock<std::mutex> l(gate_mu);
            gate_cv.wait(l, [&] { return open; });
            inner(b);
        }));
    // Passed before the child starts, this gives the channel's thread a message to block on and
    // must arrive ahead of the child's id0 bodies.
    ASSERT_TRUE(ch.passMessage("id0", "id0:first"));
    passFromChild(ids, 1000);
    {
        std::lock_guard<std::mutex> l(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(eventually([&] { return in.count() == 17001; }, 60000)) << in.count();
    // Draining after the count is reached and checking it again shows the rescan delivered nothing
    // twice.
    ch.drain();
    EXPECT_EQ(in.count(), 17001u);
    // At least one overflow proves the lost-event path was actually taken.
    EXPECT_GE(ch.overflows(), 1u);
    {
        std::lock_guard<std::mutex> l(in.mu);
        ASSERT_EQ(in.got["id0"].front(), "id0:first");
        // The parent's message is removed so the remaining 1000 id0 bodies can be checked like the
        // others.
        in.got["id0"].erase(in.got["id0"].begin());
    }
    for (auto &id : ids) expectInOrder(in, id, 1000);
}

TEST_F(AppGroupChannel, StaleMessagesAreNotDeliveredAndDrainDeliversTheRest) {
    ZvAppGroupChannel ch(kGroup, kDir);
    passFromChild({"a"}, 5);  // before anybody listens
    Inbox in;
    ASSERT_TRUE(ch.listen("a", in.into("a")));
    // The five stale files are gone once listen returns and are never delivered, so the count
    // below is 50, not 55.
    EXPECT_EQ(filesIn(ch.identifierDirectory("a")), 0u);
    passFromChild({"a"}, 50);
    ch.drain();  // every one passed is delivered before drain returns
    EXPECT_EQ(in.count(), 50u);
    expectInOrder(in, "a", 50);
}

TEST_F(AppGroupChannel, ClearRemovesEveryStoredMessage) {
    ZvAppGroupChannel ch(kGroup, kDir);
    passFromChild({"a", "b"}, 10);
    // With no listener, each of the 10 messages stays on disk as one file.
    EXPECT_EQ(filesIn(ch.identifierDirectory("a")), 10u);
    ch.clearAllMessageContents();
    EXPECT_EQ(filesIn(ch.identifierDirectory("a")), 0u);
    EXPECT_EQ(filesIn(ch.identifierDirectory("b")), 0u);
}

TEST_F(AppGroupChannel, UnsafeFilesAreRemovedNotDelivered) {
    ZvAppGroupChannel ch(kGroup, kDir);
    Inbox in;
    ASSERT_TRUE(ch.listen("a", in.into("a")));
    std::string dir = ch.identifierDirectory("a");
    // The symlink's target sits outside the identifier directory, so its survival shows only the
    // link was removed.
    std::string outside = root_ + "/outside";
    std::ofstream(outside) << "secret";
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        // Giving a file to another owner with chown needs privilege, so that case runs only as
        // root.
        bool needsRoot;
    } cases[] = {
        {"0-symlink", [&](const std::string &p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); }, false},
        {"1-fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
        {"2-folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false},
        {"3-oversized",
         [](const std::string &p) {
             // This file is one byte past the size limit.
             std::ofstream(p) << std::string(ZvAppGroupChannel::kMaxMessageBytes + 1, 'x');
         },
         false},
        {"4-others",
         [](const std::string &p) {
             std::ofstream(p) << "a:0";
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         true},
    };
    bool root = geteuid() == 0;
    for (auto &c : cases)
        if (!c.needsRoot || root) c.make(dir + "/" + c.name);
    if (!root) GTEST_LOG_(INFO) << "not root: another owner's file not tried";
    ASSERT_TRUE(ch.passMessage("a", "a:0"));
    // After one genuine message and a drain, only it is delivered and the directory is empty, so
    // every unsafe entry was removed rather than passed on.
    ch.drain();
    expectInOrder(in, "a", 1);
    EXPECT_EQ(filesIn(dir), 0u);
    std::ifstream f(outside);
    std::string s;
    f >> s;
    EXPECT_EQ(s, "secret");  // the symlink went, not its target
}

TEST_F(AppGroupChannel, CapDropsTheOldest) {
    ZvAppGroupChannel ch(kGroup, kDir);
    // Sending five more than the cap should drop the five oldest.
    const int n = (int)ZvAppGroupChannel::kMaxStoredMessages + 5;
    passFromChild({"a"}, n);
    std::string dir = ch.identifierDirectory("a");
    std::vector<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
    ASSERT_EQ(names.size(), ZvAppGroupChannel::kMaxStoredMessages);
    // Sorted by name, the front file is the oldest kept. With a:0 through a:4 dropped, it holds
    // "a:5".
    std::sort(names.begin(), names.end());
    std::ifstream f(names.front());
    std::string first;
    f >> first;
    EXPECT_EQ(first, "a:5");
}

TEST_F(AppGroupChannel, NoCallbackAfterStopListeningReturns) {
    ZvAppGroupChannel ch(kGroup, kDir);
    // Inside a callback: the third message stops the listener.
    std::atomic<int> inside{0};
    ASSERT_TRUE(ch.listen("a", [&](const std::string &) {
        // Stopping from within the third callback must leave exactly three deliveries, even after
        // draining the other seven.
        if (++inside == 3) ch.stopListening("a");
    }));
    passFromChild({"a"}, 10);
    ch.drain();
    EXPECT_EQ(inside.load(), 3);

    // From another thread while callbacks run on the channel's thread.
    std::atomic<int> outside{0};
    std::atomic<bool> stopped{false}, late{false};
    ASSERT_TRUE(ch.listen("b", [&](const std::string &) {
        if (stopped) late = true;
        outside++;
    }));
    // The child is not awaited here, so messages keep arriving while the listener is stopped.
    const pid_t pid = startChild({"b"}, 300);
    ASSERT_GT(pid, 0);
    // Waiting for one delivery makes the stop race live callbacks.
    ASSERT_TRUE(eventually([&] { return outside > 0; }, 20000));
    ch.stopListening("b");
    // stopped turns true only after stopListening returns, so any callback that sees it ran too
    // late.
    stopped = true;
    waitpid(pid, nullptr, 0);
    // Draining after the child ends flushes whatever remains, so a late delivery would show up
    // here.
    ch.drain();
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace zvacc
