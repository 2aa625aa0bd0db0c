// The public configuration model: AccConfig and its parts, the typed values of
// its extra parameters and its one JSON form (docs/acc_config_json.md). The
// objects are shared references without locks: whoever changes one while
// another thread reads it orders that himself. The SDK works on deep copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

// A typed value of AccConfig.extraParams; immutable. In JSON a bare scalar.
class ZVACC_API ZvValue {
  public:
    enum class Kind { integer, string, boolValue, floatValue };

    static std::shared_ptr<const ZvValue> integer(int64_t v);
    static std::shared_ptr<const ZvValue> string(std::string v);
    static std::shared_ptr<const ZvValue> boolValue(bool v);
    static std::shared_ptr<const ZvValue> floatValue(double v);

    Kind kind() const { return kind_; }
    // Each getter answers its own kind only: 0, "", false or 0.0 for the others.
    int64_t integerValue() const { return kind_ == Kind::integer ? i_ : 0; }
    std::string stringValue() const { return kind_ == Kind::string ? s_ : std::string(); }
    bool boolean() const { return kind_ == Kind::boolValue ? b_ : false; }
    double floating() const { return kind_ == Kind::floatValue ? d_ : 0.0; }
    // "integer(value: 5)", "string(value: \"a\")", "boolValue(value: true)", "float(value: 2.5)".
    std::string description() const;
    // The bare JSON scalar; fails for a non-finite float.
    ZvResult<std::string> toJson() const;
    // Boolean, then whole 64-bit integer, then other number, then string; else an error.
    static ZvResult<std::shared_ptr<const ZvValue>> fromJson(const std::string &json);

    bool operator==(const ZvValue &o) const;

  private:
    explicit ZvValue(Kind k) : kind_(k) {}
    Kind kind_;
    int64_t i_ = 0;
    std::string s_;
    bool b_ = false;
    double d_ = 0;
};

class ZVACC_API Ipv4Route {
  public:
    Ipv4Route(std::string ip, std::string ipMask) : ip_(std::move(ip)), mask_(std::move(ipMask)) {}
    explicit Ipv4Route(std::string ip) : Ipv4Route(std::move(ip), "255.255.255.255") {}
    const std::string &ip() const { return ip_; }
    const std::string &mask() const { return mask_; }
    // "[10.0.0.1/255.255.255.255]"
    std::string description() const { return "[" + ip_ + "/" + mask_ + "]"; }

  private:
    std::string ip_;
    std::string mask_;
};

class ZVACC_API AccNode {
  public:
    AccNode() = default;  // empty list, port -1: no node given
    AccNode(std::vector<std::string> ipList, int64_t port)
        : ipList(std::move(ipList)), port(port) {}
    std::vector<std::string> ipList;
    int64_t port = -1;
    // A node with an empty list or a negative port counts as not given.
    bool isGiven() const { return !ipList.empty() && port >= 0; }
};

class ZVACC_API AccRule {
  public:
    AccRule(int64_t priority, std::string dstIPCIDR, std::string dstPortRange, std::string proto,
            int64_t mode)
        : priority(priority),
          dstIPCIDR(std::move(dstIPCIDR)),
          dstPortRange(std::move(dstPortRange)),
          proto(std::move(proto)),
          mode(mode) {}
    int64_t priority;
    std::string dstIPCIDR;
    std::string dstPortRange;
    std::string proto;
    int64_t mode;
};

class ZVACC_API AccConfig {
  public:
    AccConfig();

