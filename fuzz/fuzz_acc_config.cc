// Hostile JSON for the SDK's models: the AccConfig form (as the VPN extension
// and the deep copy read it), a bare ZvValue, and a record of decode-or-default
// fields. A configuration that reads must write, read back equal, describe
// itself and turn into bridge settings without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/zv_path_monitor.h"
#include "sdk/Core/Models/zv_json.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Acc/zv_acc_setting.h"
#include "zvacc/zv_acc_config.h"

using namespace zvacc;

static ZvNetworkMonitor &monitor() {
    static auto m = ZvNetworkMonitor::create(
        std::make_shared<ZvFakePathMonitor>(), std::make_shared<ZvManualQueue>(),
        std::make_shared<ZvManualQueue>(), std::chrono::milliseconds(0));
    return *m;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);

    auto config = AccConfig::fromJson(text);
    if (config) {
        auto &c = **config.value;
        auto written = c.toJson();
        if (!written) abort();  // whatever was read has a JSON form
        auto again = AccConfig::fromJson(*written.value);
        if (!again) abort();
        if (*(*again.value)->toJson().value != *written.value) abort();
        (void)c.description();
        auto setting = coreParams(c, monitor());
        if (setting) {
            auto &s = **setting.value;
            (void)s.profile->native();
            (void)s.debugProfile->native();
            for (auto &r : s.rules) (void)r->native();
        }
    }

    auto value = ZvValue::fromJson(text);
    if (value) {
        auto w = (*value.value)->toJson();
        if (!w) abort();
        (void)(*value.value)->description();
    }

    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object()) {
        ZvDefault<bool> b;
        ZvDefault<int64_t> i;
        ZvDefault<int8_t> i8;
        ZvDefault<int32_t> i32;
        ZvDefault<float> f;
        ZvDefault<std::string> s;
        for (auto &[k, v] : j.items()) {
            from_json(v, b);
            from_json(v, i);
            from_json(v, i8);
            from_json(v, i32);
            from_json(v, f);
            from_json(v, s);
        }
    }
    return 0;
}
