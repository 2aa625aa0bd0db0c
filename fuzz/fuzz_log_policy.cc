// Hostile replies of the upload-policy service: the input is the body of a
// 200 reply, run through the data task's envelope test with the policy as
// payload, and read as a log client setting. Nothing may crash; a success
// must carry a policy that encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "logplugin/Models/zv_log_config.h"
#include "zvlog/zv_log_setting.h"
#include "logplugin/Network/zv_http_manager.h"

using namespace zvacc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string body(reinterpret_cast<const char *>(data), size);
    ZvHTTPURLResponse response{"https://h/zv/getLogConfig", 200, {}};
    std::optional<ZvLogConfigResponse> payload;
    std::optional<ZvError> err = ZvHttpManager::checkReply(
        response, body, std::nullopt, [&payload](const nlohmann::json &j, std::string *why) {
            payload = ZvLogConfigResponse::decode(j, why);
            return payload.has_value();
        });
    if (!err) {
        if (!payload) __builtin_trap();
        std::optional<ZvLogConfigResponse> again =
            ZvLogConfigResponse::decode(nlohmann::json::parse(payload->encode().dump()), nullptr);
        if (!again || again->encode() != payload->encode()) __builtin_trap();
    } else {
        (void)err->description();
    }
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded()) {
        ZvResult<ZvLogClientSetting> s = ZvLogClientSetting::fromJson(j);
        if (s) {
            ZvResult<ZvLogClientSetting> back = ZvLogClientSetting::fromJson(s.value->toJson());
            if (!back || back.value->toJson() != s.value->toJson()) __builtin_trap();
        }
    }
    return 0;
}
