// JSON helpers of the SDK's models (nlohmann-json): strict integer reading,
// the single-value form of ZvValue, and ZvDefault, the holder of a field of
// the service's or the engine's JSON that falls back to its type's default
// instead of failing the record. Internal to the SDK.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "zvacc/zv_acc_config.h"

namespace zvacc {

using ordered_json = nlohmann::ordered_json;

// A whole number within T's range (5.0 and 1e3 count as whole), else absent.
// Integers written as such are read exactly. A number written with a fraction
// or an exponent, or an integer too long for 64 bits (the parser turns both
// into a double), counts only where a double holds every whole number
// (|x| <= 2^53): beyond that, -9223372036854775809 and -2^63 are the same
// double, and the first must be refused, not clamped.
template <typename T>
std::optional<T> zv_json_integer(const nlohmann::json &j) {
    static_assert(std::is_integral_v<T>);
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        int64_t v = j.get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 &&
             static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            return std::nullopt;
        return static_cast<T>(v);
    }
    if (j.is_number_unsigned()) {
        uint64_t v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(v);
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (std::fabs(d) > 9007199254740992.0) return std::nullopt;  // 2^53
        // Bounds as doubles: max() itself may round up, so compare with < 2^63 style limits.
        double lo = static_cast<double>(std::numeric_limits<T>::min());
        double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);  // one past max
        if (d < lo || d >= hi) return std::nullopt;
        return static_cast<T>(d);
    }
    return std::nullopt;
}

// The bare scalar of a ZvValue; absent for a non-finite float.
std::optional<ordered_json> zv_value_to_json(const ZvValue &v);
// Boolean, whole 64-bit integer, other finite number, string; else absent.
std::shared_ptr<const ZvValue> zv_value_from_json(const nlohmann::json &j);

// The JSON form of a configuration; absent when an extra parameter has no JSON form.
std::optional<ordered_json> zv_config_to_json(const AccConfig &c);
// Reads a configuration; on failure, why (key and reason).
std::shared_ptr<AccConfig> zv_config_from_json(const nlohmann::json &j, std::string *why);

template <typename T>
struct ZvDefaultValue {
    static T defaultValue() { return T{}; }  // false, 0, 0.0, the empty text
};

template <typename T>
struct ZvDefault {
    T wrappedValue = ZvDefaultValue<T>::defaultValue();
    ZvDefault() = default;
    ZvDefault(T v) : wrappedValue(std::move(v)) {}
};

template <typename T>
void to_json(nlohmann::json &j, const ZvDefault<T> &d) {
    j = d.wrappedValue;
}

template <typename T>
void from_json(const nlohmann::json &j, ZvDefault<T> &d) {
    d.wrappedValue = ZvDefaultValue<T>::defaultValue();
    if constexpr (std::is_same_v<T, bool>) {
        if (j.is_boolean()) d.wrappedValue = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (auto v = zv_json_integer<T>(j)) d.wrappedValue = *v;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (j.is_number()) {
            double v = j.get<double>();
            if (std::isfinite(v) && std::fabs(v) <= std::numeric_limits<T>::max())
                d.wrappedValue = static_cast<T>(v);
        }
    } else {
        if (j.is_string()) d.wrappedValue = j.get<std::string>();
    }
}

// A decode-or-default field of obj: its type's default when the key is
// absent, null or of another type.
template <typename T>
T zv_default_field(const nlohmann::json &obj, const char *key) {
    ZvDefault<T> d;
    auto it = obj.find(key);
    if (it != obj.end()) from_json(*it, d);
    return d.wrappedValue;
}

}  // namespace zvacc
