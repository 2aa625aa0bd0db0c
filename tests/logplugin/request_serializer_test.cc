// Requests of the plug-in's HTTP layer: headers, defaults and both serializers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zvlog/zv_log_setting.h"
#include "logplugin/Network/zv_request_serializer.h"

using namespace zvacc;

// update matches names without regard to case. "content-type" replaces "Content-Type" at index 0,
// keeping the slot but taking the new spelling, while "X-Two" matches nothing and is appended.
TEST(ZvHeadersTest, UpdateReplacesInPlaceByLowerCaseNameOrAppends) {
    ZvHeaders h{{"Content-Type", "a"}, {"X-One", "1"}};
    h.update({"content-type", "b"});
    h.update({"X-Two", "2"});
    ASSERT_EQ(h.headers().size(), 3u);
    EXPECT_EQ(h.headers()[0], (ZvHeader{"content-type", "b"})) << "in place, with the new name";
    EXPECT_EQ(h.headers()[2], (ZvHeader{"X-Two", "2"}));
    // description joins "name: value" pairs with newlines and adds none after the last.
    EXPECT_EQ(h.description(), "content-type: b\nX-One: 1\nX-Two: 2");
}

TEST(ZvHeadersTest, LiteralsApplyUpdateInOrderAndDictionaryMapsNames) {
    // fromPairs and the brace list both apply update in order, so "a" lands in the slot "A" took
    // first, and two entries remain.
    ZvHeaders pairs = ZvHeaders::fromPairs({{"A", "1"}, {"B", "2"}, {"a", "3"}});
    ASSERT_EQ(pairs.headers().size(), 2u);
    EXPECT_EQ(pairs.headers()[0], (ZvHeader{"a", "3"}));
    ZvHeaders list{{"X", "1"}, {"x", "2"}};
    EXPECT_EQ(list.headers().size(), 1u);
    // dictionary keys by the stored spelling ("a", not "A"). value looks names up without regard
    // to case and gives an empty optional for an absent one.
    std::map<std::string, std::string> d = pairs.dictionary();
    EXPECT_EQ(d, (std::map<std::string, std::string>{{"a", "3"}, {"B", "2"}}));
    EXPECT_EQ(pairs.value("A"), "3");
    EXPECT_FALSE(pairs.value("C"));
}

// The defaults come in a fixed order, and Accept-Encoding must match byte for byte.
TEST(ZvHeadersTest, DefaultsInOrderAndAcceptEncodingExactly) {
    const ZvHeaders &d = ZvHeaders::defaultHeaders();
    ASSERT_EQ(d.headers().size(), 3u);
    EXPECT_EQ(d.headers()[0].name, "Accept-Encoding");
    EXPECT_EQ(d.headers()[0].value, "br;q=1.0, gzip;q=0.9, deflate;q=0.8");
    EXPECT_EQ(d.headers()[1].name, "Accept-Language");
    EXPECT_EQ(d.headers()[2].name, "User-Agent");
}

TEST(ZvHeadersTest, PreferredLanguagesFromTheEnvironment) {
    // Each row gives LANGUAGE, LC_ALL, LC_MESSAGES and LANG as the function receives them; null
    // and empty both count as unset.
    struct Row {
        const char *language, *lcAll, *lcMessages, *lang;
        std::vector<std::string> want;
        const char *why;
    } rows[] = {
        {nullptr, nullptr, nullptr, "en_US.UTF-8", {"en-US"}, "LANG, encoding dropped"},
        {nullptr, nullptr, nullptr, "C", {}, "C gives none"},
        {nullptr, nullptr, nullptr, "POSIX", {}, "POSIX gives none"},
        {nullptr, nullptr, nullptr, "C.UTF-8", {}, "C with an encoding gives none"},
        {nullptr, nullptr, nullptr, nullptr, {}, "nothing set"},
        {nullptr, "de_DE.UTF-8", "fr_FR", "en_US", {"de-DE"}, "LC_ALL first"},
        {nullptr, "", "fr_FR", "en_US", {"fr-FR"}, "then LC_MESSAGES"},
        {"", "", "", "sr_RS@latin", {"sr-RS"}, "modifier dropped"},
        {"pt_BR:pt:en", "de_DE", nullptr, nullptr, {"pt-BR", "pt", "en"}, "LANGUAGE list wins"},
        {"pt_BR::en:pt_BR", nullptr, nullptr, nullptr, {"pt-BR", "en"}, "empty and repeats"},
    };
    // A non-empty LANGUAGE list wins; otherwise the first set variable of LC_ALL, LC_MESSAGES and
    // LANG is used. "C" and "POSIX" give no language. The encoding after '.' and the modifier
    // after '@' are dropped, '_' becomes '-', and empty or repeated list items are skipped.
    for (const Row &r : rows)
        EXPECT_EQ(zvPreferredLanguages(r.language, r.lcAll, r.lcMessages, r.lang), r.want) << r.why;
}

