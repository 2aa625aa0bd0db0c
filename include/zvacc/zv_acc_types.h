// Public value types of the SDK: the integer enumerations, the option set of
// start conditions, the error codes and the SDK error. Values only; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zvacc/zv_export.h"

namespace zvacc {

enum class AccType : int64_t { unowned = 0, vpn = 1, socks5 = 2 };
enum class AccStatus : int64_t { idle = 0, launching = 1, launched = 2, started = 3 };
enum class AccMode : int64_t { redundant = 2, fastSwitching = 3 };
enum class LogLevel : int64_t { off = 0, error = 2, warn = 3, info = 4, debug = 5 };
enum class RegEnv : int64_t { prod = 0, test = -1, pre = -2 };
enum class ZvCongrestionMode : int64_t { mode0 = 0, mode1 = 1, mode2 = 2 };
enum class ServerMode : int64_t { dataKey = 0, signedKey = 1 };
enum class ZvInterfaceType : int64_t { mobile = 0, wifi = 1, acc = 2 };

// Error codes (ZvError::code(), domain "com.kestrune.zvacc"), in two forms:
// - negative, as listed: the SDK's own failures, and the engine's results
//   it turns into errors (registration -11, -12, -21, -28, a second start
//   -100), whose engine text is localizedFailureReason();
// - positive: an engine failure during a SOCKS5 start or while accelerating
//   reaches onAccFail as the engine's status report, the code unnegated
//   (101, 103, 104, 105, 107, 109; while accelerating 108) with the
//   engine's text as localizedDescription(). Compare those with
//   -rawValue(...), e.g.
//   error.code() == -rawValue(AccErrorType::handshakeFailed) for 107.
// A node that does not answer gives 107 after about 30 s (three attempts of
// 10 s); the start blocks the SDK's work queue meanwhile (start() itself
// returns at once). README "Error codes" has the whole table.
enum class AccErrorType : int64_t {
    commonError = -1,
    paramsError = -2,
    vpnFailure = -3,
    code4 = -4,
    vpnInvalid = -5,
    code6 = -6,
    code7 = -7,
    code8 = -8,
    code9 = -9,
    code10 = -10,
    noRegisterServer = -11,
    registerHttpError = -12,
    code13 = -13,
    code16 = -16,
    configError = -17,
    code18 = -18,
    accTypeNotSet = -19,
    code20 = -20,
    registerFailed = -21,
    networkConditionUnmet = -22,
    measureAddrInvalid = -23,
    code24 = -24,
    proxyPluginError = -25,
    noNetwork = -26,
    accessPointError = -28,
    accelerationUnsupported = -29,
    statusNotIdle = -50,
    coreStarted = -100,
    connectFailed = -101,
    code102 = -102,
    remoteAddrInvalid = -103,
    modeInvalid = -104,
    authFailed = -105,
    code106 = -106,
    handshakeFailed = -107,
    reconnectFailed = -108,
    socksServerFailed = -109,
    gatewayConnectionLimit = -110,
};

// Construction from a raw value: the member, or absent for any other integer.
ZVACC_API std::optional<AccType> accTypeFromRaw(int64_t raw);
ZVACC_API std::optional<AccStatus> accStatusFromRaw(int64_t raw);
ZVACC_API std::optional<AccMode> accModeFromRaw(int64_t raw);
ZVACC_API std::optional<LogLevel> logLevelFromRaw(int64_t raw);
ZVACC_API std::optional<RegEnv> regEnvFromRaw(int64_t raw);
ZVACC_API std::optional<ZvCongrestionMode> congrestionModeFromRaw(int64_t raw);
ZVACC_API std::optional<ServerMode> serverModeFromRaw(int64_t raw);
ZVACC_API std::optional<ZvInterfaceType> interfaceTypeFromRaw(int64_t raw);
ZVACC_API std::optional<AccErrorType> accErrorTypeFromRaw(int64_t raw);

template <typename E>
constexpr int64_t rawValue(E e) {
    return static_cast<int64_t>(e);
}

// Text forms: "unowned"/"vpn"/"socks5", "idle".."started", "Redundant"/"FastSwitching",
// "mobile"/"wifi"/"acc".
ZVACC_API std::string description(AccType t);
ZVACC_API std::string description(AccStatus s);
ZVACC_API std::string description(AccMode m);
ZVACC_API std::string description(ZvInterfaceType t);

// Option set of start conditions; one object per value.
class ZVACC_API NetworkConditions {
  public:
    explicit NetworkConditions(int64_t raw) : rawValue(raw) {}
    int64_t rawValue;

