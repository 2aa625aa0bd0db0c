/*
 * Exercises the message loop: a dedicated thread runs a libevent base and takes posted messages
 * off a queue. Tests post one-shot, periodic, synchronous and socket messages. Probe objects, each
 * guarded by a mutex and condition variable, let the test thread see how often callbacks and free
 * hooks ran, and on which thread. A synchronous post serves as an ordering barrier. The gate
 * helper parks the loop thread inside a socket callback so later posts stay queued. That lets
 * tests reliably reach removal before the loop takes a message, and destroy while messages are
 * still queued.
 */
#include "utils/message_loop.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpq/support/mpq_logger.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Waits are bounded so a lost wake-up fails the test instead of hanging it;
// the deadline is far above the loop's 1-second fallback drain.
constexpr auto kDeadline = 5s;

// What the callbacks of one message saw, shared with the test thread.
struct probe {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    int frees = 0;
    // Rewritten on every free, so it shows whether at least one call preceded the latest free; a
    // free with no call before it leaves it false.
    bool freed_after_call = false;
    // One entry per probe_read call holding the sock.events bits the loop passed, so tests can
    // tell readable callbacks from timed-out ones.
    std::vector<uint16_t> flags;
    // Bytes probe_read consumed, in arrival order.
    std::string bytes;
    // Thread of the latest probe_call, compared with the loop's loop_thread.
    pthread_t thread{};

    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kDeadline, pred);
    }
    // Locked reads, because the loop thread may be updating the counters at the same time.
    int get_calls() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    int get_frees() {
        std::lock_guard<std::mutex> g(mu);
        return frees;
    }
};

// Callback for async messages; data is the probe given at post time, and waiters are woken after
// each call.
void probe_call(void *data) {
    auto *p = static_cast<probe *>(data);
    std::lock_guard<std::mutex> g(p->mu);
    p->calls++;
    p->thread = pthread_self();
    p->cv.notify_all();
}

// Free hook the loop runs when it releases a message; the probe comes back through msg->data.
void probe_free(message_body_t *msg) {
    auto *p = static_cast<probe *>(msg->data);
    std::lock_guard<std::mutex> g(p->mu);
    p->frees++;
    p->freed_after_call = p->calls > 0;
    p->cv.notify_all();
}

// Reads one byte per call, so a second pending byte needs a second
// (level-triggered) callback; 'x' or a time-out ends the message.
int probe_read(message_body_t *msg) {
    auto *p = static_cast<probe *>(msg->data);
    char c = 0;
    // On a time-out the fd is not read at all; a read returning 0 (peer closed) or an error also
    // counts as no byte.
    bool got = !(msg->sock.events & EV_TIMEOUT) && read(msg->sock.fd, &c, 1) == 1;
    std::lock_guard<std::mutex> g(p->mu);
    p->calls++;
    p->flags.push_back(msg->sock.events);
    if (got) p->bytes += c;
    p->cv.notify_all();
    // 0 keeps the socket registered; -1 ends the message, after which the socket tests expect one
    // free and a closed fd.
    return (!got || c == 'x') ? -1 : 0;
}

// Run through sync_message_notify, so the id of the thread that ran it comes back as the void*
// result.
void *loop_thread_of(void *) { return reinterpret_cast<void *>(pthread_self()); }
// Does nothing; posting it synchronously only orders the caller after earlier posts.
void *barrier(void *) { return nullptr; }

// Holds the loop thread inside a socket callback (without the loop mutex)
// until opened, so posts from the test stay queued meanwhile.
struct gate {
    // fds[0] goes to the loop; only fds[1], the test's end, is closed by the destructor.
    int fds[2] = {-1, -1};
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    message_body_t *msg = nullptr;

    static int on_read(message_body_t *m) {
        auto *g = static_cast<gate *>(m->data);
        char c;
        // With no byte to read, it returns 0 and the message stays registered, without entering
        // the gate.
        if (read(m->sock.fd, &c, 1) != 1) return 0;
        std::unique_lock<std::mutex> l(g->mu);
        g->entered = true;
        g->cv.notify_all();
        // The wait is on gate::mu alone, so only release() from another thread lets the loop
        // thread continue.
        g->cv.wait(l, [g] { return g->open; });
        return -1;  // done: the loop frees it and closes its end
    }

