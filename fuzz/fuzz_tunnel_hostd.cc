// Hostile apps and extensions against the tunnel host's request handling:
// the input is a list of records (1 byte: who, 2 bytes big-endian: length,
// the bytes), each fed through that peer's frame reader into the handler.
// Who: 0 to 3 the two connections of the apps of two allowed uids, 4 a
// refused uid connecting, 5 and 6 the extension of a running tunnel of each
// uid, 7 the deadlines passing, 8 an extension exiting. Nothing may throw or crash; queues stay in
// their bound; at most one tunnel holds the network settings; closed
// connections go.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/tunnel_hostd/hostd.h"

using namespace zvacc;

namespace {

class FakeNet : public ZvTunnelNetApi {
  public:
    bool apply(const std::string &name, const ZvCheckedSettings &, std::string *error) override {
        if (name.find("zvtun") != 0) abort();
        applied[name]++;
        if (error) error->clear();
        return true;
    }
    int tunFd(const std::string &) const override { return -1; }
    void remove(const std::string &name) override { applied.erase(name); }
    std::map<std::string, int> applied;
};

class FakeSystem : public ZvHostdSystem {
  public:
    ZvTunnelNetApi &net() override { return net_; }
    std::optional<std::string> spawn(const ZvHostdProvider &, uid_t, gid_t, const std::string &, pid_t *pid,
                                     int *fd) override {
        *pid = nextPid++;
        *fd = -1;
        return std::nullopt;
    }
    void kill(pid_t) override {}
    bool safeDataRoot(const std::string &dir, uid_t) override { return !dir.empty() && dir[0] == '/'; }
    std::optional<std::string> loadConfigs(uid_t uid) override {
        auto it = stored.find(uid);
        if (it == stored.end()) return std::nullopt;
        return it->second;
    }
    bool storeConfigs(uid_t uid, const std::string &text) override {
        stored[uid] = text;
        return true;
    }
    FakeNet net_;
    std::map<uid_t, std::string> stored;
    pid_t nextPid = 1000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FakeSystem sys;
    ZvHostdOptions opt;
    opt.limits.connectionsPerUid = 2;
    opt.limits.configsPerUid = 4;
    opt.limits.configBytes = 512;
    opt.limits.tunnelsPerUid = 2;
    opt.limits.queueBytes = 4 * kZvTunnelFrameMax;
    ZvHostdRegistry reg;
    reg.path = "/etc/registry.json";
    reg.uids = {1000, 1001};
    reg.providers["com.test.ext"] = {"/bin/true", {}};
    ZvHostd h(opt, reg, sys);
    std::shared_ptr<ZvHostd::Conn> apps[2][2];
    for (int u = 0; u < 2; u++)
        for (auto &c : apps[u]) c = h.addClient(-1, 1000 + u, 1000 + u);
    if (h.addClient(-1, 1000, 1000)) abort();  // over the connection bound

    size_t i = 0;
    while (i + 3 <= size) {
        uint8_t who = data[i] % 9;
        size_t len = (size_t)data[i + 1] << 8 | data[i + 2];
        i += 3;
        len = std::min(len, size - i);
        const char *p = reinterpret_cast<const char *>(data + i);
        i += len;
        if (who <= 3) {
            auto &c = apps[who / 2][who % 2];
            if (c && !c->dead) h.clientBytes(c, p, len);
            while (c && !c->dead && c->more) h.clientFrames(c);
        } else if (who == 4) {
            if (h.addClient(-1, 4242, 4242)) abort();
        } else if (who <= 6) {
            for (auto &[k, t] : h.tunnels())
                if (t->link && (k.first == (uid_t)(1000 + who - 5))) {
                    h.extensionBytes(*t, p, len);
                    break;
                }
        } else if (who == 7) {
            h.timers(ZvHostd::Clock::now() + std::chrono::hours(1));
        } else {
            for (auto &[k, t] : h.tunnels())
                if (t->pid > 0) {
                    h.childExited(t->pid);
                    break;
                }
        }
        for (auto &[id, c] : h.clients())
            if (c->queued > h.limits().queueBytes) abort();
        int holders = 0;
        for (auto &[k, t] : h.tunnels()) {
            holders += t->hasNet;
            if (t->link && t->link->queued > 2 * h.limits().queueBytes) abort();
            if (t->link && t->link->fdsQueued > ZvHostd::kFdsQueuedMax) abort();
        }
        if (holders > 1 || sys.net_.applied.size() > 1) abort();
        h.sweep();
        for (auto &[id, c] : h.clients())
            if (c->dead) abort();
    }
    h.endAll();
    if (!sys.net_.applied.empty()) abort();
    return 0;
}
