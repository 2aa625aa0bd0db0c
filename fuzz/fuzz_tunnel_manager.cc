// Hostile start options and app messages for the extension's tunnel manager.
// Input: one flag byte, then parts separated by a zero byte: the
// configuration option, the sync option, then one app message per part.
// Flag bits: 1 no options at all, 2 the configuration as text, 4 a sync
// option, 8 a stop at the end. Every request must be answered exactly once
// with a reply that reads back; measurement work is left unrun (it would
// register over the network).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/Core/VPN/zv_packet_tunnel_manager.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Utils/zv_logger.h"

using namespace zvacc;

namespace {

class IdleProvider : public ZvPacketTunnelProvider {
  public:
    void startTunnel(const ZvTunnelOptions &, Completion) override {}
    void stopTunnel(std::function<void()> done) override { done(); }
};

std::vector<std::string> parts(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find('\0', start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/zvfuzz-tunnel.XXXXXX";
    if (!mkdtemp(dir)) abort();
    setenv("ZV_DATA_DIR", dir, 1);
    ZvLogger::setSystemLogSink([](const std::string &) {});
    // Summaries stay in the process.
    zv_seams().sendMessage = [](const std::string &, bool, std::function<void(const std::string &)>) {};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t flags = data[0];
    auto ps = parts(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    auto measure = std::make_shared<ZvManualQueue>("measure");
    auto manager = ZvPacketTunnelManagerImpl::create(measure);
    IdleProvider provider;

    std::optional<ZvStartOptions> options;
    size_t next = 0;
    if (!(flags & 1)) {
        options.emplace();
        using K = ZvStartOptionValue::Kind;
        (*options)[kZvTunnelConfigKey] = {flags & 2 ? K::text : K::data, ps[next++]};
        if ((flags & 4) && next < ps.size()) (*options)[kZvTunnelSyncKey] = {K::data, ps[next++]};
    }
    int completions = 0;
    manager->startTunnel(&provider, options, [&](std::optional<ZvTunnelError>) { completions++; });
    // The idle provider has no host: the settings fail at once.
    if (completions != 1) abort();

    for (; next < ps.size(); next++) {
        int replies = 0;
        manager->handleAppMessage(ps[next], [&](std::optional<std::string> r) {
            replies++;
            if (!r || !zv_vpn_msg_decode(*r)) abort();
        });
        auto msg = zv_app_msg_decode(ps[next]);
        bool queued = msg && manager->accConfig() &&
                      (std::holds_alternative<ZvTunnel::startMeasure>(*msg.value));
        queued = queued || (msg && std::holds_alternative<ZvTunnel::stopMeasure>(*msg.value));
        if (replies != (queued ? 0 : 1)) abort();
    }
    if (flags & 8) manager->stopTunnel();
    ZvLogger::flush();
    return 0;
}