    // Registers the gate and blocks the loop thread in it.
    bool close_on(message_loop *loop) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        // No free hook and no time-out; msg is kept only for reference, since the loop frees it.
        msg = sock_message_notify(loop, fds[0], on_read, nullptr, this, nullptr);
        // The single byte makes fds[0] readable, which is what brings the loop thread into
        // on_read.
        if (write(fds[1], "g", 1) != 1) return false;
        std::unique_lock<std::mutex> l(mu);
        // True once the loop thread is inside on_read; false if it never got there within
        // kDeadline.
        return cv.wait_for(l, kDeadline, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        open = true;
        cv.notify_all();
    }
    ~gate() {
        if (fds[1] >= 0) close(fds[1]);
    }
};

class MessageLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Debug level for this module, so the debug lines the tests search for reach log_.
        mpq_set_module_log_level(MPQLM_SOCKS5, MPQ_LOG_DEBUG);
        loop_ = init_message_loop();
        ASSERT_NE(loop_, nullptr);
    }
    void TearDown() override {
        // A loop stuck in a callback would hang the join: leave it then.
        if (loop_ && !HasFatalFailure()) {
            // Stops and joins the loop thread; a clean shutdown reports 0.
            EXPECT_EQ(destroy_message_loop(loop_), 0);
        }
    }
    // Every message posted before it has been taken once this returns.
    void sync_barrier() { sync_message_notify(loop_, barrier, nullptr); }

    bool logged(const std::string &text) const { return log_.contains(text); }

    LogCapture log_;
    message_loop *loop_ = nullptr;
};

TEST_F(MessageLoopTest, SyncCallRunsOnTheLoopThreadAndReturnsItsResult) {
    // The loop thread id travels back through the pointer result and must differ from the test
    // thread.
    void *loop_thread = sync_message_notify(loop_, loop_thread_of, nullptr);
    EXPECT_TRUE(pthread_equal((pthread_t)loop_thread, loop_->loop_thread));
    EXPECT_FALSE(pthread_equal((pthread_t)loop_thread, pthread_self()));

    int value = 7;
    // Returns a pointer one past value, so a match shows the callback's own result is passed back,
    // not the data pointer.
    auto echo = [](void *d) -> void * { return static_cast<int *>(d) + 1; };
    EXPECT_EQ(sync_message_notify(loop_, echo, &value), &value + 1);
    EXPECT_TRUE(logged("add sync message_id"));
}

TEST_F(MessageLoopTest, OneShotCallsRunOnceOnTheLoopThreadThenAreFreed) {
    struct {
        bool none;
        timeval tv;
        const char *why;
    } cases[] = {
        {true, {0, 0}, "no interval"},        {false, {0, 0}, "both parts zero"},
        {false, {-1, 0}, "negative seconds"}, {false, {0, -1}, "negative microseconds"},
        {false, {-2, -3}, "both negative"},
    };
    // Each non-positive interval, like a null one, must behave as a one-shot message: one call,
    // then a free.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        probe p;
        // A one-shot message may already be freed when this returns, so only its non-null result
        // is checked.
        ASSERT_NE(async_message_notify(loop_, probe_call, probe_free, &p, c.none ? nullptr : &c.tv),
                  nullptr);
        // The message was posted before the barrier, so both its call and its free must be
        // finished by now.
        sync_barrier();
        std::lock_guard<std::mutex> g(p.mu);
        EXPECT_EQ(p.calls, 1);
        EXPECT_EQ(p.frees, 1);
        EXPECT_TRUE(p.freed_after_call);
        EXPECT_TRUE(pthread_equal(p.thread, loop_->loop_thread));
    }
}

TEST_F(MessageLoopTest, PeriodicCallRepeatsUntilRemovedFromAnotherThread) {
    probe p;
    // A 20000 µs period means roughly 60 ms for three calls, far inside kDeadline.
    timeval every{0, 20000};
    message_body_t *msg = async_message_notify(loop_, probe_call, probe_free, &p, &every);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(p.wait([&] { return p.calls >= 3; }));
    // A periodic message is not freed while it keeps firing.
    EXPECT_EQ(p.get_frees(), 0);

    // Removed from the test thread, so the free happens later on the loop thread; hence the wait
    // that follows.
    EXPECT_EQ(remove_message(msg), 0);
    ASSERT_TRUE(p.wait([&] { return p.frees == 1; }));
    EXPECT_TRUE(logged("remove message_id"));
}

