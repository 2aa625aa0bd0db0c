// A host program: configures the SDK, registers its callbacks and starts
// SOCKS5-mode acceleration; it then waits for the outcome and stops.
#include <zvacc/zvacc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace zvacc;

class HostCallbacks : public AccCallback {
  public:
    void onAccSuccess(const std::string &ip, int64_t port) override {
        std::printf("accelerating via %s:%lld\n", ip.c_str(), static_cast<long long>(port));
        finish();
    }
    void onAccFail(const ZvError &error) override {
        // An engine failure comes with its positive code and its text as the
        // description; the SDK's own (registration's too) with a negative
        // code, the engine's text, if any, as the failure reason.
        std::printf("acceleration failed: %lld %s\n", static_cast<long long>(error.code()),
                    error.localizedDescription().c_str());
        if (auto reason = error.localizedFailureReason()) std::printf("reason: %s\n", reason->c_str());
        finish();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; });
    }

  private:
    void finish() {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

int main() {
    auto client = ZvAccClient::shared();
    client->setupLogLevel(LogLevel::info);
    client->setupDatakey("my-data-key", "my-device-id");
    // What the service operator gives you; unset, registration fails saying so.
    // client->setupRegisterEndpoints(RegEnv::prod, "reg1.example.com", "reg2.example.com");
    auto callbacks = std::make_shared<HostCallbacks>();  // the SDK holds it weakly: keep it
    client->registerAccCallback(callbacks);

    auto config = std::make_shared<AccConfig>();
    config->accMode = AccMode::redundant;
    config->pingInterval = 2;
    config->socksProxyPort = 1080;
    config->socksUsername = "user";
    config->socksPassword = "secret";
    // config->nodeTrustPins = {"<SHA-256 of the node's public key, 64 hex digits>"};

    client->setAccType(AccType::socks5);
    client->start(config);  // the outcome arrives through the callbacks
    callbacks->wait();
    client->stop();
    std::printf("status: %s\n", description(client->status()).c_str());
    return 0;
}
