// The kind of a measured connection, with its log name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zvacc {

// Maps the raw integer kind of a measured connection to ZVNetworkType, and each type to its log
// name; only the five listed raw values have a type.
enum class ZVNetworkType : int64_t { none = -1, mobile = 0, wifi = 1, acc = 2, direct = 100 };

inline std::optional<ZVNetworkType> zvNetworkTypeFromRaw(int64_t raw) {
    switch (raw) {
        case -1:
            return ZVNetworkType::none;
        case 0:
            return ZVNetworkType::mobile;
        case 1:
            return ZVNetworkType::wifi;
        case 2:
            return ZVNetworkType::acc;
        case 100:
            return ZVNetworkType::direct;
    }
    // Any other raw value, such as 3 or 99, gives no type rather than a nearby one.
    return std::nullopt;
}

inline const char *zvNetworkTypeName(ZVNetworkType t) {
    switch (t) {
        case ZVNetworkType::none:
            return "none";
        case ZVNetworkType::mobile:
            return "mobile";
        case ZVNetworkType::wifi:
            return "wifi";
        case ZVNetworkType::acc:
            return "acc";
        case ZVNetworkType::direct:
            return "direct";
    }
    // Reached only for a value cast from outside the five enumerators, which then logs as "none".
    return "none";
}

}  // namespace zvacc