TEST_F(MessageLoopTest, RemovalOnTheLoopThreadFreesBeforeReturning) {
    probe p;
    // A 5 s period means it never fires during the test, which the zero call count relies on.
    timeval every{5, 0};
    message_body_t *msg = async_message_notify(loop_, probe_call, probe_free, &p, &every);
    sync_barrier();  // registered with the base now

    struct ctx {
        message_body_t *msg;
        probe *p;
        int rc;
        int frees_at_return;
    } c{msg, &p, 1, -1};
    sync_message_notify(
        loop_,
        [](void *d) -> void * {
            auto *c = static_cast<ctx *>(d);
            c->rc = remove_message(c->msg);
            // Read before the callback returns, to show the free already ran inside remove_message
            // on the loop thread.
            c->frees_at_return = c->p->get_frees();
            return nullptr;
        },
        &c);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.frees_at_return, 1);
    // Removed before its first period elapsed, so it never ran.
    EXPECT_EQ(p.get_calls(), 0);
}

// A periodic call may end itself: the removal frees the message at once, so
// the loop must not look at it after the call returns.
TEST_F(MessageLoopTest, PeriodicCallThatRemovesItselfIsFreedOnce) {
    struct ctx {
        message_body_t *msg = nullptr;
        int rc = 1;
        probe p;
    } c;
    auto call = [](void *d) {
        auto *c = static_cast<ctx *>(d);
        // Removes its own message before recording the call; a second recorded call would mean the
        // loop kept the message.
        c->rc = remove_message(c->msg);
        probe_call(&c->p);
    };
    // A 1 ms period, so a message the loop wrongly kept would fire again quickly.
    timeval every{0, 1000};
    // Posted from the loop thread so msg is known before the first call.
    struct post {
        message_loop *loop;
        ctx *c;
        timeval *every;
        void (*call)(void *);
    } post_args{loop_, &c, &every, call};
    sync_message_notify(
        loop_,
        [](void *d) -> void * {
            auto *a = static_cast<post *>(d);
            // No free hook here; only the call count shows whether the message lived on.
            a->c->msg = async_message_notify(a->loop, a->call, nullptr, a->c, a->every);
            return nullptr;
        },
        &post_args);
    ASSERT_NE(c.msg, nullptr);
    ASSERT_TRUE(c.p.wait([&] { return c.p.calls >= 1; }));
    // The count is read only after the loop has taken a later message.
    sync_barrier();
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.p.get_calls(), 1);
}

// A message that removes itself from inside its own callback.
enum self_kind { SOCKET_GOES_ON, SOCKET_ENDS, ONE_SHOT, PERIODIC };
struct self_remover {
    self_kind k;
    message_loop *loop;
    // Stays -1 for the one-shot and periodic kinds, which makes post choose async_message_notify.
    int fd = -1;
    message_body_t *msg = nullptr;
    int rc = 1;
    // Free count seen just after remove_message inside the call; 0 means the free waited until the
    // callback returned.
    int frees_during_call = -1;
    probe p;

    void on_call() {
        rc = remove_message(msg);
        frees_during_call = p.get_frees();
        probe_call(&p);
    }
    static int read_cb(message_body_t *m) {
        auto *s = static_cast<self_remover *>(m->data);
        s->on_call();
        // SOCKET_GOES_ON returns 0 even though the message was removed, to check the removal still
        // wins over a "keep going" result.
        return s->k == SOCKET_ENDS ? -1 : 0;
    }
    static void call(void *d) { static_cast<self_remover *>(d)->on_call(); }
    static void free_cb(message_body_t *m) {
        probe *p = &static_cast<self_remover *>(m->data)->p;
        std::lock_guard<std::mutex> g(p->mu);
        p->frees++;
        p->cv.notify_all();
    }
    // Runs on the loop thread, so msg is known before the first call.
    static void *post(void *d) {
        auto *s = static_cast<self_remover *>(d);
        timeval every{0, 1000};
        if (s->fd >= 0)
            s->msg = sock_message_notify(s->loop, s->fd, read_cb, free_cb, s, nullptr);
        else
            s->msg = async_message_notify(s->loop, call, free_cb, s,
                                          s->k == PERIODIC ? &every : nullptr);
        return nullptr;
    }
};

