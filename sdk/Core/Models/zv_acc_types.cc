/*
 * Converts raw integers into the SDK's enumerations, refusing any value not listed, and names some
 * enumerations as text. NetworkConditions is a bit set: its shared constants hold 0, 1, 2 and 4,
 * and each set operation returns a new object built from the two raw values without changing
 * either operand. ZvError carries a domain, a code, optional texts and a chain of underlying
 * errors that description() walks.
 */
#include "zvacc/zv_acc_types.h"

#include <array>

#include "zvacc/zv_acc_callbacks.h"

namespace zvacc {

namespace {
// Linear scan of the listed raw values. The cast happens only after a match, so an unlisted number
// never becomes an enumerator. For example, accModeFromRaw(1) scans {2, 3}, finds nothing and
// returns nullopt.
template <typename E, size_t N>
std::optional<E> from_raw(int64_t raw, const std::array<int64_t, N> &members) {
    for (int64_t m : members)
        if (m == raw) return static_cast<E>(raw);
    return std::nullopt;
}
}  // namespace

std::optional<AccType> accTypeFromRaw(int64_t raw) {
    return from_raw<AccType>(raw, std::array<int64_t, 3>{0, 1, 2});
}
std::optional<AccStatus> accStatusFromRaw(int64_t raw) {
    return from_raw<AccStatus>(raw, std::array<int64_t, 4>{0, 1, 2, 3});
}
std::optional<AccMode> accModeFromRaw(int64_t raw) {
    return from_raw<AccMode>(raw, std::array<int64_t, 2>{2, 3});
}
std::optional<LogLevel> logLevelFromRaw(int64_t raw) {
    return from_raw<LogLevel>(raw, std::array<int64_t, 5>{0, 2, 3, 4, 5});
}
std::optional<RegEnv> regEnvFromRaw(int64_t raw) {
    // Only zero and negative values are accepted here, so 1 is refused.
    return from_raw<RegEnv>(raw, std::array<int64_t, 3>{0, -1, -2});
}
std::optional<ZvCongrestionMode> congrestionModeFromRaw(int64_t raw) {
    return from_raw<ZvCongrestionMode>(raw, std::array<int64_t, 3>{0, 1, 2});
}
std::optional<ServerMode> serverModeFromRaw(int64_t raw) {
    return from_raw<ServerMode>(raw, std::array<int64_t, 2>{0, 1});
}
std::optional<ZvInterfaceType> interfaceTypeFromRaw(int64_t raw) {
    return from_raw<ZvInterfaceType>(raw, std::array<int64_t, 3>{0, 1, 2});
}
std::optional<AccErrorType> accErrorTypeFromRaw(int64_t raw) {
    // Accepted codes form separate runs: -1 to -13, -16 to -26, -28, -29, -50 and -100 to -110.
    // Gaps such as -14, -15 or -27, and any positive value, give nullopt.
    if ((raw >= -13 && raw <= -1) || (raw >= -26 && raw <= -16) || raw == -28 || raw == -29 ||
        raw == -50 || (raw >= -110 && raw <= -100))
        return static_cast<AccErrorType>(raw);
    return std::nullopt;
}

std::string description(AccType t) {
    switch (t) {
        case AccType::vpn:
            return "vpn";
        case AccType::socks5:
            return "socks5";
        // Every other AccType, including a value cast in from outside the listed cases, is named
        // unowned.
        default:
            return "unowned";
    }
}
std::string description(AccStatus s) {
    switch (s) {
        case AccStatus::launching:
            return "launching";
        case AccStatus::launched:
            return "launched";
        case AccStatus::started:
            return "started";
        default:
            return "idle";
    }
}
std::string description(AccMode m) {
    // Any mode other than fastSwitching prints as Redundant.
    return m == AccMode::fastSwitching ? "FastSwitching" : "Redundant";
}
std::string description(ZvInterfaceType t) {
    switch (t) {
        case ZvInterfaceType::wifi:
            return "wifi";
        case ZvInterfaceType::acc:
            return "acc";
        default:
            return "mobile";
    }
}

// A function-local static is built once, on the first call, even with concurrent callers. The
// returned reference stays valid for the process, and all callers share the one object.
const std::shared_ptr<NetworkConditions> &NetworkConditions::MUST_NONE() {
    static const auto v = std::make_shared<NetworkConditions>(0);
    return v;
}
const std::shared_ptr<NetworkConditions> &NetworkConditions::MUST_WIFI_ACTIVE() {
    static const auto v = std::make_shared<NetworkConditions>(1);
    return v;
}
const std::shared_ptr<NetworkConditions> &NetworkConditions::MUST_SIM_CARD_READY() {
    static const auto v = std::make_shared<NetworkConditions>(2);
    return v;
}
const std::shared_ptr<NetworkConditions> &NetworkConditions::MUST_MOBILE_DATA_ENABLE() {
    static const auto v = std::make_shared<NetworkConditions>(4);
    return v;
}
// Null entries are skipped, and an empty list yields raw 0. For example, WIFI_ACTIVE with
// MOBILE_DATA_ENABLE gives 1 | 4 = 5.
std::shared_ptr<NetworkConditions> NetworkConditions::combine(
    const std::vector<std::shared_ptr<NetworkConditions>> &list) {
    int64_t raw = 0;
    for (auto &c : list)
        if (c) raw |= c->rawValue;
    return std::make_shared<NetworkConditions>(raw);
}
std::shared_ptr<NetworkConditions> NetworkConditions::unionWith(const NetworkConditions &o) const {
    return std::make_shared<NetworkConditions>(rawValue | o.rawValue);
}
std::shared_ptr<NetworkConditions> NetworkConditions::intersection(
    const NetworkConditions &o) const {
    return std::make_shared<NetworkConditions>(rawValue & o.rawValue);
}
std::shared_ptr<NetworkConditions> NetworkConditions::symmetricDifference(
    const NetworkConditions &o) const {
    return std::make_shared<NetworkConditions>(rawValue ^ o.rawValue);
}
std::shared_ptr<NetworkConditions> NetworkConditions::subtracting(
    const NetworkConditions &o) const {
    // Clears o's bits: 7 subtracting 2 is 7 & ~2 = 5.
    return std::make_shared<NetworkConditions>(rawValue & ~o.rawValue);
}

ZvError::ZvError(std::string domain, int64_t code, std::optional<std::string> localizedDescription,
                 std::optional<std::string> failureReason, std::optional<ZvError> underlyingError)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(localizedDescription)),
      failure_reason_(std::move(failureReason)) {
    // The underlying error moves into a shared const object, so copies of this error share one
    // chain.
    if (underlyingError) underlying_ = std::make_shared<const ZvError>(std::move(*underlyingError));
}

