/*
 * Builds immutable scalar values of four kinds (integer, string, boolean, float), compares and
 * prints them, and converts one value to and from a bare JSON scalar. Reading prefers the integer
 * kind, so the JSON text 5.0 comes back as integer(5), not as a float. Only a non-finite float has
 * no JSON form.
 */
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "sdk/Core/Models/zv_json.h"
#include "zvacc/zv_acc_config.h"

namespace zvacc {

std::shared_ptr<const ZvValue> ZvValue::integer(int64_t v) {
    // The value is filled through a non-const pointer, then handed out as a shared_ptr to const so
    // that holders cannot change it.
    auto z = std::shared_ptr<ZvValue>(new ZvValue(Kind::integer));
    z->i_ = v;
    return z;
}
std::shared_ptr<const ZvValue> ZvValue::string(std::string v) {
    auto z = std::shared_ptr<ZvValue>(new ZvValue(Kind::string));
    z->s_ = std::move(v);
    return z;
}
std::shared_ptr<const ZvValue> ZvValue::boolValue(bool v) {
    auto z = std::shared_ptr<ZvValue>(new ZvValue(Kind::boolValue));
    z->b_ = v;
    return z;
}
std::shared_ptr<const ZvValue> ZvValue::floatValue(double v) {
    auto z = std::shared_ptr<ZvValue>(new ZvValue(Kind::floatValue));
    z->d_ = v;
    return z;
}

bool ZvValue::operator==(const ZvValue &o) const {
    // Kinds must match first, so integer(1) and floatValue(1.0) are unequal. Floats compare with
    // ==, so a NaN value never equals itself.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::integer:
            return i_ == o.i_;
        case Kind::string:
            return s_ == o.s_;
        case Kind::boolValue:
            return b_ == o.b_;
        case Kind::floatValue:
            return d_ == o.d_;
    }
    return false;
}

std::string ZvValue::description() const {
    switch (kind_) {
        case Kind::integer:
            return "integer(value: " + std::to_string(i_) + ")";
        case Kind::string:
            return "string(value: \"" + s_ + "\")";
        case Kind::boolValue:
            return std::string("boolValue(value: ") + (b_ ? "true" : "false") + ")";
        case Kind::floatValue: {
            char buf[64];
            // Seventeen significant digits let the text read back as the same double; for example,
            // 0.1 prints as 0.10000000000000001.
            snprintf(buf, sizeof(buf), "%.17g", d_);
            return std::string("float(value: ") + buf + ")";
        }
    }
    return {};
}

std::optional<ordered_json> zv_value_to_json(const ZvValue &v) {
    switch (v.kind()) {
        case ZvValue::Kind::integer:
            return ordered_json(v.integerValue());
        case ZvValue::Kind::string:
            return ordered_json(v.stringValue());
        case ZvValue::Kind::boolValue:
            return ordered_json(v.boolean());
        case ZvValue::Kind::floatValue:
            // JSON has no form for NaN or infinity (nlohmann would write null).
            if (!std::isfinite(v.floating())) return std::nullopt;
            return ordered_json(v.floating());
    }
    return std::nullopt;
}

std::shared_ptr<const ZvValue> zv_value_from_json(const nlohmann::json &j) {
    if (j.is_boolean()) return ZvValue::boolValue(j.get<bool>());
    if (j.is_number()) {
        // Whole numbers within 2^53, such as 5.0, become integers. 1e20 is beyond 2^53 and stays a
        // float.
        if (auto i = zv_json_integer<int64_t>(j)) return ZvValue::integer(*i);
        double d = j.get<double>();
        if (!std::isfinite(d)) return nullptr;
        return ZvValue::floatValue(d);
    }
    if (j.is_string()) return ZvValue::string(j.get<std::string>());
    // Null, arrays and objects have no ZvValue form and give nullptr.
    return nullptr;
}

ZvResult<std::string> ZvValue::toJson() const {
    auto j = zv_value_to_json(*this);
    if (!j)
        return ZvResult<std::string>::fail(
            ZvError::sdk("ZvValue has no JSON form", AccErrorType::configError));
    return ZvResult<std::string>::ok(j->dump());
}

ZvResult<std::shared_ptr<const ZvValue>> ZvValue::fromJson(const std::string &json) {
    using R = ZvResult<std::shared_ptr<const ZvValue>>;
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded())
        return R::fail(ZvError::sdk("ZvValue decode error: not JSON", AccErrorType::configError));
    auto v = zv_value_from_json(j);
    if (!v)
        return R::fail(ZvError::sdk("ZvValue decode error: expected a boolean, number or string",
                                    AccErrorType::configError));
    return R::ok(v);
}

}  // namespace zvacc