// Whatever the callback returns afterwards: no further call, freed once,
// after the call returned.
TEST_F(MessageLoopTest, MessageRemovedFromInsideItsOwnCallbackIsFreedOnceAfterIt) {
    // Both socket kinds have unread data left, so a kept socket message would be called again; the
    // two timer kinds would fire again too.
    for (self_kind k : {SOCKET_GOES_ON, SOCKET_ENDS, ONE_SHOT, PERIODIC}) {
        SCOPED_TRACE(k);
        self_remover s;
        s.k = k;
        s.loop = loop_;
        int sv[2] = {-1, -1};
        if (k == SOCKET_GOES_ON || k == SOCKET_ENDS) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            ASSERT_EQ(write(sv[1], "ab", 2), 2);  // unread bytes keep it readable
            s.fd = sv[0];
        }
        sync_message_notify(loop_, self_remover::post, &s);
        ASSERT_NE(s.msg, nullptr);
        // Waits for the free first; the two barriers then give the loop further turns to wrongly
        // call or free the message again.
        ASSERT_TRUE(s.p.wait([&] { return s.p.frees >= 1; }));
        sync_barrier();
        sync_barrier();
        EXPECT_EQ(s.rc, 0);
        // Zero here together with one free in total means the free came only after the callback
        // returned.
        EXPECT_EQ(s.frees_during_call, 0);
        EXPECT_EQ(s.p.get_calls(), 1);
        EXPECT_EQ(s.p.get_frees(), 1);
        if (sv[1] >= 0) {
            char ch;
            EXPECT_EQ(read(sv[1], &ch, 1), -1) << "the loop closes the removed socket";
            close(sv[1]);
        }
    }
}

TEST_F(MessageLoopTest, RemoveRejectsMissingAndUnremovableMessages) {
    // A body without a loop is rejected the same way as a null body.
    message_body_t no_loop{};
    no_loop.type = MESSAGE_ASYNC;
    message_body_t sync_msg{};
    sync_msg.loop = loop_;
    sync_msg.type = MESSAGE_SYNC;
    message_body_t removal{};
    removal.loop = loop_;
    // The type carries the removal flag, so a second removal of an already removed message is
    // refused.
    removal.type = MESSAGE_ASYNC | MESSAGE_REMOVAL;
    struct {
        message_body_t *msg;
        const char *log;
    } cases[] = {
        {nullptr, "body is invalid"},
        {&no_loop, "body is invalid"},
        {&sync_msg, "message type is invalid, type: 2"},
        {&removal, "message type is invalid, type: 243"},  // a removal already posted
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        // Each case returns -1 and leaves its own log line; the number in the text is the type
        // value the code printed.
        EXPECT_EQ(remove_message(c.msg), -1);
        EXPECT_TRUE(logged(c.log));
    }
}

TEST_F(MessageLoopTest, NullLoopIsRefused) {
    probe p;
    EXPECT_EQ(destroy_message_loop(nullptr), -1);
    EXPECT_EQ(async_message_notify(nullptr, probe_call, probe_free, &p, nullptr), nullptr);
    EXPECT_EQ(sock_message_notify(nullptr, 0, probe_read, probe_free, &p, nullptr), nullptr);
    EXPECT_EQ(sync_message_notify(nullptr, barrier, nullptr), nullptr);
    // With no loop, the count is 0 rather than an error code.
    EXPECT_EQ(get_message_count(nullptr), 0u);
    EXPECT_TRUE(logged("loop is null"));
    // None of the refused posts ever reached a callback or free hook.
    EXPECT_EQ(p.calls + p.frees, 0);
}

