/*
 * Builds the log plug-in's HTTPS requests. Each request passes through start(), which checks the
 * URL (printable ASCII, parseable, https, host present, no credentials) and copies the default
 * headers with the caller's headers laid over them. The HTTP serializer then puts the parameters
 * in the query for GET, HEAD and DELETE and in a form body otherwise, while the JSON serializer
 * writes them as a pretty JSON object. The default headers are built once, on first use. Building
 * the User-Agent reads the application info under g_app_mutex and freezes it, so
 * zvSetApplicationInfo must run before the first request.
 */
#include "logplugin/Network/zv_request_serializer.h"

#include <http_parser.h>
#include <strings.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "zvlog/zv_log_setting.h"

namespace zvacc {

namespace {

// Guards g_app_info and g_user_agent_made between zvSetApplicationInfo and the one-time User-Agent
// build.
std::mutex g_app_mutex;
// Never destroyed: work still queued when the process exits may use it.
ZvApplicationInfo &g_app_info = *new ZvApplicationInfo();
bool g_user_agent_made = false;  // the info is read once, into the header

// ASCII-only lowering for case-insensitive header names; bytes outside A-Z pass unchanged.
std::string lower(std::string s) {
    for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    return s;
}

ZvError invalidUrl() { return ZvError(kZvLogNetErrorDomain, -1, "url is invalid", std::nullopt); }

// The process's first launch argument, from the kernel's copy.
std::string launchArgument() {
    // If the file cannot be read, the result is empty and zvUserAgent falls back to "Unknown"
    // unless the info names an executable.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    // Stops at the first NUL, so only the first argument is returned.
    std::getline(in, first, '\0');
    return first;
}

// Starts both serializers: a valid URL and the defaults with the caller's
// headers over them.
std::optional<ZvError> start(const std::string &url, const std::optional<ZvHeaders> &headers,
                             ZvHeaders *out) {
    // On a bad URL, *out is left untouched and the error is code -1.
    if (!zvIsValidRequestUrl(url)) return invalidUrl();
    *out = ZvHeaders::defaultHeaders();
    // update swaps a default in place when the name matches case-insensitively, so it keeps the
    // default's position and takes the caller's spelling; new names are appended.
    if (headers)
        for (const ZvHeader &h : *headers) out->update(h);
    return std::nullopt;
}

// key=value pairs, both percent-encoded, in key order, joined with "&".
std::string queryText(const std::map<std::string, std::string> &params) {
    std::string q;
    for (const auto &kv : params) {
        // std::map iterates in key order, so {b:"x y", a:"1"} gives "a=1&b=x%20y".
        if (!q.empty()) q += "&";
        q += zvPercentEncode(kv.first) + "=" + zvPercentEncode(kv.second);
    }
    return q;
}

}  // namespace

bool zvIsValidUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        // Sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
        // 11110xxx is 4. Continuation bytes (0x80-0xBF) and 0xF8 and above give 0 and fail.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // 0x7F >> n keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four.
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            unsigned char cc = (unsigned char)s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            // For C3 A9, cp = (0x03 << 6) | 0x29 = 0xE9, which passes; C0 80 decodes to 0 and is
            // rejected below as overlong.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += n;
    }
    return true;
}

