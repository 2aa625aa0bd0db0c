// Hostile JSON for the measurement settings, their options and every kind of
// app-extension message. Whatever reads must write, and what it writes must
// read back and write the same text again: the two processes pass these
// forms back and forth, so one round trip may settle numbers into their
// shortest form but must not drift after that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "zvacc/zv_measure_config.h"

using namespace zvacc;

namespace {

// Read, write, read, write: the two written texts agree.
template <typename Decode, typename Encode>
void settles(const std::string &text, Decode decode, Encode encode) {
    auto first = decode(text);
    if (!first) return;
    const std::string written = encode(*first.value);
    auto second = decode(written);
    if (!second) abort();
    if (encode(*second.value) != written) abort();
}

template <typename R>
std::string written_or_abort(const ZvResult<R> &r) {
    if (!r) abort();
    return *r.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    settles(text, ZvMeasureConfig::fromJson, [](const std::shared_ptr<ZvMeasureConfig> &c) {
        (void)c->description();
        return written_or_abort(c->toJson());
    });
    settles(text, ZvAdditionalOptions::fromJson,
            [](const std::shared_ptr<ZvAdditionalOptions> &o) {
                (void)o->description();
                return written_or_abort(o->toJson());
            });
    auto enc = [](const auto &m) {
        (void)zv_msg_case_name(m);
        return zv_msg_encode(m);
    };
    settles(text, zv_app_msg_decode, enc);
    settles(text, zv_vpn_msg_decode, enc);
    settles(text, zv_vpn_core_msg_decode, enc);
    settles(text, zv_measure_msg_decode, enc);
    settles(text, zv_ip_list_decode, [](const ZvIpList &l) { return zv_ip_list_encode(l); });
    return 0;
}