// Calls run by the drain hold the loop mutex; what they post, remove or
// count on their own loop must neither deadlock nor leave freed messages in
// the queue.
TEST_F(MessageLoopTest, OneShotCallThatPostsAndRemovesDoesNotDeadlock) {
    probe registered, follow_up, posted_then_removed;
    // A 5 s period, so registered never fires and its only free comes from the removal below.
    timeval every{5, 0};
    message_body_t *reg = async_message_notify(loop_, probe_call, probe_free, &registered, &every);
    sync_barrier();

    struct ctx {
        message_loop *loop;
        message_body_t *reg;
        probe *follow_up, *posted_then_removed;
        uint32_t id;
        int rc_reg, rc_queued;
        probe done;
    } c{loop_, reg, &follow_up, &posted_then_removed, 0, 1, 1, {}};
    auto call = [](void *d) {
        auto *c = static_cast<ctx *>(d);
        timeval every{5, 0};
        // Posted while this call runs inside the loop's drain; it must queue without blocking on
        // the loop mutex.
        async_message_notify(c->loop, probe_call, probe_free, c->follow_up, nullptr);
        message_body_t *q =
            async_message_notify(c->loop, probe_call, probe_free, c->posted_then_removed, &every);
        c->rc_queued = remove_message(q);  // still in the queue behind us
        // Removes a message already registered with the base, from the loop thread.
        c->rc_reg = remove_message(c->reg);
        // Counting from inside the drain must not block either.
        c->id = get_message_count(c->loop);
        probe_call(&c->done);
    };
    // The driving call is a one-shot with no free hook; c lives on the test stack until the waits
    // finish.
    async_message_notify(loop_, call, nullptr, &c, nullptr);
    ASSERT_TRUE(c.done.wait([&] { return c.done.calls == 1; })) << "loop thread deadlocked";
    ASSERT_TRUE(follow_up.wait([&] { return follow_up.frees == 1; }));
    sync_barrier();

    EXPECT_EQ(c.rc_queued, 0);
    EXPECT_EQ(c.rc_reg, 0);
    // Nonzero, because the earlier posts in this test have already used ids.
    EXPECT_GT(c.id, 0u);
    EXPECT_EQ(follow_up.get_calls(), 1);
    EXPECT_EQ(posted_then_removed.get_calls(), 0);
    EXPECT_EQ(posted_then_removed.get_frees(), 1);
    EXPECT_EQ(registered.get_calls(), 0);
    EXPECT_EQ(registered.get_frees(), 1);
}

// A removal from another thread for a message the loop has not taken yet
// must free it once, without registering or running it.
TEST_F(MessageLoopTest, RemovalBeforeTheLoopTakesTheMessageFreesItOnce) {
    enum kind { SOCKET, PERIODIC, ONE_SHOT };
    for (kind k : {SOCKET, PERIODIC, ONE_SHOT}) {
        SCOPED_TRACE(k);
        gate g;
        // The loop thread is now parked in the gate, so the message posted below can only wait in
        // the queue.
        ASSERT_TRUE(g.close_on(loop_));
        probe p;
        int sv[2] = {-1, -1};
        timeval every{0, 1000};
        message_body_t *msg = nullptr;
        if (k == SOCKET) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            ASSERT_EQ(write(sv[1], "a", 1), 1);
            msg = sock_message_notify(loop_, sv[0], probe_read, probe_free, &p, nullptr);
        } else {
            msg = async_message_notify(loop_, probe_call, probe_free, &p,
                                       k == PERIODIC ? &every : nullptr);
        }
        ASSERT_NE(msg, nullptr);
        // Removed while still queued; the loop has not seen it yet.
        EXPECT_EQ(remove_message(msg), 0);
        // Only now does the loop reach the queued message; it must find it removed, free it, and
        // never call or register it.
        g.release();
        ASSERT_TRUE(p.wait([&] { return p.frees >= 1; }));
        sync_barrier();
        EXPECT_EQ(p.get_frees(), 1);
        EXPECT_EQ(p.get_calls(), 0);
        if (k == SOCKET) {
            // Closed with the byte unread: the peer sees a reset.
            char c;
            EXPECT_EQ(read(sv[1], &c, 1), -1) << "the loop closes the removed socket";
            // The peer closed with data unread, which gives ECONNRESET here rather than end of
            // file.
            EXPECT_EQ(errno, ECONNRESET);
            close(sv[1]);
        }
    }
}