TEST(ZvHeadersTest, QualityListTakesSixWithOneDecimal) {
    EXPECT_EQ(zvQualityList({}), "");
    // Qualities start at 1.0 and fall by 0.1 per entry, written with one decimal and joined by ",
    // ".
    EXPECT_EQ(zvQualityList({"a", "b", "c"}), "a;q=1.0, b;q=0.9, c;q=0.8");
    std::vector<std::string> ten;
    for (int i = 0; i < 10; i++) ten.push_back(std::string(1, (char)('a' + i)));
    // Only the first six names are kept: ten inputs stop at f with q=0.5.
    EXPECT_EQ(zvQualityList(ten), "a;q=1.0, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
}

TEST(ZvHeadersTest, UserAgentFromApplicationInfoElseTheLaunchArgument) {
    ZvApplicationInfo none;
    ZvApplicationInfo all{"Host", "2.1", "com.example.host", "77"};
    ZvApplicationInfo some;
    // Only the version is set, so the name comes from argv0 while the version still shows: "a/b"
    // gives "b/3.0".
    some.version = "3.0";
    struct Row {
        const ZvApplicationInfo &info;
        const char *argv0;
        const char *release;
        const char *want;
    } rows[] = {
        {all, "/usr/bin/other", "6.1.0-18-amd64",
         "Host/2.1 (com.example.host; build:77; Linux 6.1.0)"},
        {none, "/opt/app/bin/demo", "5.10.0",
         "demo/Unknown (Unknown; build:Unknown; Linux 5.10.0)"},
        {none, "/opt/app/bin/demo//", "6.1", "demo/Unknown (Unknown; build:Unknown; Linux 6.1.0)"},
        {none, "relative", "6", "relative/Unknown (Unknown; build:Unknown; Linux 6.0.0)"},
        {none, "///", "x", "Unknown/Unknown (Unknown; build:Unknown; Linux 0.0.0)"},
        {none, nullptr, "4.19.0+", "Unknown/Unknown (Unknown; build:Unknown; Linux 4.19.0)"},
        {some, "a/b", "6.5.13", "b/3.0 (Unknown; build:Unknown; Linux 6.5.13)"},
    };
    // The agent reads "name/version (bundle; build:build; Linux x.y.z)". A missing name falls back
    // to the last non-empty part of argv0: "/opt/app/bin/demo//" gives demo, while "///" and null
    // give Unknown. The release keeps its leading numbers, padded to three parts: "6.1.0-18-amd64"
    // gives 6.1.0, "6" gives 6.0.0 and "x" gives 0.0.0.
    for (const Row &r : rows) EXPECT_EQ(zvUserAgent(r.info, r.argv0, r.release), r.want);
}

TEST(ZvRequestTest, ValidUrlIsAbsoluteHttpsWithAHost) {
    struct Row {
        const char *url;
        bool valid;
    } rows[] = {
        {"https://example.com", true},
        {"https://127.0.0.1:8443/zv/getLogConfig", true},
        {"HTTPS://example.com/a?b=c&d=e%20f", true},
        {"http://example.com/", false},
        {"ftp://example.com/", false},
        {"https://", false},
        {"/relative/path", false},
        {"example.com/path", false},
        {"https://exa mple.com/", false},
        {"https://example.com/a b", false},
        {"https://user:pw@example.com/", false},
        {"", false},
    };
    for (const Row &r : rows) EXPECT_EQ(zvIsValidRequestUrl(r.url), r.valid) << r.url;
}

TEST(ZvRequestTest, InvalidUrlGivesMinusOneOfTheNetDomain) {
    ZvHTTPRequestSerializer form;
    ZvJsonRequestSerializer json;
    for (const ZvRequestSerializer *s :
         {(const ZvRequestSerializer *)&form, (const ZvRequestSerializer *)&json}) {
        // Both serializers refuse the URL with the same net-domain error, code -1.
        ZvResult<ZvURLRequest> r = s->request(ZvMethod::post(), "not a url", std::nullopt, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error->domain(), "com.kestrune.zvacc.log.net");
        EXPECT_EQ(r.error->code(), -1);
        EXPECT_EQ(r.error->localizedDescription(), "url is invalid");
    }
}

TEST(ZvRequestTest, FormSerializerPutsEncodedParametersInTheQueryOrTheBody) {
    ZvHTTPRequestSerializer s;
    std::map<std::string, std::string> params = {{"b", "x y&z=1"}, {"a", "/~ok-._"}};
    // Parameters come out in key order, percent-encoded except letters, digits and "-._~". So "/"
    // becomes %2F, a space %20, "&" %26 and "=" %3D.
    const std::string encoded = "a=%2F~ok-._&b=x%20y%26z%3D1";
    struct Row {
        const char *method;
        const char *url;
        std::string wantUrl;
        bool body;
    } rows[] = {
        {"GET", "https://h/p", std::string("https://h/p?") + encoded, false},
        {"HEAD", "https://h/p?k=v", std::string("https://h/p?k=v&") + encoded, false},
        {"DELETE", "https://h/p", std::string("https://h/p?") + encoded, false},
        {"get", "https://h/p", "https://h/p", true},
        {"POST", "https://h/p", "https://h/p", true},
        {"PUT", "https://h/p", "https://h/p", true},
    };
    // GET, HEAD and DELETE put the parameters in the query, after "&" when the URL already has
    // one; other methods put them in the body. Method names are compared as written, so lower-case
    // "get" is treated as a body method.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.method);
        ZvResult<ZvURLRequest> req = s.request(ZvMethod(r.method), r.url, std::nullopt, params);
        ASSERT_TRUE(req);
        EXPECT_EQ(req.value->url, r.wantUrl);
        EXPECT_EQ(req.value->httpMethod, r.method);
        // Every request gets a timeout of 3, whatever the method.
        EXPECT_EQ(req.value->timeoutInterval, 3);
        if (r.body) {
            EXPECT_EQ(req.value->httpBody, encoded);
            EXPECT_EQ(req.value->headers.value("content-type"),
                      "application/x-www-form-urlencoded; charset=utf-8");
        } else {
            EXPECT_FALSE(req.value->httpBody);
            EXPECT_FALSE(req.value->headers.value("Content-Type"));
        }
    }
    // With no parameters, a body method gets neither a body nor a form Content-Type.
    ZvResult<ZvURLRequest> empty = s.request(ZvMethod::put(), "https://h/p", std::nullopt, {});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty.value->httpBody);
    EXPECT_FALSE(empty.value->headers.value("Content-Type"));
}

