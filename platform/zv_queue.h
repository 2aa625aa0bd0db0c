// zv_queue: work queues for the SDK layer. A serial queue runs one block at a
// time in submission order; delayed blocks run when their time has come and
// can be cancelled through the work item they return. ZvSerialQueue owns one
// thread; ZvConcurrentQueue runs blocks side by side on a pool that grows on
// demand up to its width; ZvManualQueue is the fake for tests: nothing runs
// until the test drains it, and its clock moves only when the test advances it.
// zvMainQueue() and zvGlobalQueue() are the process-wide queues.
// libZvVadAZU.so exports the queues, so that a library loaded beside it
// (the log plug-in) shares one main queue with the SDK and the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zvacc/zv_export.h"

namespace zvacc {

// A cancellable block. Cancelling before it runs keeps it from running.
class ZVACC_API ZvWorkItem {
  public:
    explicit ZvWorkItem(std::function<void()> fn) : fn_(std::move(fn)) {}
    void cancel() {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard<std::mutex> lock(mu_);
        return cancelled_;
    }
    // Runs the block unless it was cancelled; a block runs at most once.
    void perform();

  private:
    mutable std::mutex mu_;
    bool cancelled_ = false;
    bool done_ = false;
    std::function<void()> fn_;
};

class ZVACC_API ZvQueue {
  public:
    virtual ~ZvQueue() = default;
    virtual void async(std::function<void()> fn) = 0;
    // Runs fn on the queue and waits for it. Not to be called from the queue itself.
    virtual void sync(std::function<void()> fn) = 0;
    virtual void asyncAfter(std::chrono::milliseconds delay, std::shared_ptr<ZvWorkItem> item) = 0;
    // True on the queue's own thread (inside one of its blocks).
    virtual bool isCurrent() const = 0;
    virtual const std::string &label() const = 0;
};

class ZVACC_API ZvSerialQueue : public ZvQueue {
  public:
    explicit ZvSerialQueue(std::string label);
    // Blocks already queued still run, delayed ones are dropped, then the
    // thread ends. Dropped by the last owner inside one of its own blocks, it
    // does not wait: the thread finishes that block and the queued ones, then
    // ends on its own.
    ~ZvSerialQueue() override;
    void async(std::function<void()> fn) override;
    void sync(std::function<void()> fn) override;
    void asyncAfter(std::chrono::milliseconds delay, std::shared_ptr<ZvWorkItem> item) override;
    bool isCurrent() const override;
    const std::string &label() const override { return label_; }

  private:
    // Everything the thread touches. The thread holds a reference, so the
    // record outlives a queue freed from inside one of its blocks.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> ready;
        std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<ZvWorkItem>> timers;
        bool stopping = false;
    };
    static void run(State &s);
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Blocks start in submission order and run side by side, at most `width` at
// once. A worker starts when a block is queued and none is idle; a worker idle
// for `idle` ends, so a quiet queue holds no thread. Blocks may wait on each
// other only up to the width.
class ZVACC_API ZvConcurrentQueue : public ZvQueue {
  public:
    ZvConcurrentQueue(std::string label, size_t width,
                      std::chrono::milliseconds idle = std::chrono::seconds(2));
    // Blocks already queued still run, delayed ones are dropped; waits for the
    // workers unless called from one of them.
    ~ZvConcurrentQueue() override;
    void async(std::function<void()> fn) override;
    // Runs fn on a worker and waits; from inside one of the queue's blocks it
    // runs in place.
    void sync(std::function<void()> fn) override;
    void asyncAfter(std::chrono::milliseconds delay, std::shared_ptr<ZvWorkItem> item) override;
    bool isCurrent() const override;
    const std::string &label() const override { return label_; }
    size_t width() const { return width_; }

  private:
    // Shared with the workers, which are detached: a worker still ending
    // holds the record after the queue is gone.
    struct State {
        std::mutex mu;
        std::condition_variable cv;       // workers wait for blocks and timers
        std::condition_variable ended;    // the destructor waits for the last worker
        std::deque<std::function<void()>> ready;
        std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<ZvWorkItem>> timers;
        std::set<std::thread::id> workers;
        size_t idle = 0;
        bool stopping = false;
    };
    void startWorkerLocked();
    static void run(std::shared_ptr<State> s, std::chrono::milliseconds idle);
    std::string label_;
    size_t width_;
    std::chrono::milliseconds idle_;
    std::shared_ptr<State> state_;
};

// The process-wide serial queue where status notifications and other
// main-thread work run. Created on first use, never freed.
ZVACC_API ZvQueue &zvMainQueue();
// The process-wide concurrent queue of default priority (up to 64 blocks at
// once). Created on first use, never freed.
ZVACC_API ZvQueue &zvGlobalQueue();

// Test fake: blocks wait until runPending()/advance(); sync() runs the queue
// up to and including its block on the calling thread.
class ZvManualQueue : public ZvQueue {
  public:
    explicit ZvManualQueue(std::string label = "manual") : label_(std::move(label)) {}
    void async(std::function<void()> fn) override;
    void sync(std::function<void()> fn) override;
    void asyncAfter(std::chrono::milliseconds delay, std::shared_ptr<ZvWorkItem> item) override;
    bool isCurrent() const override { return running_ == std::this_thread::get_id(); }
    const std::string &label() const override { return label_; }

    // Runs every block that is ready (also those queued while running). Returns how many ran.
    size_t runPending();
    // Moves the clock forward, running timers as they come due, then ready blocks.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const;
    size_t pendingCount() const;

  private:
    bool runOne();
    std::string label_;
    mutable std::recursive_mutex mu_;
    std::deque<std::function<void()>> ready_;
    std::multimap<int64_t, std::shared_ptr<ZvWorkItem>> timers_;
    int64_t now_ms_ = 0;
    std::thread::id running_{};
};

}  // namespace zvacc