TEST_F(MessageLoopTest, SocketReadsAreLevelTriggeredAndANegativeResultClosesIt) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    probe p;
    // No time-out, so only data or the end of the message triggers callbacks.
    ASSERT_NE(sock_message_notify(loop_, sv[0], probe_read, probe_free, &p, nullptr), nullptr);
    ASSERT_EQ(write(sv[1], "ab", 2), 2);
    // Two calls for one write of two bytes: probe_read takes one byte per call, so the second call
    // comes only from level triggering.
    ASSERT_TRUE(p.wait([&] { return p.calls == 2; }));
    EXPECT_EQ(p.get_frees(), 0);

    // 'x' makes probe_read return -1, which ends the message.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    ASSERT_TRUE(p.wait([&] { return p.frees == 1; }));
    sync_barrier();
    {
        std::lock_guard<std::mutex> g(p.mu);
        EXPECT_EQ(p.bytes, "abx");
        EXPECT_EQ(p.calls, 3);
        EXPECT_EQ(p.frees, 1);
        EXPECT_TRUE(p.freed_after_call);
        // No call was a time-out: every callback saw exactly EV_READ.
        for (uint16_t f : p.flags) EXPECT_EQ(f, EV_READ);
    }
    char c;
    // All written bytes were read before the loop closed sv[0], so the test end sees end of file
    // (0), not a reset.
    EXPECT_EQ(read(sv[1], &c, 1), 0) << "closed by the loop";
    close(sv[1]);
    EXPECT_TRUE(logged("event_callback add sock message_id"));
    // The debug line includes the descriptor number of the registered socket.
    EXPECT_TRUE(logged(" fd " + std::to_string(sv[0])));
}

TEST_F(MessageLoopTest, SocketTimeOutCallsTheReadCallbackWithTimeoutFlag) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    probe p;
    // 50 ms with no data written, so the time-out is the only event that can fire.
    timeval timeout{0, 50000};
    ASSERT_NE(sock_message_notify(loop_, sv[0], probe_read, probe_free, &p, &timeout), nullptr);
    // The time-out call returns -1 in probe_read, so waiting for the free also waits for that
    // call.
    ASSERT_TRUE(p.wait([&] { return p.frees == 1; }));
    std::lock_guard<std::mutex> g(p.mu);
    ASSERT_EQ(p.flags.size(), 1u);
    EXPECT_EQ(p.flags[0], EV_TIMEOUT);
    // Only the test's end is closed here; sv[0] was closed by the loop when the message ended.
    close(sv[1]);
}

TEST_F(MessageLoopTest, IdsCountUpAndWrapToZero) {
    // A fresh loop hands out 0 first.
    EXPECT_EQ(get_message_count(loop_), 0u);
    // next_id is guarded by the loop mutex, so it is written under that mutex.
    pthread_mutex_lock(&loop_->mutex);
    loop_->next_id = MESSAGE_ID_MAX - 1;
    pthread_mutex_unlock(&loop_->mutex);
    // The expected values show that get_message_count returns the current id and then advances it:
    // 268435453 here, 268435454 for the message below, then a wrap to 0 and then 1.
    EXPECT_EQ(get_message_count(loop_), 268435453u);
    probe p;
    message_body_t *msg = async_message_notify(loop_, probe_call, probe_free, &p, nullptr);
    (void)msg;  // one-shot: may already be freed
    EXPECT_EQ(get_message_count(loop_), 0u) << "the message took 268435454";
    EXPECT_EQ(get_message_count(loop_), 1u);
    sync_barrier();
    EXPECT_TRUE(logged("add async message_id 268435454"));
}

TEST_F(MessageLoopTest, PostsFromManyThreadsAllRunOnce) {
    // 4 × 250 = 1000 one-shot posts, all racing on the queue.
    constexpr int kThreads = 4, kPosts = 250;
    probe p;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i)
                async_message_notify(loop_, probe_call, probe_free, &p, nullptr);
        });
    // Joining first means every post was queued before the wait begins, so exactly 1000 frees are
    // expected.
    for (auto &t : posters) t.join();
    // Each free follows its call, so matching frees and calls shows no post was lost or run twice.
    ASSERT_TRUE(p.wait([&] { return p.frees == kThreads * kPosts; }));
    EXPECT_EQ(p.get_calls(), kThreads * kPosts);
}

