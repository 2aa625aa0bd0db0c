// AccConfig and its JSON form. Reading follows the key table in order and
// stops at the first bad key; nothing falls back to a default.
#include <nlohmann/json.hpp>

#include "sdk/Core/Models/zv_json.h"
#include "zvacc/zv_acc_config.h"

namespace zvacc {

// node and networkConditions start as non-null defaults, with conditions at raw value 0, so code
// that reads them finds objects.
AccConfig::AccConfig()
    : node(std::make_shared<AccNode>()),
      networkConditions(std::make_shared<NetworkConditions>(0)) {}

void AccConfig::setBool(bool v, const std::string &key) {
    // Setting a key again replaces the earlier value, whatever its type was.
    extraParams_[key] = ZvValue::boolValue(v);
}
void AccConfig::setInt(int64_t v, const std::string &key) {
    extraParams_[key] = ZvValue::integer(v);
}
void AccConfig::setFloat(double v, const std::string &key) {
    extraParams_[key] = ZvValue::floatValue(v);
}
void AccConfig::setString(const std::string &v, const std::string &key) {
    extraParams_[key] = ZvValue::string(v);
}

struct AccConfigCoder {
    // Gives the reading code below write access to extraParams_, which it fills while decoding.
    static std::map<std::string, std::shared_ptr<const ZvValue>> &extra(AccConfig &c) {
        return c.extraParams_;
    }
};

namespace {

ordered_json routes_to_json(const std::vector<std::shared_ptr<Ipv4Route>> &list) {
    ordered_json a = ordered_json::array();
    for (auto &r : list) {
        // Null entries are skipped, so the output can be shorter than the list.
        if (!r) continue;
        a.push_back(ordered_json{{"ip", r->ip()}, {"mask", r->mask()}});
    }
    return a;
}

// Reads one required or optional key; on failure sets *why and answers false.
class Reader {
  public:
    Reader(const nlohmann::json &obj, std::string *why, std::string path)
        : obj_(obj), why_(why), path_(std::move(path)) {}

    // A missing key and a null value are treated alike. When the key is not required, nullptr is
    // returned without recording an error.
    const nlohmann::json *get(const char *key, bool required = true) {
        auto it = obj_.find(key);
        if (it == obj_.end()) {
            if (required) fail(key, "missing");
            return nullptr;
        }
        if (it->is_null()) {
            if (required) fail(key, "null");
            return nullptr;
        }
        return &*it;
    }
    bool integer(const char *key, int64_t &out) {
        auto *j = get(key);
        if (!j) return false;
        auto v = zv_json_integer<int64_t>(*j);
        // Fails on values that zv_json_integer does not accept as a 64-bit integer. The error
        // names the key after the reader's path prefix.
        if (!v) return fail(key, "not a 64-bit integer");
        out = *v;
        return true;
    }
    bool boolean(const char *key, bool &out) {
        auto *j = get(key);
        if (!j) return false;
        if (!j->is_boolean()) return fail(key, "not a boolean");
        out = j->get<bool>();
        return true;
    }
    bool text(const char *key, std::string &out) {
        auto *j = get(key);
        if (!j) return false;
        if (!j->is_string()) return fail(key, "not a string");
        out = j->get<std::string>();
        return true;
    }
    // Absent or null: absent; otherwise a string.
    bool optionalText(const char *key, std::optional<std::string> &out) {
        auto *j = get(key, false);
        if (!j) {
            out.reset();
            return true;
        }
        if (!j->is_string()) return fail(key, "not a string");
        out = j->get<std::string>();
        return true;
    }
    // Absent or null: empty; otherwise a string.
    bool textOrEmpty(const char *key, std::string &out) {
        std::optional<std::string> v;
        if (!optionalText(key, v)) return false;
        out = v.value_or("");
        return true;
    }
    // Absent or null: empty; otherwise an array of strings.
    bool textsOrEmpty(const char *key, std::vector<std::string> &out) {
        out.clear();
        auto *j = get(key, false);
        if (!j) return true;
        if (!j->is_array()) return fail(key, "not an array");
        for (const auto &e : *j) {
            if (!e.is_string()) return fail(key, "an entry is not a string");
            out.push_back(e.get<std::string>());
        }
        return true;
    }
    template <typename E>
    bool member(const char *key, E &out, std::optional<E> (*fromRaw)(int64_t)) {
        int64_t raw;
        if (!integer(key, raw)) return false;
        auto e = fromRaw(raw);
        // A raw value outside the enum is refused with its number. For example, an accMode of 7
        // gives "accMode: not a member: 7" when fromRaw does not accept 7.
        if (!e) return fail(key, "not a member: " + std::to_string(raw));
        out = *e;
        return true;
    }
    bool fail(const std::string &key, const std::string &reason) {
        // Only the first failure is kept, because later failures find why_ already set. The text
        // is the path prefix plus the key, as in "node.port: missing".
        if (why_ && why_->empty()) *why_ = path_ + key + ": " + reason;
        return false;
    }
    // Produces the prefix for a nested entry. For example, "whiteList." is later followed by the
    // index and a dot, giving "whiteList.0.ip".
    std::string path(const std::string &key) const { return path_ + key + "."; }
    std::string *why() const { return why_; }