    std::shared_ptr<AccNode> node;
    AccMode accMode = AccMode::redundant;
    int64_t pingInterval = 1;
    ZvCongrestionMode congrestionMode = ZvCongrestionMode::mode0;
    // Packets sealed with AES-128-GCM once the handshake is done (the
    // default). false asks the access node for cleartext mode, for a node
    // that requires it: the session, token included, then crosses the
    // network readable and open to forgery, and every start logs a warning.
    bool encryption = true;
    int64_t udpTimeout = -1;
    int64_t maxReconnectTimeout = 0;
    std::vector<std::shared_ptr<AccRule>> accRules;
    std::map<int64_t, int64_t> priority;  // ZvInterfaceType value -> priority
    std::shared_ptr<NetworkConditions> networkConditions;
    bool keepAlive = false;
    bool tcpDirect = false;
    bool udpDirect = false;
    std::string groupId;
    std::string vpnName = "ZV_VPN";
    std::optional<std::string> vpnTargetBundleId;
    std::string dnsServerIp;
    std::vector<std::shared_ptr<Ipv4Route>> whiteList;
    std::vector<std::shared_ptr<Ipv4Route>> blackList;
    int64_t socksProxyPort = 3000;
    std::optional<std::string> socksUsername;
    std::optional<std::string> socksPassword;
    // Trust in the access node's certificate: PEM text of trust anchors the
    // node's chain must verify to, and SHA-256 pins (64 hex digits) of the
    // node's public key (DER SubjectPublicKeyInfo). The chain passes when it
    // matches a pin or verifies to an anchor. Both empty: the node's
    // certificate is not checked beyond its proof (a warning at each start).
    // In the JSON form only when set.
    std::string nodeTrustAnchors;
    std::vector<std::string> nodeTrustPins;
    // The access token the node checks at sign-in. With a data key
    // (setupDatakey) registration writes it and a value set here is replaced.
    // A SOCKS5-mode host that has its token from elsewhere (no data key: the
    // signed-key mode) sets it here together with `node`, and gives the
    // extra parameters KEY_SECRET_KEY_ID, KEY_CIPHERTEXT and KEY_SIGNTURE
    // (setString; "" where its node checks the token only, tools/demo does
    // so), without which the start is refused with a configError. Carried in
    // the JSON form; never in description().
    std::string token;
    ServerMode serverMode = ServerMode::dataKey;
    bool retryFor110 = false;

    const std::map<std::string, std::shared_ptr<const ZvValue>> &extraParams() const {
        return extraParams_;
    }
    void setBool(bool v, const std::string &key);
    void setInt(int64_t v, const std::string &key);
    void setFloat(double v, const std::string &key);
    void setString(const std::string &v, const std::string &key);

    // The JSON form; fails only for a non-finite floating extra parameter.
    ZvResult<std::string> toJson() const;
    // Reads the JSON form; the first bad key fails the whole configuration.
    static ZvResult<std::shared_ptr<AccConfig>> fromJson(const std::string &json);
    // A configuration equal to this one sharing no object with it.
    ZvResult<std::shared_ptr<AccConfig>> deepCopy() const;
    // For log lines: the JSON form without credentials, token, server mode and extra parameters.
    std::string description() const;

    // The extra-parameter keys the SDK knows.
    static constexpr const char *KEY_SERVER_DOMAIN = "server_domain";
    static constexpr const char *KEY_ALLOW_PRIVATE = "allow_private";
    static constexpr const char *KEY_SECRET_KEY_ID = "keyID";
    static constexpr const char *KEY_CIPHERTEXT = "ciphertext";
    static constexpr const char *KEY_SIGNTURE = "signature";
    static constexpr const char *KEY_MAX_RRT_THRESHOLD = "maxRttThreshold";
    static constexpr const char *KEY_MIN_RTT_FACTOR = "minRttFactor";
    static constexpr const char *KEY_LATEST_RTT_FACTOR = "latestRttFactor";
    static constexpr const char *KEY_MIN_WAITING_WHEN_PATH_FAILED = "minWaitingWhenPathFailed";
    static constexpr const char *KEY_MIN_SWITCH_RTT = "minSwitchRTT";
    static constexpr const char *KEY_SWITCH_TOLERANCE = "switchTolerance";
    static constexpr const char *KEY_DISABLE_AUTO_SWITCH = "disableAutoSwitch";
    static constexpr const char *KEY_MIN_DELAY_UNTIL_LOST = "minDelayUntilLost";
    static constexpr const char *KEY_MAX_DELAY_UNTIL_FAILED = "maxDelayUntilFailed";
    static constexpr const char *KEY_TIME_REORDERING_FRACTION = "timeReorderingFraction";
    static constexpr const char *KEY_MAX_RTT_DISABLE_AGGREGATION = "maxRttDisableAggregation";
    static constexpr const char *KEY_JITTER_DELAY = "jitterDelay";
    static constexpr const char *KEY_PATH_IDLE_TIMEOUT = "pathIdleTimeout";
    static constexpr const char *KEY_ENABLE_SINGLE_PATH_SMOOTHING = "enableSinglePathSmoothing";
    static constexpr const char *KEY_DELAY_FACTOR = "delayFactor";
    static constexpr const char *KEY_OUTER_CWND_GAIN = "outerCwndGain";
    static constexpr const char *KEY_HANDSHAKE_TIMEOUT = "handshakeTimeout";
    static constexpr const char *KEY_IDEL_TIMEOUT = "idleTimeout";
    static constexpr const char *KEY_MAX_RETRY_TIMES = "maxRetryTimes";

  private:
    friend struct AccConfigCoder;
    std::map<std::string, std::shared_ptr<const ZvValue>> extraParams_;
};

}  // namespace zvacc
