// The registration values kept between launches in the standard settings
// store (platform/zv_settings_store.h): the IP library's expiry under
// "kr_zv_a1" and the SLA response's JSON under "kr_zv_a2". Each is read from
// the store on first use and then held in memory for the process. Any
// thread: the registration flow and the engine's callback thread share them
// under one mutex.
#pragma once

#include <optional>

#include "sdk/PublicCloud/Models/zv_sla_config.h"

namespace zvacc {

inline constexpr const char *kZvIpLibraryExpireKey = "kr_zv_a1";
inline constexpr const char *kZvSlaConfigKey = "kr_zv_a2";

class ZvAccUserDefualt {
  public:
    // Seconds since 1970; 0 when never stored.
    static double ipLibraryExpireTime();
    // Sets the value in memory and in the store.
    static void setIpLibraryExpireTime(double secondsSince1970);
    // The stored response; none when absent, not byte data or no longer decodable.
    static std::optional<ZvSlaConfigResponse> slaConfigResponse();
    // Stores the response's JSON; none removes the key.
    static void setSlaConfigResponse(const std::optional<ZvSlaConfigResponse> &response);
    // Forgets the in-memory values; the next use reads the store again.
    static void resetForTesting();
};

}  // namespace zvacc