  private:
    const nlohmann::json &obj_;
    std::string *why_;
    std::string path_;
};

bool read_routes(Reader &r, const char *key, std::vector<std::shared_ptr<Ipv4Route>> &out) {
    auto *j = r.get(key);
    if (!j) return false;
    if (!j->is_array()) return r.fail(key, "not an array");
    // Entries are built in a local list and moved into out only when all are valid, so out keeps
    // its old contents on failure.
    std::vector<std::shared_ptr<Ipv4Route>> list;
    for (size_t i = 0; i < j->size(); i++) {
        const auto &e = (*j)[i];
        std::string p = r.path(key) + std::to_string(i);
        if (!e.is_object()) return r.fail(key, "entry " + std::to_string(i) + " not an object");
        Reader rr(e, r.why(), p + ".");
        std::string ip, mask;
        // A nested Reader with the entry's path reports errors such as "whiteList.2.mask: not a
        // string" into the same why string.
        if (!rr.text("ip", ip) || !rr.text("mask", mask)) return false;
        list.push_back(std::make_shared<Ipv4Route>(ip, mask));
    }
    out = std::move(list);
    return true;
}

}  // namespace

// ordered_json keeps keys in insertion order, so the encoded text always lists fields in this
// order. The result is nullopt only when an extra parameter has no JSON form.
std::optional<ordered_json> zv_config_to_json(const AccConfig &c) {
    ordered_json j = ordered_json::object();
    ordered_json ips = ordered_json::array();
    AccNode empty;
    // A null node is written as a default AccNode, so "node" is always present for the reader,
    // which requires it.
    const AccNode &node = c.node ? *c.node : empty;
    for (auto &ip : node.ipList) ips.push_back(ip);
    j["node"] = ordered_json{{"ipList", ips}, {"port", node.port}};
    j["accMode"] = rawValue(c.accMode);
    j["pingInterval"] = c.pingInterval;
    j["congrestionMode"] = rawValue(c.congrestionMode);
    j["encryption"] = c.encryption;
    j["udpTimeout"] = c.udpTimeout;
    j["maxReconnectTimeout"] = c.maxReconnectTimeout;
    ordered_json rules = ordered_json::array();
    for (auto &r : c.accRules) {
        if (!r) continue;
        rules.push_back(ordered_json{{"priority", r->priority},
                                     {"dstIPCIDR", r->dstIPCIDR},
                                     {"dstPortRange", r->dstPortRange},
                                     {"proto", r->proto},
                                     {"mode", r->mode}});
    }
    j["accRules"] = rules;
    ordered_json prio = ordered_json::object();
    // Integer keys are written as decimal text, because JSON object keys must be strings. The
    // reader below parses them back.
    for (auto &[k, v] : c.priority) prio[std::to_string(k)] = v;
    j["priority"] = prio;
    ordered_json extra = ordered_json::object();
    for (auto &[k, v] : c.extraParams()) {
        // Null extra values are left out rather than written as JSON null.
        if (!v) continue;
        auto e = zv_value_to_json(*v);
        if (!e) return std::nullopt;
        extra[k] = *e;
    }
    j["extraParams"] = extra;
    j["networkConditions"] = c.networkConditions ? c.networkConditions->rawValue : 0;
    j["keepAlive"] = c.keepAlive;
    j["tcpDirect"] = c.tcpDirect;
    j["udpDirect"] = c.udpDirect;
    j["groupId"] = c.groupId;
    j["vpnName"] = c.vpnName;
    // Optional strings are written only when set. The reader treats an absent or null key as
    // unset, so the round trip keeps them unset.
    if (c.vpnTargetBundleId) j["vpnTargetBundleId"] = *c.vpnTargetBundleId;
    j["dnsServerIp"] = c.dnsServerIp;
    j["whiteList"] = routes_to_json(c.whiteList);
    j["blackList"] = routes_to_json(c.blackList);
    j["socksProxyPort"] = c.socksProxyPort;
    if (c.socksUsername) j["socksUsername"] = *c.socksUsername;
    if (c.socksPassword) j["socksPassword"] = *c.socksPassword;
    // Empty anchors and pins are left out. textOrEmpty and textsOrEmpty read an absent key back as
    // empty.
    if (!c.nodeTrustAnchors.empty()) j["nodeTrustAnchors"] = c.nodeTrustAnchors;
    if (!c.nodeTrustPins.empty()) j["nodeTrustPins"] = c.nodeTrustPins;
    j["token"] = c.token;
    j["serverMode"] = rawValue(c.serverMode);
    j["retryFor110"] = c.retryFor110;
    return j;
}

// Reads the keys in a fixed order and returns nullptr at the first key that is missing or
// malformed. In that case *why, if given and still empty, names that key. Only vpnTargetBundleId,
// socksUsername, socksPassword, nodeTrustAnchors and nodeTrustPins may be absent.
std::shared_ptr<AccConfig> zv_config_from_json(const nlohmann::json &j, std::string *why) {
    if (!j.is_object()) {
        if (why) *why = "not an object";
        return nullptr;
    }
    auto c = std::make_shared<AccConfig>();
    Reader r(j, why, "");

    const nlohmann::json *n = r.get("node");
    if (!n) return nullptr;
    // The comma operator records the failure and then returns nullptr.
    if (!n->is_object()) return r.fail("node", "not an object"), nullptr;
    {
        Reader nr(*n, why, "node.");
        const nlohmann::json *ips = nr.get("ipList");
        if (!ips) return nullptr;
        if (!ips->is_array()) return nr.fail("ipList", "not an array"), nullptr;
        std::vector<std::string> list;
        for (auto &ip : *ips) {
            if (!ip.is_string()) return nr.fail("ipList", "entry not a string"), nullptr;
            list.push_back(ip.get<std::string>());
        }
        int64_t port;
        if (!nr.integer("port", port)) return nullptr;
        // The node is replaced only after its ipList and port are both valid.
        c->node = std::make_shared<AccNode>(std::move(list), port);
    }
    if (!r.member("accMode", c->accMode, accModeFromRaw)) return nullptr;
    if (!r.integer("pingInterval", c->pingInterval)) return nullptr;
    if (!r.member("congrestionMode", c->congrestionMode, congrestionModeFromRaw)) return nullptr;
    if (!r.boolean("encryption", c->encryption)) return nullptr;
    if (!r.integer("udpTimeout", c->udpTimeout)) return nullptr;
    if (!r.integer("maxReconnectTimeout", c->maxReconnectTimeout)) return nullptr;

    const nlohmann::json *rules = r.get("accRules");
    if (!rules) return nullptr;
    if (!rules->is_array()) return r.fail("accRules", "not an array"), nullptr;
    for (size_t i = 0; i < rules->size(); i++) {
        const auto &e = (*rules)[i];
        if (!e.is_object()) return r.fail("accRules", "entry not an object"), nullptr;
        // Rule errors carry the index, as in "accRules.3.proto: missing".
        Reader rr(e, why, "accRules." + std::to_string(i) + ".");
        int64_t priority, mode;
        std::string cidr, ports, proto;
        if (!rr.integer("priority", priority) || !rr.text("dstIPCIDR", cidr) ||
            !rr.text("dstPortRange", ports) || !rr.text("proto", proto) ||
            !rr.integer("mode", mode))
            return nullptr;
        c->accRules.push_back(std::make_shared<AccRule>(priority, cidr, ports, proto, mode));
    }

    const nlohmann::json *prio = r.get("priority");
    if (!prio) return nullptr;
    if (!prio->is_object()) return r.fail("priority", "not an object"), nullptr;
    for (auto &[k, v] : prio->items()) {
        // The key must be the decimal text of an integer.
        size_t pos = 0;
        // An optional minus sign is followed by 1 to 19 digits. Signs such as "+", spaces and
        // empty keys are refused before strtoll runs.
        bool neg = !k.empty() && k[0] == '-';
        if (neg) pos = 1;
        if (pos >= k.size() || k.size() - pos > 19) return r.fail("priority", "bad key"), nullptr;
        for (size_t i = pos; i < k.size(); i++)
            if (k[i] < '0' || k[i] > '9') return r.fail("priority", "bad key"), nullptr;
        // errno is cleared first because strtoll sets it only on overflow. A 19-digit key above
        // the int64 range, such as "9999999999999999999", is then caught by ERANGE.
        errno = 0;
        long long key = strtoll(k.c_str(), nullptr, 10);
        if (errno == ERANGE) return r.fail("priority", "bad key"), nullptr;
        auto val = zv_json_integer<int64_t>(v);
        if (!val) return r.fail("priority", "value not an integer"), nullptr;
        // Keys such as "01" and "1", or "-0" and "0", give the same integer, and the last one read
        // overwrites the earlier one.
        c->priority[key] = *val;
    }

    const nlohmann::json *extra = r.get("extraParams");
    if (!extra) return nullptr;
    if (!extra->is_object()) return r.fail("extraParams", "not an object"), nullptr;
    for (auto &[k, v] : extra->items()) {
        auto zv = zv_value_from_json(v);
        // Any value that zv_value_from_json refuses fails the whole config. The error names the
        // key in quotes.
        if (!zv) return r.fail("extraParams", "value of \"" + k + "\" not a scalar"), nullptr;
        AccConfigCoder::extra(*c)[k] = zv;
    }

    int64_t cond;
    if (!r.integer("networkConditions", cond)) return nullptr;
    // networkConditions is read as a raw integer and wrapped in a new object, with no range check
    // in this file.
    c->networkConditions = std::make_shared<NetworkConditions>(cond);
    if (!r.boolean("keepAlive", c->keepAlive) || !r.boolean("tcpDirect", c->tcpDirect) ||
        !r.boolean("udpDirect", c->udpDirect) || !r.text("groupId", c->groupId) ||
        !r.text("vpnName", c->vpnName) ||
        !r.optionalText("vpnTargetBundleId", c->vpnTargetBundleId) ||
        !r.text("dnsServerIp", c->dnsServerIp) || !read_routes(r, "whiteList", c->whiteList) ||
        !read_routes(r, "blackList", c->blackList) ||
        !r.integer("socksProxyPort", c->socksProxyPort) ||
        !r.optionalText("socksUsername", c->socksUsername) ||
        !r.optionalText("socksPassword", c->socksPassword) ||
        !r.textOrEmpty("nodeTrustAnchors", c->nodeTrustAnchors) ||
        !r.textsOrEmpty("nodeTrustPins", c->nodeTrustPins) || !r.text("token", c->token) ||
        !r.member("serverMode", c->serverMode, serverModeFromRaw) ||
        !r.boolean("retryFor110", c->retryFor110))
        return nullptr;
    return c;
}

ZvResult<std::string> AccConfig::toJson() const {
    auto j = zv_config_to_json(*this);
    // The only failure from zv_config_to_json comes from an extra parameter, which is why the
    // message names it.
    if (!j)
        return ZvResult<std::string>::fail(
            ZvError::sdk("AccConfig encode error: an extra parameter is not a finite number",
                         AccErrorType::configError));
    return ZvResult<std::string>::ok(j->dump());
}

ZvResult<std::shared_ptr<AccConfig>> AccConfig::fromJson(const std::string &json) {
    using R = ZvResult<std::shared_ptr<AccConfig>>;
    // Parsing without exceptions turns text that is not JSON into a discarded value, which is
    // reported separately from schema errors.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded())
        return R::fail(ZvError::sdk("AccConfig decode error: not JSON", AccErrorType::configError));
    // why starts empty, so Reader::fail records the first failing key.
    std::string why;
    auto c = zv_config_from_json(j, &why);
    if (!c)
        return R::fail(ZvError::sdk("AccConfig decode error: " + why, AccErrorType::configError));
    return R::ok(c);
}

ZvResult<std::shared_ptr<AccConfig>> AccConfig::deepCopy() const {
    // The copy is made by encoding to JSON and decoding again, so it holds new objects built by
    // fromJson. The copy fails whenever encoding or decoding fails.
    auto text = toJson();
    if (!text) return ZvResult<std::shared_ptr<AccConfig>>::fail(*text.error);
    return fromJson(*text.value);
}

std::string AccConfig::description() const {
    auto j = zv_config_to_json(*this);
    if (!j) {
        // No JSON form with this extra parameter; the rest still describes it.
        AccConfig shallow = *this;
        shallow.extraParams_.clear();
        // Cannot fail a second time: with the extras cleared, nothing in zv_config_to_json returns
        // nullopt.
        j = zv_config_to_json(shallow);
    }
    // The anchors' PEM text is long and says nothing a log reader needs.
    for (const char *k : {"socksUsername", "socksPassword", "token", "serverMode", "extraParams",
                          "nodeTrustAnchors"})
        j->erase(k);
    return j->dump();
}

}  // namespace zvacc
