// zv_request_serializer: what a request of the log plug-in's HTTP layer is
// made of. ZvMethod, ZvHeader and ZvHeaders (an ordered list, names compared
// in lower case, three default headers fixed at first use), the parameter
// encodings, and the form and JSON serializers that turn a call into a
// ZvURLRequest. Stateless apart from the defaults; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zvacc/zv_acc_types.h"
#include "zvlog/zv_log_service.h"

namespace zvacc {

struct ZvMethod {
    std::string rawValue;
    explicit ZvMethod(std::string raw) : rawValue(std::move(raw)) {}
    bool operator==(const ZvMethod &) const = default;
    static ZvMethod get() { return ZvMethod("GET"); }
    static ZvMethod post() { return ZvMethod("POST"); }
    static ZvMethod put() { return ZvMethod("PUT"); }
};

enum class ZvParamsEncodeType : int64_t { form = 0, json = 1 };

// ZvApplicationInfo and zvSetApplicationInfo: zvlog/zv_log_service.h.

struct ZvHeader {
    std::string name;
    std::string value;
    bool operator==(const ZvHeader &) const = default;
    std::string description() const { return name + ": " + value; }

    static const ZvHeader &defaultAcceptEncoding();
    static const ZvHeader &defaultAcceptLanguage();
    static const ZvHeader &defaultUserAgent();
};

class ZvHeaders {
  public:
    ZvHeaders() = default;
    ZvHeaders(std::initializer_list<ZvHeader> list);
    // From name-value pairs, in the given order (dictionary literal).
    static ZvHeaders fromPairs(const std::vector<std::pair<std::string, std::string>> &pairs);

    // Replaces the entry of the same lower-cased name in place (its name as
    // written too), or appends.
    void update(const ZvHeader &header);
    std::map<std::string, std::string> dictionary() const;
    const std::vector<ZvHeader> &headers() const { return headers_; }
    std::vector<ZvHeader>::const_iterator begin() const { return headers_.begin(); }
    std::vector<ZvHeader>::const_iterator end() const { return headers_.end(); }
    std::string description() const;
    // The value of the entry named name (any case).
    std::optional<std::string> value(const std::string &name) const;

    static const ZvHeaders &defaultHeaders();

  private:
    std::vector<ZvHeader> headers_;
};

// A request as the HTTP layer sends it.
struct ZvURLRequest {
    std::string url;
    std::string httpMethod;
    ZvHeaders headers;  // sent in this order
    std::optional<std::string> httpBody;
    double timeoutInterval = 60;  // seconds
};

class ZvRequestSerializer {
  public:
    virtual ~ZvRequestSerializer() = default;
    virtual ZvResult<ZvURLRequest> request(
        const ZvMethod &method, const std::string &urlString,
        const std::optional<ZvHeaders> &headers,
        const std::map<std::string, std::string> &params) const = 0;
};

// Query (GET, HEAD, DELETE) or form body; keys and values percent-encoded,
// in key order.
class ZvHTTPRequestSerializer : public ZvRequestSerializer {
  public:
    ZvResult<ZvURLRequest> request(const ZvMethod &method, const std::string &urlString,
                                   const std::optional<ZvHeaders> &headers,
                                   const std::map<std::string, std::string> &params) const override;
};

// A pretty-printed JSON object of string members as the body.
class ZvJsonRequestSerializer : public ZvRequestSerializer {
  public:
    ZvResult<ZvURLRequest> request(const ZvMethod &method, const std::string &urlString,
                                   const std::optional<ZvHeaders> &headers,
                                   const std::map<std::string, std::string> &params) const override;
};

// ---- the pieces, open for tests ----

bool zvIsValidUtf8(const std::string &text);
// An absolute https URL with a host, without spaces or control bytes.
bool zvIsValidRequestUrl(const std::string &url);
// Unreserved characters kept, every other byte as %XX.
std::string zvPercentEncode(const std::string &text);
// The JSON body: indented by two, "key" : "value" one a line, "/" as "\/".
// Absent when a text is not valid UTF-8.
std::optional<std::string> zvPrettyJson(const std::map<std::string, std::string> &params);
// The language tags of the environment (LANGUAGE, else LC_ALL, LC_MESSAGES,
// LANG): "en_US.UTF-8" gives "en-US"; C and POSIX give none.
std::vector<std::string> zvPreferredLanguages(const char *language, const char *lcAll,
                                              const char *lcMessages, const char *lang);
// Entries with ";q=" 1.0 down by 0.1, at most six, joined with ", ".
std::string zvQualityList(const std::vector<std::string> &entries);
// "major.minor.patch" of a kernel release such as "6.1.0-18-amd64".
std::string zvKernelVersion(const std::string &release);
std::string zvUserAgent(const ZvApplicationInfo &info, const char *argv0,
                        const std::string &kernelRelease);

}  // namespace zvacc