TEST(MessageLoopLifecycle, StartAndStopRepeatedly) {
    // Fifty create and destroy cycles check that the thread starts and is joined cleanly each
    // time.
    for (int i = 0; i < 50; ++i) {
        message_loop *loop = init_message_loop();
        ASSERT_NE(loop, nullptr);
        // init_message_loop also creates the libevent base.
        ASSERT_NE(loop->base, nullptr);
        EXPECT_EQ(destroy_message_loop(loop), 0);
    }
}

TEST(MessageLoopLifecycle, DestroyOnItsOwnThreadIsRefused) {
    message_loop *loop = init_message_loop();
    ASSERT_NE(loop, nullptr);
    auto self_destroy = [](void *d) -> void * {
        return reinterpret_cast<void *>(
            (intptr_t)destroy_message_loop(static_cast<message_loop *>(d)));
    };
    // From the loop thread, destroy returns -1 and leaves the loop running, so the destroy below
    // still succeeds with 0.
    EXPECT_EQ((intptr_t)sync_message_notify(loop, self_destroy, loop), -1);
    EXPECT_EQ(destroy_message_loop(loop), 0);
}

TEST(MessageLoopLifecycle, SyncCallOnItsOwnLoopThreadRunsInPlace) {
    message_loop *loop = init_message_loop();
    ASSERT_NE(loop, nullptr);
    auto nested = [](void *d) -> void * {
        // Called on the loop thread itself: it must run the function directly instead of queueing
        // it and waiting on its own thread.
        return sync_message_notify(static_cast<message_loop *>(d), loop_thread_of, nullptr);
    };
    void *inner = sync_message_notify(loop, nested, loop);
    EXPECT_TRUE(pthread_equal((pthread_t)inner, loop->loop_thread));
    EXPECT_EQ(destroy_message_loop(loop), 0);
}

// Messages still queued when the loop leaves are freed without running;
// a synchronous caller among them is woken with no result.
TEST(MessageLoopLifecycle, DestroyFreesQueuedMessagesWithoutRunningThem) {
    message_loop *loop = init_message_loop();
    ASSERT_NE(loop, nullptr);
    gate g;
    // The loop thread is parked, so it cannot take anything from the queue until release().
    ASSERT_TRUE(g.close_on(loop));

    // destroy blocks while the loop thread is parked, so it runs on its own thread.
    std::thread destroyer([loop] { EXPECT_EQ(destroy_message_loop(loop), 0); });
    // The exit request is the only active event while the gate callback runs.
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Spins until the exit request has been made active, so the posts below come after the loop
    // was told to leave.
    while (event_base_get_num_events(loop->base, EVENT_BASE_COUNT_ACTIVE) < 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(event_base_get_num_events(loop->base, EVENT_BASE_COUNT_ACTIVE), 1);

    probe a, b;
    async_message_notify(loop, probe_call, probe_free, &a, nullptr);
    async_message_notify(loop, probe_call, probe_free, &b, nullptr);
    bool sync_ran = false;
    void *sync_result = &sync_ran;
    // sync_message_notify blocks until the loop wakes it, so it also needs its own thread.
    std::thread waiter([&] {
        sync_result = sync_message_notify(
            loop,
            [](void *d) -> void * {
                *static_cast<bool *>(d) = true;
                return d;
            },
            &sync_ran);
    });
    // Waits for three entries (a, b and the sync call), so all of them are queued before the loop
    // is released.
    for (;;) {
        pthread_mutex_lock(&loop->mutex);
        int queued = list_size(&loop->queue);
        pthread_mutex_unlock(&loop->mutex);
        if (queued == 3 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::yield();
    }
    // The loop now leaves and must free the three queued messages rather than run them.
    g.release();
    waiter.join();
    destroyer.join();

    // The waiter got nullptr, not the callback's result, and the callback never ran.
    EXPECT_EQ(sync_result, nullptr);
    EXPECT_FALSE(sync_ran);
    for (probe *p : {&a, &b}) {
        EXPECT_EQ(p->calls, 0);
        EXPECT_EQ(p->frees, 1);
    }
}

}  // namespace