    static const std::shared_ptr<NetworkConditions> &MUST_NONE();
    static const std::shared_ptr<NetworkConditions> &MUST_WIFI_ACTIVE();
    static const std::shared_ptr<NetworkConditions> &MUST_SIM_CARD_READY();
    static const std::shared_ptr<NetworkConditions> &MUST_MOBILE_DATA_ENABLE();
    static std::shared_ptr<NetworkConditions> combine(
        const std::vector<std::shared_ptr<NetworkConditions>> &list);

    // True when the two share at least one bit.
    bool contains(const NetworkConditions &other) const { return (rawValue & other.rawValue) != 0; }
    bool isEmpty() const { return rawValue == 0; }
    std::string description() const { return std::to_string(rawValue); }
    std::shared_ptr<NetworkConditions> unionWith(const NetworkConditions &o) const;
    std::shared_ptr<NetworkConditions> intersection(const NetworkConditions &o) const;
    std::shared_ptr<NetworkConditions> symmetricDifference(const NetworkConditions &o) const;
    std::shared_ptr<NetworkConditions> subtracting(const NetworkConditions &o) const;
};

inline constexpr const char *kZvErrorDomain = "com.kestrune.zvacc";

// The SDK's error: domain, code, and either a localized description (errors
// of the SDK itself) or a failure reason (engine results); optionally the
// error that caused it.
class ZVACC_API ZvError {
  public:
    ZvError(std::string domain, int64_t code, std::optional<std::string> localizedDescription,
            std::optional<std::string> failureReason,
            std::optional<ZvError> underlyingError = std::nullopt);
    // The SDK error: text as the localized description.
    static ZvError sdk(const std::string &text, int64_t code);
    static ZvError sdk(const std::string &text, AccErrorType code) {
        return sdk(text, rawValue(code));
    }
    // The engine-result error: the engine's negative result and its last text
    // ("error empty" when it has none) as the failure reason.
    static ZvError engine(int64_t code, const std::optional<std::string> &engineText);

    const std::string &domain() const { return domain_; }
    int64_t code() const { return code_; }
    // The localized description; without one, a generic text naming domain and code.
    std::string localizedDescription() const;
    const std::optional<std::string> &localizedFailureReason() const { return failure_reason_; }
    // The error beneath this one, when one was given.
    const ZvError *underlyingError() const { return underlying_.get(); }
    // Everything, for log lines.
    std::string description() const;

  private:
    std::string domain_;
    int64_t code_;
    std::optional<std::string> description_;
    std::optional<std::string> failure_reason_;
    std::shared_ptr<const ZvError> underlying_;
};

// A value or the error that kept it from being made.
template <typename T>
struct ZvResult {
    std::optional<T> value;
    std::optional<ZvError> error;
    static ZvResult ok(T v) { return ZvResult{std::move(v), std::nullopt}; }
    static ZvResult fail(ZvError e) { return ZvResult{std::nullopt, std::move(e)}; }
    explicit operator bool() const { return value.has_value(); }
};

// A usable local IPv4 interface.
struct ZVACC_API ZvInterfaceInfo {
    std::string name;
    std::string address;
    ZvInterfaceType type = ZvInterfaceType::mobile;
    bool operator==(const ZvInterfaceInfo &) const = default;
    // "{name:en0, address:192.168.1.20, type: wifi}"
    std::string description() const;
};

}  // namespace zvacc
