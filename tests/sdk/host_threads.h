// A host program's threads for tests of what the SDK does with them: the
// host's main thread serving blocks handed to it, a recorder of callbacks
// with the host's reactions, and a proxy plug-in that hands work to the
// main thread and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/zv_queue.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "test_services.h"
#include "zvacc/zvacc.h"

namespace zvacc::test {

// The host's main thread as a host program has it: blocks handed to it run
// when it serves them. Every wait of a hand-over is bounded, so that a
// deadlock shows as a failed hand-over, not as a test that hangs.
class HostMain {
  public:
    static constexpr auto kBound = std::chrono::seconds(20);
    bool onMain() const { return std::this_thread::get_id() == id_; }
    void post(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mu_);
        blocks_.push_back(std::move(fn));
        cv_.notify_all();
    }
    // Runs fn on the main thread and waits until it ran: at once on it.
    void runAndWait(const std::function<void()> &fn) {
        if (onMain()) return fn();
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        post([fn, ran] {
            fn();
            ran->set_value();
        });
        if (done.wait_for(kBound) != std::future_status::ready) failedHandOvers++;
    }
    // Waits, serving nothing, until a block has been handed over (true) or
    // the bound passes (false).
    bool waitForHandOver() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kBound, [&] { return !blocks_.empty(); });
    }
    // Serves blocks, and calls tick between them, until done() holds (true)
    // or the bound passes (false).
    bool serveUntil(const std::function<bool()> &done, const std::function<void()> &tick) {
        auto until = std::chrono::steady_clock::now() + 3 * kBound;
        for (;;) {
            tick();
            if (done()) return true;
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mu_);
                // Woken by a block; the conditions may change without one.
                cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !blocks_.empty(); });
                if (!blocks_.empty()) {
                    fn = std::move(blocks_.front());
                    blocks_.pop_front();
                }
            }
            if (fn) fn();
            if (std::chrono::steady_clock::now() > until) return false;
        }
    }
    std::atomic<int> failedHandOvers{0};

  private:
    std::thread::id id_ = std::this_thread::get_id();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
};

// Host callbacks recorded from whatever thread delivers them; the hooks
// are the host's reactions.
class HostRecorder : public Recorder {
  public:
    std::function<void()> onSuccess, onStarted;
    void onAccSuccess(const std::string &ip, int64_t port) override {
        Recorder::onAccSuccess(ip, port);
        if (auto hook = std::exchange(onSuccess, nullptr)) hook();
    }
    void onAccStatusChange(int64_t status, int64_t code, int64_t type) override {
        Recorder::onAccStatusChange(status, code, type);
        if (status == rawValue(AccStatus::started))
            if (auto hook = std::exchange(onStarted, nullptr)) hook();
    }
    void onStopZvAcc(int64_t code, const std::string &msg) override {
        add("advice " + std::to_string(code) + " " + msg);
    }
    bool saw(const std::string &event) {
        std::lock_guard<std::mutex> lock(mu);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
};

// A proxy plug-in that may hand work to the host's main thread when it is
// enabled, and wait for it.
class MainThreadProxyPlugin : public AccProxyPlugin {
  public:
    explicit MainThreadProxyPlugin(HostMain &main) : main_(main) {}
    uint16_t getSocksPort() override { return port; }
    std::string getServerIp() override { return "127.0.0.1"; }
    void enableProxyWithEnable(bool on) override {
        if (on)
            if (auto work = std::exchange(onMain, nullptr)) main_.runAndWait(work);
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(on);
    }
    std::vector<bool> settled() {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
    uint16_t port = 4321;
    std::function<void()> onMain;

  private:
    HostMain &main_;
    std::mutex mu;
    std::vector<bool> calls;
};

// A log plug-in that hands work to the host's main thread from one of its
// calls ("checkConfig" or "flush"), once, and waits for it.
class MainThreadLogPlugin : public AccLogPlugin {
  public:
    explicit MainThreadLogPlugin(HostMain &main) : main_(main) {}
    void upLoadLogCacheIfNeed() override {}
    int64_t getLogLevel() override { return -1; }
    void writeLogWithMessage(const std::string &) override {}
    void flushLogCacheToFile() override { hand("flush"); }
    void uploadLogFile() override {}
    void checkConfigWithIsWifi(bool) override { hand("checkConfig"); }
    std::string handsFrom;
    std::function<void()> onMain;

  private:
    void hand(const std::string &call) {
        if (call == handsFrom)
            if (auto work = std::exchange(onMain, nullptr)) main_.runAndWait(work);
    }
    HostMain &main_;
};

// The host executors a stop told during a start's change is tried under, and
// where that stop comes from.
enum class Executor { defaultQueue, runsAtOnce, handsToMain };
enum class StopFrom { successCallback, mainOnReadingStarted, mainWhilePluginWaits };
inline const std::pair<Executor, const char *> kExecutors[] = {
    {Executor::defaultQueue, "default queue"},
    {Executor::runsAtOnce, "an executor that runs each block at once"},
    {Executor::handsToMain, "an executor that hands each block to the main thread"},
};
inline const std::pair<StopFrom, const char *> kStops[] = {
    {StopFrom::successCallback, "stop() from onAccSuccess"},
    {StopFrom::mainOnReadingStarted, "the main thread's stop() as it reads started"},
    {StopFrom::mainWhilePluginWaits, "the main thread's stop() while the plug-in waits for it"},
};
inline void useExecutor(ZvAccClient &client, Executor e, HostMain &main) {
    switch (e) {
        case Executor::defaultQueue:
            ZvCallbackManager::setCallbackQueue(std::make_shared<ZvSerialQueue>("host-callbacks"));
            break;
        case Executor::runsAtOnce:
            client.setupCallbackQueue([](std::function<void()> fn) { fn(); });
            break;
        case Executor::handsToMain:
            client.setupCallbackQueue([&main](std::function<void()> fn) { main.runAndWait(fn); });
            break;
    }
}

}  // namespace zvacc::test
