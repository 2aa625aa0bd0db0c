// Hostile JSON for the registration records: the engine's registration reply,
// the SLA response (as fetched and as stored) and the registration parameters
// (as the VPN extension reads them). Each decodes or reports an error; what
// decodes must write and read back equal. The same bytes also go through the
// cache cipher's opening, which must refuse them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/PublicCloud/Models/zv_register_models.h"
#include "sdk/PublicCloud/Models/zv_sla_config.h"
#include "sdk/PublicCloud/zv_crypto_utils.h"

using namespace zvacc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);

    auto point = ZvAccessPoint::decode(text);
    if (!point && !point.error) abort();

    auto sla = ZvSlaConfigResponse::decode(text);
    if (sla) {
        auto again = ZvSlaConfigResponse::decode(sla.value->encode());
        if (!again || !(*again.value == *sla.value)) abort();
    } else if (!sla.error) {
        abort();
    }

    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_discarded()) {
        auto param = zv_register_param_from_json(j);
        if (param) {
            (void)param.value->description();
            auto written = zv_register_param_to_json(*param.value);
            auto back = zv_register_param_from_json(nlohmann::json::parse(written.dump()));
            if (!back || !(*back.value == *param.value)) abort();
        } else if (!param.error) {
            abort();
        }
    }

    // Random bytes never carry a valid tag under the built-in key.
    if (ZvCryptoUtils::decryptAES(std::vector<uint8_t>(data, data + size))) abort();
    return 0;
}