TEST(ZvRequestTest, CallerHeadersGoOverTheDefaults) {
    ZvHTTPRequestSerializer s;
    ZvHeaders mine{{"user-agent", "Mine/1"}, {"X-Extra", "1"}};
    ZvResult<ZvURLRequest> r = s.request(ZvMethod::put(), "https://h/", mine, {});
    ASSERT_TRUE(r);
    const auto &h = r.value->headers.headers();
    // The request holds the three defaults with the caller's headers applied by update.
    // "user-agent" replaces User-Agent at index 2 under the caller's spelling and X-Extra is
    // appended, four in all.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[2], (ZvHeader{"user-agent", "Mine/1"}));
    EXPECT_EQ(h[3], (ZvHeader{"X-Extra", "1"}));
}

TEST(ZvRequestTest, JsonSerializerWritesAPrettyObjectWithEscapedSlashes) {
    ZvJsonRequestSerializer s;
    ZvHeaders mine{{"Content-Type", "text/plain"}};
    ZvResult<ZvURLRequest> r = s.request(
        ZvMethod::post(), "https://h/zv", mine,
        {{"data_key", "a/b"}, {"uuid", "q\"\\\n\x01"}, {"file_name", "\xc3\xa9t\xc3\xa9"}});
    ASSERT_TRUE(r);
    // The caller's Content-Type gives way to application/json.
    EXPECT_EQ(r.value->headers.value("Content-Type"), "application/json");
    EXPECT_EQ(r.value->timeoutInterval, 3);
    ASSERT_TRUE(r.value->httpBody);
    const std::string &body = *r.value->httpBody;
    EXPECT_EQ(body,
              "{\n  \"data_key\" : \"a\\/b\",\n  \"file_name\" : \"\xc3\xa9t\xc3\xa9\",\n"
              "  \"uuid\" : \"q\\\"\\\\\\n\\u0001\"\n}");
    // Parsing the body back must give the original values, so every escape is one a standard JSON
    // reader undoes.
    nlohmann::json back = nlohmann::json::parse(body);
    EXPECT_EQ(back["data_key"], "a/b");
    EXPECT_EQ(back["uuid"], "q\"\\\n\x01");

    // With no parameters there is no body, but the JSON Content-Type is still set.
    ZvResult<ZvURLRequest> none = s.request(ZvMethod::post(), "https://h/zv", std::nullopt, {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value->httpBody);
    EXPECT_EQ(none.value->headers.value("Content-Type"), "application/json");

    // A parameter value the JSON writer refuses yields a failed result rather than a request.
    ZvResult<ZvURLRequest> bad =
        s.request(ZvMethod::post(), "https://h/zv", std::nullopt, {{"k", "\xff"}});
    ASSERT_FALSE(bad) << "a body that cannot be written makes no request";
}

// An upload still being built on a worker while the host returns from main
// reads the default headers after the exit-time destructors ran: they must
// outlive them. The child (a fresh process) registers a handler that runs
// after those destructors, then makes the defaults; the sanitizer build
// reports the read of freed memory.
static void readDefaultsAtExit() {
    // _exit ends the process at once, so no later exit handlers run and the exit code alone
    // reports the check: 0 for three headers, 3 otherwise.
    ZvHeaders copy = ZvHeaders::defaultHeaders();
    if (copy.headers().size() != 3) _exit(3);
    _exit(0);
}

TEST(ZvHeadersTest, DefaultsOutliveTheExitDestructors) {
    // The threadsafe style runs the death-test body in a freshly started copy of the test binary,
    // so the defaults have not been built there before the handler is registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Handlers registered with atexit before a static object is constructed run after its
    // destructor, so readDefaultsAtExit runs after any exit-time destructor of the defaults.
    // exit(1) turns into code 0 only if the handler reaches its _exit(0).
    EXPECT_EXIT(
        {
            std::atexit(readDefaultsAtExit);
            (void)ZvHeaders::defaultHeaders();
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}