namespace {

// Bytes 0x80 and above are copied raw, so callers must pass valid UTF-8; zvPrettyJson checks this
// before calling.
std::string jsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += (char)c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// A part of the User-Agent: printable ASCII, none of the characters that
// delimit the parts.
static bool agent_part_ok(const std::optional<std::string> &part) {
    // An absent part is allowed and becomes "Unknown" in the User-Agent; an empty part or one over
    // 128 bytes is refused.
    if (!part) return true;
    if (part->empty() || part->size() > 128) return false;
    for (unsigned char c : *part)
        if (c < 0x20 || c > 0x7e || c == '/' || c == ';' || c == '(' || c == ')') return false;
    return true;
}

std::optional<ZvError> zvSetApplicationInfo(const ZvApplicationInfo &info) {
    const std::pair<const char *, const std::optional<std::string> *> parts[] = {
        {"executable", &info.executable},
        {"version", &info.version},
        {"bundle identifier", &info.bundleIdentifier},
        {"build", &info.build}};
    // Every field is checked before the lock is taken, so bad info changes nothing, and the error
    // names the first failing field.
    for (const auto &[name, part] : parts)
        if (!agent_part_ok(*part))
            return zvLogPluginError(-1, std::string("application info: the ") + name +
                                            " must be 1-128 printable ASCII characters "
                                            "without \"/\", \";\", \"(\" or \")\"");
    std::lock_guard<std::mutex> lock(g_app_mutex);
    // The header is cached in a static, so info set after it was built could never reach a request
    // and is refused.
    if (g_user_agent_made)
        return zvLogPluginError(-1, "application info: the User-Agent was made at the plug-in's "
                                    "first request; set the application info before it");
    g_app_info = info;
    return std::nullopt;
}

// The defaults are never freed: a request built on a worker while the
// process exits still reads them after the exit-time destructors.
const ZvHeader &ZvHeader::defaultAcceptEncoding() {
    // Yields "br;q=1.0, gzip;q=0.9, deflate;q=0.8".
    static const ZvHeader *h =
        new ZvHeader{"Accept-Encoding", zvQualityList({"br", "gzip", "deflate"})};
    return *h;
}

const ZvHeader &ZvHeader::defaultAcceptLanguage() {
    // The locale variables are read once; later changes to the environment are not seen.
    static const ZvHeader *h = new ZvHeader{
        "Accept-Language", zvQualityList(zvPreferredLanguages(getenv("LANGUAGE"), getenv("LC_ALL"),
                                                              getenv("LC_MESSAGES"), getenv("LANG")))};
    return *h;
}

const ZvHeader &ZvHeader::defaultUserAgent() {
    // A function-local static runs this lambda once, even when threads race; setting the flag
    // under the lock makes later zvSetApplicationInfo calls fail.
    static const ZvHeader *h = [] {
        ZvApplicationInfo info;
        {
            std::lock_guard<std::mutex> lock(g_app_mutex);
            info = g_app_info;
            g_user_agent_made = true;
        }
        // u is zero-filled, so a failed uname leaves release empty, which zvKernelVersion turns
        // into "0.0.0".
        struct utsname u {};
        uname(&u);
        std::string arg = launchArgument();
        return new ZvHeader{"User-Agent",
                            zvUserAgent(info, arg.empty() ? nullptr : arg.c_str(), u.release)};
    }();
    return *h;
}

ZvHeaders::ZvHeaders(std::initializer_list<ZvHeader> list) {
    // Through update, a repeated name keeps its first position and its last value.
    for (const ZvHeader &h : list) update(h);
}

ZvHeaders ZvHeaders::fromPairs(const std::vector<std::pair<std::string, std::string>> &pairs) {
    ZvHeaders out;
    for (const auto &p : pairs) out.update({p.first, p.second});
    return out;
}

// Case-insensitive; the first match is replaced whole, name spelling included, and insertion order
// is otherwise kept.
void ZvHeaders::update(const ZvHeader &header) {
    std::string key = lower(header.name);
    for (ZvHeader &h : headers_) {
        if (lower(h.name) == key) {
            h = header;
            return;
        }
    }
    headers_.push_back(header);
}

std::map<std::string, std::string> ZvHeaders::dictionary() const {
    std::map<std::string, std::string> out;
    for (const ZvHeader &h : headers_) out[h.name] = h.value;
    return out;
}

std::string ZvHeaders::description() const {
    std::string out;
    for (const ZvHeader &h : headers_) {
        if (!out.empty()) out += "\n";
        out += h.description();
    }
    return out;
}

// Returns the value of the first case-insensitive match.
std::optional<std::string> ZvHeaders::value(const std::string &name) const {
    std::string key = lower(name);
    for (const ZvHeader &h : headers_)
        if (lower(h.name) == key) return h.value;
    return std::nullopt;
}

const ZvHeaders &ZvHeaders::defaultHeaders() {
    // Built by the first request's start(), which in turn builds the User-Agent and freezes the
    // application info.
    static const ZvHeaders *h = new ZvHeaders{ZvHeader::defaultAcceptEncoding(),
                                              ZvHeader::defaultAcceptLanguage(),
                                              ZvHeader::defaultUserAgent()};
    return *h;
}

bool zvIsValidRequestUrl(const std::string &url) {
    // Bytes up to space, DEL and non-ASCII are refused before parsing, so callers must
    // percent-encode in advance.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return false;
    struct http_parser_url u;
    http_parser_url_init(&u);
    // The 0 argument parses the text as an ordinary URL, not as a CONNECT target.
    if (http_parser_parse_url(url.data(), url.size(), 0, &u) != 0) return false;
    if (!(u.field_set & (1 << UF_SCHEMA)) || !(u.field_set & (1 << UF_HOST)) ||
        u.field_data[UF_HOST].len == 0)
        return false;
    std::string scheme = url.substr(u.field_data[UF_SCHEMA].off, u.field_data[UF_SCHEMA].len);
    // Only https is accepted, in any letter case.
    if (strcasecmp(scheme.c_str(), "https") != 0) return false;
    // Credentials in the URL are never sent; a URL that carries them is refused.
    return !(u.field_set & (1 << UF_USERINFO));
}

std::string zvPercentEncode(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Keeps the RFC 3986 unreserved set and encodes each other byte, so "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// An empty map gives "{\n\n}"; if any key or value is not valid UTF-8, the result is nullopt.
std::optional<std::string> zvPrettyJson(const std::map<std::string, std::string> &params) {
    std::string out = "{\n";
    bool first = true;
    for (const auto &kv : params) {
        if (!zvIsValidUtf8(kv.first) || !zvIsValidUtf8(kv.second)) return std::nullopt;
        if (!first) out += ",\n";
        first = false;
        out += "  " + jsonString(kv.first) + " : " + jsonString(kv.second);
    }
    out += "\n}";
    return out;
}

std::vector<std::string> zvPreferredLanguages(const char *language, const char *lcAll,
                                              const char *lcMessages, const char *lang) {
    std::vector<std::string> raw;
    auto split = [&](const std::string &text) {
        size_t start = 0;
        // Using <= keeps a trailing empty piece: "de:" gives "de" and "", and the empty one is
        // skipped below.
        while (start <= text.size()) {
            size_t end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            raw.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    };
    if (language && *language) {
        split(language);
    } else {
        // Without LANGUAGE, only the first non-empty of LC_ALL, LC_MESSAGES and LANG is used, as
        // one tag.
        for (const char *v : {lcAll, lcMessages, lang}) {
            if (v && *v) {
                raw.push_back(v);
                break;
            }
        }
    }
    std::vector<std::string> out;
    for (std::string tag : raw) {
        // Drops the codeset and modifier, so "en_US.UTF-8" becomes "en_US", then "en-US" below.
        size_t cut = tag.find_first_of(".@");
        if (cut != std::string::npos) tag.resize(cut);
        // An empty tag, "C" or "POSIX" expresses no language preference.
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        bool ok = true;
        for (char &ch : tag) {
            if (ch == '_')
                ch = '-';
            else if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-'))
                ok = false;
        }
        // Duplicate tags are removed by exact, case-sensitive comparison.
        bool seen = false;
        for (const std::string &o : out) seen = seen || o == tag;
        if (ok && !seen) out.push_back(tag);
    }
    return out;
}

std::string zvQualityList(const std::vector<std::string> &entries) {
    std::string out;
    // At most six entries, stepping down by tenths: the sixth gets tenths = 5, written "0.5".
    for (size_t i = 0; i < entries.size() && i < 6; i++) {
        if (i) out += ", ";
        int tenths = 10 - (int)i;
        out += entries[i] + ";q=" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    }
    return out;
}

std::string zvKernelVersion(const std::string &release) {
    // Takes up to three dot-separated numbers and fills missing ones with 0: "6.8.0-45-generic"
    // gives "6.8.0", "5.15" gives "5.15.0", and a non-digit start gives "0.0.0".
    long part[3] = {0, 0, 0};
    size_t i = 0;
    for (int k = 0; k < 3; k++) {
        if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
        long v = 0;
        // Accumulation stops once v reaches 100000000, so it cannot overflow; a leftover digit is
        // not a dot, so parsing ends.
        while (i < release.size() && release[i] >= '0' && release[i] <= '9' && v < 100000000)
            v = v * 10 + (release[i++] - '0');
        part[k] = v;
        if (i < release.size() && release[i] == '.')
            i++;
        else
            break;
    }
    return std::to_string(part[0]) + "." + std::to_string(part[1]) + "." + std::to_string(part[2]);
}

std::string zvUserAgent(const ZvApplicationInfo &info, const char *argv0,
                        const std::string &kernelRelease) {
    std::string exe;
    if (info.executable) {
        exe = *info.executable;
    } else {
        // Uses the base name with trailing slashes ignored: "/usr/bin/app/" gives "app", while ""
        // or "/" gives "Unknown".
        std::string arg = argv0 ? argv0 : "";
        size_t end = arg.size();
        while (end > 0 && arg[end - 1] == '/') end--;
        size_t begin = arg.rfind('/', end == 0 ? 0 : end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        exe = end > begin ? arg.substr(begin, end - begin) : "Unknown";
    }
    auto part = [](const std::optional<std::string> &v) { return v ? *v : std::string("Unknown"); };
    // With no info, this gives "app/Unknown (Unknown; build:Unknown; Linux 6.8.0)".
    return exe + "/" + part(info.version) + " (" + part(info.bundleIdentifier) +
           "; build:" + part(info.build) + "; Linux " + zvKernelVersion(kernelRelease) + ")";
}

ZvResult<ZvURLRequest> ZvHTTPRequestSerializer::request(
    const ZvMethod &method, const std::string &urlString, const std::optional<ZvHeaders> &headers,
    const std::map<std::string, std::string> &params) const {
    ZvURLRequest r;
    if (auto err = start(urlString, headers, &r.headers)) return ZvResult<ZvURLRequest>::fail(*err);
    r.url = urlString;
    if (!params.empty()) {
        std::string q = queryText(params);
        const std::string &m = method.rawValue;
        // The comparison is case-sensitive, so "get" or any other method gets a form body instead.
        if (m == "GET" || m == "HEAD" || m == "DELETE") {
            r.url = urlString + (urlString.find('?') != std::string::npos ? "&" : "?") + q;
            if (!zvIsValidRequestUrl(r.url)) return ZvResult<ZvURLRequest>::fail(invalidUrl());
        } else {
            r.headers.update({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
            r.httpBody = q;
        }
    }
    r.httpMethod = method.rawValue;
    // Both serializers set 3 unconditionally; callers cannot choose it here.
    r.timeoutInterval = 3;
    return ZvResult<ZvURLRequest>::ok(std::move(r));
}

ZvResult<ZvURLRequest> ZvJsonRequestSerializer::request(
    const ZvMethod &method, const std::string &urlString, const std::optional<ZvHeaders> &headers,
    const std::map<std::string, std::string> &params) const {
    ZvURLRequest r;
    if (auto err = start(urlString, headers, &r.headers)) return ZvResult<ZvURLRequest>::fail(*err);
    r.url = urlString;
    // Set after start(), so it overrides any Content-Type the caller passed, even when there is no
    // body.
    r.headers.update({"Content-Type", "application/json"});
    r.httpMethod = method.rawValue;
    r.timeoutInterval = 3;
    if (!params.empty()) {
        std::optional<std::string> body = zvPrettyJson(params);
        // Invalid UTF-8 in the parameters fails with code -7, and no request is built.
        if (!body)
            return ZvResult<ZvURLRequest>::fail(ZvError(
                kZvLogNetErrorDomain, -7, "the parameters are not valid UTF-8", std::nullopt));
        r.httpBody = *body;
    }
    return ZvResult<ZvURLRequest>::ok(std::move(r));
}

}  // namespace zvacc
