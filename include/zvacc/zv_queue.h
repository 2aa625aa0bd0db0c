// zv_queue: the work queues a host shares with the SDK and its log plug-in.
// ZvQueue is the interface (a serial queue runs one block at a time in
// submission order; delayed blocks run when their time has come and can be
// cancelled through their work item). ZvConcurrentQueue runs blocks side by
// side on a pool that grows on demand up to its width. zvMainQueue() and
// zvGlobalQueue() are the process-wide queues: libZvVadAZU.so owns them, so
// the log plug-in and the host see the same ones.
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

}  // namespace zvacc
