/*
 * Provides three queues behind ZvQueue: a serial queue with one thread, a concurrent queue whose
 * workers grow up to a width and end when idle, and a manual queue that runs only when a test
 * drives it on a virtual clock. The threaded queues keep their work in a State shared with their
 * threads, so a block may destroy its own queue. Delayed work is held as ZvWorkItem, which runs at
 * most once and never after it is cancelled.
 */
#include "platform/zv_queue.h"

#include <pthread.h>

#include <semaphore>

namespace zvacc {

void ZvWorkItem::perform() {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The function is moved out under the lock and run outside it, so a later perform, or one
        // after a cancel, does nothing.
        if (cancelled_ || done_) return;
        done_ = true;
        fn = std::move(fn_);
    }
    fn();
}

// Delayed blocks whose time has come join the ready ones, in time order.
static void moveDueTimers(
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<ZvWorkItem>> &timers,
    std::deque<std::function<void()>> &ready, std::chrono::steady_clock::time_point now) {
    // Items due at the same time keep their insertion order, because the multimap places equal
    // keys after existing ones.
    while (!timers.empty() && timers.begin()->first <= now) {
        auto item = timers.begin()->second;
        timers.erase(timers.begin());
        ready.push_back([item] { item->perform(); });
    }
}

ZvSerialQueue::ZvSerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    // The thread captures the shared State rather than this, so it can outlive the queue object.
    thread_ = std::thread([s = state_] { run(*s); });
    // Thread names are limited to 15 characters: keep the tail of the label.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

ZvSerialQueue::~ZvSerialQueue() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) {
        // Inside one of our blocks: the thread keeps its state and ends by itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

// Notified under the lock: once it is released the block may run and free
// this queue, so nothing here touches the queue after that.
void ZvSerialQueue::async(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ready.push_back(std::move(fn));
    state_->cv.notify_one();
}

void ZvSerialQueue::sync(std::function<void()> fn) {
    if (isCurrent()) {  // would wait for itself: run in place
        fn();
        return;
    }
    // These locals live on the caller's stack, which is only safe because the caller waits below
    // until the block has finished.
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    async([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        done_cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    done_cv.wait(lock, [&] { return done; });
}

void ZvSerialQueue::asyncAfter(std::chrono::milliseconds delay, std::shared_ptr<ZvWorkItem> item) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Delayed items are accepted even after stopping; run drops them once no ready work is left.
    state_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(item));
    state_->cv.notify_one();
}

bool ZvSerialQueue::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

// Touches only s: the queue itself may be gone once a block has run.
void ZvSerialQueue::run(State &s) {
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        moveDueTimers(s.timers, s.ready, now);
        if (!s.ready.empty()) {
            auto fn = std::move(s.ready.front());
            s.ready.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;  // captured objects die outside the lock
            lock.lock();
            continue;
        }
        // Stopping is checked only after ready is empty, so blocks queued before the destructor
        // still run; pending timers are dropped.
        if (s.stopping) return;
        if (s.timers.empty())
            s.cv.wait(lock);
        else
            s.cv.wait_until(lock, s.timers.begin()->first);
    }
}

ZvConcurrentQueue::ZvConcurrentQueue(std::string label, size_t width, std::chrono::milliseconds idle)
    : label_(std::move(label)), width_(width ? width : 1), idle_(idle), state_(std::make_shared<State>()) {}

ZvConcurrentQueue::~ZvConcurrentQueue() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stopping = true;
    // Pending delayed items are dropped, but blocks already in ready still run.
    state_->timers.clear();
    state_->cv.notify_all();
    // From inside a block the workers finish on their own.
    if (state_->workers.count(std::this_thread::get_id())) return;
    // Each worker erases itself on exit, and the last one notifies ended.
    state_->ended.wait(lock, [&] { return state_->workers.empty(); });
}

void ZvConcurrentQueue::startWorkerLocked() {
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    std::thread t([s = state_, idle = idle_, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        run(s, idle);
    });
    // Inserted under the caller's lock, which the new thread must take before it can erase its own
    // id.
    state_->workers.insert(t.get_id());
    t.detach();
}

void ZvConcurrentQueue::async(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ready.push_back(std::move(fn));
    // A worker is added only when queued blocks outnumber idle workers and the width allows. For
    // example, two idle workers and three ready blocks start a third worker.
    if (state_->ready.size() > state_->idle && state_->workers.size() < width_) startWorkerLocked();
    state_->cv.notify_one();
}

void ZvConcurrentQueue::sync(std::function<void()> fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    // The semaphore lives on the caller's stack, which stays valid because acquire waits for the
    // block.
    std::binary_semaphore done{0};
    async([&] {
        fn();
        done.release();
    });
    done.acquire();
}

