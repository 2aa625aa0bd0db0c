// A scriptable tunnel extension for the tests and the benchmark. Start
// options: "start" = ok | fail | never | exit, "stop" = ok | hang. Messages
// "<verb>:<rest>": echo (reply rest), none (reply none), never (no
// completion), exit (exit at once), cancel (cancel with an error), whoami
// (uid gid groups), opt (reply the option named rest), settings (apply the
// JSON rest, reply "ok" or the error), post (rest "group dir id n": pass n
// channel messages), tty (open /dev/tty: "<pid> <sid> <result>"), persist
// (make its device persistent and its own), flood (rest n: n settings
// requests, reply its pid, then read nothing ever again), close (no reply:
// shut its connection and linger, until the host kills it).
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/zv_app_group_channel.h"
#include "platform/zv_packet_tunnel_provider.h"

using namespace zvacc;

namespace {

class TestProvider : public ZvPacketTunnelProvider {
  public:
    void startTunnel(const ZvTunnelOptions &options, Completion completion) override {
        options_ = options;
        auto it = options.find("start");
        std::string how = it == options.end() ? "ok" : it->second;
        auto st = options.find("stop");
        stop_ = st == options.end() ? "ok" : st->second;
        if (how == "ok") completion(std::nullopt);
        else if (how == "fail") completion(ZvTunnelError{7, "test", "start refused"});
        else if (how == "exit") _exit(4);
        else never_.push_back(completion);
    }
    void stopTunnel(std::function<void()> completion) override {
        if (stop_ != "hang") completion();
    }
    void handleAppMessage(const std::string &bytes, ReplyCompletion completion) override {
        size_t colon = bytes.find(':');
        std::string verb = bytes.substr(0, colon), rest = colon == std::string::npos ? "" : bytes.substr(colon + 1);
        if (verb == "echo") completion(bytes.substr(colon + 1));
        else if (verb == "none") completion(std::nullopt);
        else if (verb == "never") keep_.push_back(completion);
        else if (verb == "exit") _exit(3);
        else if (verb == "cancel") {
            completion(std::string("cancelling"));
            cancelTunnelWithError(ZvTunnelError{9, "test", "cancelled by test"});
        } else if (verb == "whoami") {
            gid_t groups[64];
            int n = getgroups(64, groups);
            std::string s = std::to_string(getuid()) + " " + std::to_string(getgid()) + " " + std::to_string(n);
            if (const char *d = getenv("ZV_DATA_DIR")) s += std::string(" ") + d;
            completion(s);
        } else if (verb == "opt") {
            auto it = options_.find(rest);
            completion(it == options_.end() ? std::nullopt : std::optional<std::string>(it->second));
        } else if (verb == "settings") {
            auto j = nlohmann::json::parse(rest, nullptr, false);
            bool none = j.is_null();  // "settings:null" removes them
            if (!j.is_object()) j = nlohmann::json::object();
            ZvTunnelNetworkSettings s;
            s.tunnelRemoteAddress = "127.0.0.1";
            if (j.contains("mtu")) s.mtu = j["mtu"].get<int64_t>();
            s.addresses = j.value("addresses", std::vector<std::string>{});
            s.subnetMasks = j.value("subnetMasks", std::vector<std::string>{});
            for (auto &r : j.value("includedRoutes", nlohmann::json::array()))
                s.includedRoutes.push_back({r.at(0).get<std::string>(), r.at(1).get<std::string>()});
            for (auto &r : j.value("excludedRoutes", nlohmann::json::array()))
                s.excludedRoutes.push_back({r.at(0).get<std::string>(), r.at(1).get<std::string>()});
            s.dnsServers = j.value("dnsServers", std::vector<std::string>{});
            setTunnelNetworkSettings(none ? std::nullopt : std::optional(s),
                                     [completion](std::optional<ZvTunnelError> e) {
                                         completion(e ? e->message : std::string("ok"));
                                     });
        } else if (verb == "post") {
            std::istringstream in(rest);
            std::string group, dir, id;
            int n = 0;
            in >> group >> dir >> id >> n;
            ZvAppGroupChannel ch(group, dir);
            int ok = 0;
            for (int i = 0; i < n; i++) ok += ch.passMessage(id, id + ":" + std::to_string(i));
            completion(std::to_string(ok));
        } else if (verb == "tty") {
            int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
            std::string result = fd >= 0 ? "opened" : strerror(errno);
            if (fd >= 0) close(fd);
            completion(std::to_string(getpid()) + " " + std::to_string(getsid(0)) + " " + result);
        } else if (verb == "persist") {
            int flow = packetFlow();
            bool ok = flow >= 0 && ioctl(flow, TUNSETPERSIST, 1) == 0 && ioctl(flow, TUNSETOWNER, getuid()) == 0;
            completion(ok ? std::string("ok") : std::string(strerror(errno)));
        } else if (verb == "close") {
            shutdown(atoi(getenv("ZV_TUNNEL_FD")), SHUT_RDWR);
            for (;;) pause();
        } else if (verb == "flood") {
            ZvTunnelNetworkSettings s;
            s.tunnelRemoteAddress = "127.0.0.1";
            s.addresses = {"10.0.7.1"};
            s.subnetMasks = {"255.255.255.252"};
            s.includedRoutes = {{"10.7.0.0", "255.255.0.0"}};
            for (int i = 0, n = std::stoi(rest); i < n; i++) setTunnelNetworkSettings(s, [](auto) {});
            completion(std::to_string(getpid()));
            for (;;) pause();  // what the host sends stays unread
        } else {
            completion(std::string("unknown"));
        }
    }

  private:
    ZvTunnelOptions options_;
    std::string stop_ = "ok";
    std::vector<Completion> never_;
    std::vector<ReplyCompletion> keep_;
};

}  // namespace

int main() {
    TestProvider p;
    return p.run();
}
