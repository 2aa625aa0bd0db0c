// zv_queue: the SDK layer's queues. The interface, the concurrent queue and
// the process-wide queues are public (zvacc/zv_queue.h); ZvSerialQueue owns
// one thread and stays inside the library; ZvManualQueue is the fake for
// tests: nothing runs until the test drains it, and its clock moves only when
// the test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zvacc/zv_queue.h"

namespace zvacc {

class ZvSerialQueue : public ZvQueue {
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