void ZvConcurrentQueue::asyncAfter(std::chrono::milliseconds delay, std::shared_ptr<ZvWorkItem> item) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // After stopping, delayed items are dropped.
    if (state_->stopping) return;
    state_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(item));
    // Ensures at least one worker is alive to watch the timers.
    if (state_->workers.empty()) startWorkerLocked();
    state_->cv.notify_all();  // a waiting worker may need to wake earlier
}

bool ZvConcurrentQueue::isCurrent() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->workers.count(std::this_thread::get_id()) != 0;
}

void ZvConcurrentQueue::run(std::shared_ptr<State> sp, std::chrono::milliseconds idle) {
    State &s = *sp;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        moveDueTimers(s.timers, s.ready, now);
        if (!s.ready.empty()) {
            auto fn = std::move(s.ready.front());
            s.ready.pop_front();
            // Wakes another worker when more blocks are waiting than this one can take.
            if (!s.ready.empty()) s.cv.notify_one();  // more work than this worker
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
            continue;
        }
        if (s.stopping) break;
        // Waits until the idle period ends or the next timer is due, whichever comes first.
        auto until = now + idle;
        if (!s.timers.empty() && s.timers.begin()->first < until) until = s.timers.begin()->first;
        // async reads this count to decide whether to start another worker.
        s.idle++;
        auto waited = s.cv.wait_until(lock, until);
        s.idle--;
        // Idle long enough: end, unless this is the last worker and delayed
        // blocks still wait for their time.
        if (waited == std::cv_status::timeout && s.ready.empty() && !s.stopping &&
            std::chrono::steady_clock::now() >= now + idle && (s.timers.empty() || s.workers.size() > 1))
            break;
    }
    // Erased under the lock; the last worker to leave wakes the destructor.
    s.workers.erase(std::this_thread::get_id());
    if (s.workers.empty()) s.ended.notify_all();
}

ZvQueue &zvMainQueue() {
    // Never deleted, so the main thread is never joined at exit.
    static ZvSerialQueue *q = new ZvSerialQueue("zv.main");
    return *q;
}

ZvQueue &zvGlobalQueue() {
    // Never deleted; it allows up to 64 workers with the default idle period.
    static ZvConcurrentQueue *q = new ZvConcurrentQueue("zv.global", 64);
    return *q;
}

// Nothing runs until a test calls runOne, runPending, advance or sync.
void ZvManualQueue::async(std::function<void()> fn) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    ready_.push_back(std::move(fn));
}

void ZvManualQueue::sync(std::function<void()> fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    bool done = false;
    async([&] {
        fn();
        done = true;
    });
    // Drives the queue on the caller's thread, running earlier blocks first, until this block has
    // run or the queue is empty.
    while (!done && runOne()) {
    }
}

void ZvManualQueue::asyncAfter(std::chrono::milliseconds delay, std::shared_ptr<ZvWorkItem> item) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // The due time is on the virtual clock, counted from the current now_ms_.
    timers_.emplace(now_ms_ + delay.count(), std::move(item));
}

bool ZvManualQueue::runOne() {
    std::function<void()> fn;
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (ready_.empty()) return false;
        fn = std::move(ready_.front());
        ready_.pop_front();
    }
    // Saved and restored, so a nested runOne inside a block hands back the outer value when it
    // returns.
    auto outer = running_;
    running_ = std::this_thread::get_id();
    fn();
    running_ = outer;
    return true;
}

size_t ZvManualQueue::runPending() {
    size_t n = 0;
    while (runOne()) n++;
    return n;
}

void ZvManualQueue::advance(std::chrono::milliseconds by) {
    int64_t until;
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        until = now_ms_ + by.count();
    }
    for (;;) {
        // Ready blocks run before each due timer, and the clock steps to each due time in order.
        // For example, with now at 0 and timers at 30 and 80, advance(100) fires the first at 30,
        // the second at 80, and ends at 100. A timer that a block schedules within the window also
        // fires.
        runPending();
        std::shared_ptr<ZvWorkItem> item;
        {
            std::lock_guard<std::recursive_mutex> lock(mu_);
            if (timers_.empty() || timers_.begin()->first > until) break;
            now_ms_ = timers_.begin()->first;
            item = timers_.begin()->second;
            timers_.erase(timers_.begin());
        }
        async([item] { item->perform(); });
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        now_ms_ = until;
    }
    runPending();
}

std::chrono::milliseconds ZvManualQueue::now() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return std::chrono::milliseconds(now_ms_);
}

size_t ZvManualQueue::pendingCount() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return ready_.size();
}

}  // namespace zvacc
