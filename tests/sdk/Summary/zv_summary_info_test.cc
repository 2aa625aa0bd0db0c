// The summary's JSON form: the 22 keys with their initial values, a round
// trip through the decoder, and decoding that refuses a summary missing any
// key or holding a value of the wrong type, nested objects included.
#include "sdk/Summary/zv_summary_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

namespace zvacc::test {
namespace {

using nlohmann::json;

// Sets every field away from its initial value, so the round trip and the decode tests catch a
// field that is dropped or swapped. The two events and the one path detail give the nested-key
// test one element of each kind to probe.
ZvSummaryInfo filled() {
    ZvSummaryInfo s;
    s.accType = "socks5";
    s.accMode = AccMode::fastSwitching;
    s.deviceId = "dev";
    s.connectId = "cid";
    s.startTime = 10;
    s.endTime = 30;
    s.connectTime = 20;
    s.occurrentTime = 30;
    s.endReason = 1;
    s.accFailReason = -5;
    s.accFailDetails = "why";
    s.sdkVersion = "3.0.0.x";
    s.isAccSuccess = true;
    s.publicIp = "1.2.3.4";
    s.accLinks = 3;
    s.maxRx = 450;
    s.maxTx = 225;
    s.detectIpInfo = "{}";
    s.events = {{2000, "net"}, {99, "m"}};
    s.pathDetails = {std::make_shared<ZvPathDetail>(1, 2, 5.0f, 40, ZvInterfaceType::wifi, "wl0",
                                                    3, 4, 500, 600)};
    s.userMobileDataEnable = true;
    return s;
}

TEST(SummaryInfoJson, TheKeysAndTheirInitialValues) {
    // uname fills the kernel release and machine name that the expected deviceInfo object is
    // compared against, so these expected values follow the host the test runs on.
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    // Taken before the event below is built, so the two bounds bracket the moment it stamps its
    // time.
    const auto before = zv_now_ms();
    const json j = zv_summary_info_to_json(ZvSummaryInfo());
    const json expected = {
        {"accType", ""},
        {"accMode", 2},
        {"deviceId", ""},
        {"connectId", ""},
        {"startTime", 0},
        {"endTime", 0},
        {"connectTime", 0},
        {"occurrentTime", 0},
        {"endReason", std::numeric_limits<int64_t>::max()},
        {"accFailReason", 0},
        {"accFailDetails", ""},
        {"sdkVersion", ""},
        {"isAccSuccess", false},
        {"publicIp", ""},
        {"accLinks", 0},
        {"maxRx", 0},
        {"maxTx", 0},
        {"detectIpInfo", ""},
        {"events", json::array()},
        {"pathDetails", json::array()},
        {"deviceInfo",
         {{"platform", "ios"}, {"os_version", u.release}, {"build_model", u.machine}}},
        {"userMobileDataEnable", false},
    };
    // The size is checked apart from equality, so an added or lost key shows up directly as a
    // count.
    EXPECT_EQ(j.size(), 22u);
    EXPECT_EQ(j, expected);
    // An event takes its time when it is made.
    ZvSummaryInfo::EventInfo e(7, "x");
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, zv_now_ms());
}

TEST(SummaryInfoJson, RoundTrip) {
    const auto s = filled();
    const json j = zv_summary_info_to_json(s);
    auto back = zv_summary_info_from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(json(zv_summary_info_to_json(*back)), j);
    // Events stamp the clock when they are made, so a decoder that rebuilt them through that
    // constructor would give a new time here instead of the one carried in the JSON.
    EXPECT_EQ(back->events[1].time, s.events[1].time);
    // Path details are compared through their description, because comparing the shared pointers
    // would only compare addresses.
    EXPECT_EQ(back->pathDetails[0]->description(), s.pathDetails[0]->description());
}

// Every key, at every level, is required and must have its type.
TEST(SummaryInfoJson, DecodingRequiresEveryKey) {
    const json good = zv_summary_info_to_json(filled());
    std::vector<json::json_pointer> keys;
    // Collects a JSON pointer for every top-level key, then for the keys inside deviceInfo, the
    // first event and the first path detail.
    for (auto &[k, v] : good.items()) keys.emplace_back("/" + k);
    for (auto &[k, v] : good["deviceInfo"].items()) keys.emplace_back("/deviceInfo/" + k);
    for (auto &[k, v] : good["events"][0].items()) keys.emplace_back("/events/0/" + k);
    for (auto &[k, v] : good["pathDetails"][0].items()) keys.emplace_back("/pathDetails/0/" + k);
    // That is 22 top-level keys, 3 in deviceInfo, 3 in an event and 12 in a path detail, so 40
    // pointers, each tried twice below.
    ASSERT_EQ(keys.size(), 22u + 3 + 3 + 12);
    for (auto &p : keys) {
        SCOPED_TRACE(p.to_string());
        json missing = good;
        // parent_pointer addresses the object that holds the key and back() is the key's name, so
        // this works at any depth; for example, /events/0/time erases "time" from the first event.
        missing[p.parent_pointer()].erase(p.back());
        EXPECT_FALSE(zv_summary_info_from_json(missing));
        json wrong = good;
        // A value of another type: texts become numbers, everything else a text.
        wrong[p] = good[p].is_string() ? json(1) : json("x");
        EXPECT_FALSE(zv_summary_info_from_json(wrong));
    }
    struct Case {
        const char *name;
        json doc;
    } odd[] = {
        {"not an object", json::array()},
        {"mode out of range", [&] {
             json j = good;
             // Keeps the right type, so only a range check on the mode can refuse it.
             j["accMode"] = 5;
             return j;
         }()},
        {"integer too large", [&] {
             json j = good;
             // The largest unsigned 64-bit value is still a JSON integer, so only a range check
             // can refuse it.
             j["maxRx"] = 18446744073709551615u;
             return j;
         }()},
    };
    for (auto &c : odd) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(zv_summary_info_from_json(c.doc));
    }
}

}  // namespace
}  // namespace zvacc::test