ZvError ZvError::sdk(const std::string &text, int64_t code) {
    return ZvError(kZvErrorDomain, code, text, std::nullopt);
}

ZvError ZvError::engine(int64_t code, const std::optional<std::string> &engineText) {
    // No localized description is set, so localizedDescription() falls back to the generic
    // sentence. The engine's text, or "error empty" without one, becomes the failure reason.
    return ZvError(kZvErrorDomain, code, std::nullopt, engineText ? *engineText : "error empty");
}

std::string ZvError::localizedDescription() const {
    if (description_) return *description_;
    // For example, domain D and code -3 with no description give: The operation couldn't be
    // completed. (D error -3.)
    return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) +
           ".)";
}

std::string ZvError::description() const {
    std::string s = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                    localizedDescription() + "\"";
    if (failure_reason_) s += " FailureReason=" + *failure_reason_;
    // Recurses through the underlying chain, so each nested error appears in braces inside the
    // outer text.
    if (underlying_) s += " UnderlyingError={" + underlying_->description() + "}";
    return s;
}

std::string ZvInterfaceInfo::description() const {
    // The qualifier is needed because, inside this member, the unqualified name would find the
    // member itself rather than the free overload for ZvInterfaceType.
    return "{name:" + name + ", address:" + address + ", type: " + zvacc::description(type) + "}";
}

// Key functions: the protocols' vtables and type information live in the library.
AccCallback::~AccCallback() = default;
ZvMeasureCallback::~ZvMeasureCallback() = default;
ZvAccStatusCallback::~ZvAccStatusCallback() = default;
ZvLoggerDelegate::~ZvLoggerDelegate() = default;

}  // namespace zvacc
