// A VPN-mode app built from the installed headers alone, for the package
// test: it starts a tunnel configuration whose provider the tunnel host
// ($ZV_TUNNEL_HOST_SOCKET) does not have, and prints the outcome and the
// SDK's log lines, which must say why.
#include <zvacc/zvacc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace zvacc;

class Host : public AccCallback, public ZvLoggerDelegate {
  public:
    void onAccSuccess(const std::string &, int64_t) override { done("started"); }
    void onAccFail(const ZvError &error) override {
        done("acceleration failed: " + std::to_string(error.code()) + " " + error.localizedDescription());
    }
    void didReceiveLog(const std::string &line) override {
        std::lock_guard<std::mutex> lock(mu_);
        std::printf("log: %s\n", line.c_str());
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; });
    }

  private:
    void done(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu_);
        std::printf("%s\n", what.c_str());
        finished_ = true;
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false;
};

int main(int argc, char **argv) {
    const char *provider = argc > 1 ? argv[1] : "com.example.app.tunnel";
    auto host = std::make_shared<Host>();
    auto client = ZvAccClient::shared();
    client->setupLogLevel(LogLevel::info);
    client->setupLogDelegate(host);
    client->registerAccCallback(host);
    client->setAccType(AccType::vpn);

    // The host's own node and token (no data key: nothing to register).
    auto config = std::make_shared<AccConfig>();
    config->vpnName = "package-test";
    config->vpnTargetBundleId = provider;
    config->groupId = "group.example.app";
    config->node = std::make_shared<AccNode>(std::vector<std::string>{"192.0.2.1"}, 4433);
    config->token = "host-token";
    for (const char *key : {AccConfig::KEY_SECRET_KEY_ID, AccConfig::KEY_CIPHERTEXT, AccConfig::KEY_SIGNTURE})
        config->setString("", key);
    client->start(config);
    if (!host->wait()) std::printf("no outcome\n");
    client->stop();
    return 0;
}
