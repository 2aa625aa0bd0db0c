// App-extension messages: reading rules (one case member, strict values)
// and round trips of every case.
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zvacc {
namespace {

using json = nlohmann::json;

// One row of a reading table: the input text, the case name the decoder must yield (nullptr when
// it must refuse), and a label printed when the row fails.
struct ReadCase {
    const char *bytes;
    const char *want;  // case name, or nullptr when rejected
    const char *why;
};

// Runs every row through the given decoder. An accepted row must name its case through
// zv_msg_case_name. A refused row must fail with kZvMsgDecodeErrorCode, so a refusal for some
// other reason still fails the row.
template <typename Decode>
void RunTable(const std::vector<ReadCase> &cases, Decode decode) {
    for (const auto &c : cases) {
        auto r = decode(c.bytes);
        if (c.want) {
            // The streamed message is built only when the assertion fails, so r.error is
            // dereferenced only for a rejected decode. ASSERT ends the whole table at the first
            // row that was wrongly refused.
            ASSERT_TRUE(r) << c.why << ": " << c.bytes << " -> " << r.error->description();
            EXPECT_STREQ(zv_msg_case_name(*r.value), c.want) << c.why;
        } else {
            EXPECT_FALSE(r) << c.why << ": " << c.bytes;
            // Guards the error check so that a row wrongly accepted does not dereference an absent
            // error.
            if (!r) {
                EXPECT_EQ(r.error->code(), kZvMsgDecodeErrorCode);
            }
        }
    }
}

// Builds a complete, valid syncAccSettingToVPN and applies a JSON merge patch to its inner object.
// Each row then states only its change: a member patched to null is deleted, a nested object is
// merged member by member, and an array is replaced whole.
std::string SyncMsg(const std::string &edit) {
    json j = json::parse(
        R"({"syncAccSettingToVPN":{"env":0,"logLevel":4,
            "ipList":{"whiteList":[{"ip":"10.0.0.0","mask":"255.0.0.0"}],"blackList":[]},
            "registerParam":{"dataKey":"k","deviceId":"d","connectTimeout":5},
            "eventInfos":[{"event":1,"msg":"m","time":7}]}})");
    // The merge runs on the inner object, so a patch of {"env":5} changes only env and keeps every
    // other member of the valid setup.
    j["syncAccSettingToVPN"].merge_patch(json::parse(edit));
    return j.dump();
}

// Request reading takes exactly one case member and ignores unknown siblings. Case names are
// matched with their exact capitals. Inner values are strictly typed: 1 is refused as a log level
// while 5 is taken, and 4.5 is refused. A reply case such as success is not a request.
TEST(ZvTunnelMsgTest, AppMsgReadingTable) {
    RunTable(
        {
            {R"({"stopMeasure":{}})", "stopMeasure", "plain case"},
            {R"({"stopMeasure":null})", nullptr, "null value"},
            {R"({"stopMeasure":5})", nullptr, "number value"},
            {R"({"stopMeasure":[]})", nullptr, "array value"},
            {R"({"stopMeasure":{},"startMeasure":{}})", nullptr, "two cases"},
            {R"({"stopMeasure":{},"other":1})", "stopMeasure", "unknown member ignored"},
            {R"({})", nullptr, "no case"},
            {R"({"StopMeasure":{}})", nullptr, "other capitals are no case"},
            {R"([{"stopMeasure":{}}])", nullptr, "not an object"},
            {R"({"stopMeasure":{})", nullptr, "not JSON"},
            {R"({"changeLogLevel":{"logLevel":5}})", "changeLogLevel", "raw level 5"},
            {R"({"changeLogLevel":{"logLevel":1}})", nullptr, "1 is no LogLevel"},
            {R"({"changeLogLevel":{"logLevel":4.5}})", nullptr, "non-integral"},
            {R"({"changeLogLevel":{}})", nullptr, "label missing"},
            {R"({"changeLogLevel":{"logLevel":null}})", nullptr, "label null"},
            {R"({"updateDirect":{"direct":true,"isUDP":false,"x":1}})", "updateDirect",
             "extra inner member"},
            {R"({"updateDirect":{"direct":1,"isUDP":false}})", nullptr, "number for boolean"},
            {R"({"resumingFromVPN":{}})", "resumingFromVPN", "empty case"},
            {R"({"addSummaryInfosToVPN":{"eventInfos":[]}})", "addSummaryInfosToVPN",
             "empty events"},
            {R"({"addSummaryInfosToVPN":{"eventInfos":[{"event":1}]}})", nullptr, "bad event"},
            {R"({"startMeasure":{"measureConfig":{}}})", nullptr, "settings lack keys"},
            {R"({"startMeasure":{"measureConfig":{"time":1,"rtt":1,"loss":1,"jitter":1,"quickTime":1,"quickRtt":1,"interval":1,"mode":3,"delayRemindTime":1,"pingTimeout":1,"disableQuickDetect":false,"disableSlaveLossDetect":false}}})",
             "startMeasure", "full settings"},
            {R"({"success":{}})", nullptr, "a reply case is no request"},
        },
        zv_app_msg_decode);
    // Kept as a named string because the table stores c_str() pointers, which must stay valid
    // while RunTable reads them.
    std::string full = SyncMsg("{}");
    RunTable(
        {
            {full.c_str(), "syncAccSettingToVPN", "full setup"},
        },
        zv_app_msg_decode);
    // Patches over the full setup, each with whether decoding must still succeed. For example, env
    // -2 is accepted but 5 is refused, and an empty eventInfos array passes while a deleted one
    // fails.
    struct Edit {
        const char *patch;
        bool ok;
        const char *why;
    } edits[] = {
        {R"({"eventInfos":null})", false, "events missing"},
        {R"({"eventInfos":[]})", true, "no events"},
        {R"({"env":5})", false, "5 is no RegEnv"},
        {R"({"env":-2})", true, "pre environment"},
        {R"({"ipList":{"whiteList":[]}})", true, "patch keeps blackList"},
        {R"({"registerParam":{"connectTimeout":"5"}})", false, "bad record"},
    };
    // bool(...) reduces the decode result to success or failure for the comparison with ok.
    for (const auto &e : edits) EXPECT_EQ(bool(zv_app_msg_decode(SyncMsg(e.patch))), e.ok) << e.why;
    // Deleting blackList outright must make decoding fail. Together with the "patch keeps
    // blackList" row, this shows blackList is required, though it may be empty as in the base
    // setup.
    json noBlack = json::parse(full);
    noBlack["syncAccSettingToVPN"]["ipList"].erase("blackList");
    EXPECT_FALSE(zv_app_msg_decode(noBlack.dump()));
}

// Zero case members and two case members are the same error and carry the same localized text,
// kZvMsgInvalidKeys.
TEST(ZvTunnelMsgTest, InvalidKeyCountHasItsText) {
    for (const char *bytes : {R"({})", R"({"stopMeasure":{},"startMeasure":{}})"}) {
        auto r = zv_app_msg_decode(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error->localizedDescription(), kZvMsgInvalidKeys);
    }
}

// Replies from the VPN: error requires msg, resumedFromVPN refuses a null config, and a request
// case is not a reply.
TEST(ZvTunnelMsgTest, ReplyAndChannelReadingTable) {
    RunTable(
        {
            {R"({"success":{}})", "success", ""},
            {R"({"error":{"code":-1,"msg":"vpn not start"}})", "error", ""},
            {R"({"error":{"code":-1}})", nullptr, "msg required"},
            {R"({"empty":{}})", "empty", ""},
            {R"({"resumedFromVPN":{"config":null}})", nullptr, "config null"},
            {R"({"stopMeasure":{}})", nullptr, "a request is no reply"},
        },
        zv_vpn_msg_decode);
    // The core channel: an optional msg may be absent or null but must be text when present.
    // summaryInfo must be a JSON string, not a nested object. session is optional text.
    RunTable(
        {
            {R"({"status":{"status":3}})", "status", "msg absent"},
            {R"({"status":{"status":3,"msg":null}})", "status", "msg null"},
            {R"({"status":{"status":3,"msg":7}})", nullptr, "msg not text"},
            {R"({"vpnIsActivated":{}})", "vpnIsActivated", ""},
            {R"({"error":{"code":1,"domain":"d"}})", nullptr, "msg required"},
            {R"({"reportDataCommon":{"accInfo":{"tRx":1,"tTx":2,"pathDetails":[]}}})",
             "reportDataCommon", ""},
            {R"({"onSummaryInfoUpdate":{"summaryInfo":{}}})", nullptr, "nested object is no text"},
            {R"({"onSummaryInfoUpdate":{"summaryInfo":"{}"}})", "onSummaryInfoUpdate", "session absent"},
            {R"({"onSummaryInfoUpdate":{"summaryInfo":"{}","session":"s1"}})", "onSummaryInfoUpdate",
             "session given"},
            {R"({"onSummaryInfoUpdate":{"summaryInfo":"{}","session":1}})", nullptr, "session not text"},
            {R"({"onSummaryInfoUpdate":{"session":"s1"}})", nullptr, "summary required"},
        },
        zv_vpn_core_msg_decode);
    // Integer bounds on the measure channel. Integers must fit in signed 64 bits: 2^63 is refused
    // and 2^63−1 is taken, −2^63 is taken, and anything below it is refused rather than clamped. A
    // double is taken only when it is whole and at most 2^53 in size: 2.0 and 2^53 pass, while
    // 2^53+2, −2^63 written as a double, and 2.5 fail.
    RunTable(
        {
            {R"({"onStartZvAcc":{"code":2}})", "onStartZvAcc", ""},
            {R"({"onStopZvAcc":{"code":1,"msg":"m"}})", "onStopZvAcc", ""},
            {R"({"onAccException":{"errorCode":-6,"msg":"m"}})", "onAccException", ""},
            {R"({"onAccException":{"code":-6,"msg":"m"}})", nullptr, "label is errorCode"},
            {R"({"onRttChanged":{"type":1,"rtt":9223372036854775808}})", nullptr, "beyond 64 bits"},
            {R"({"onRttChanged":{"type":1,"rtt":9223372036854775807}})", "onRttChanged", "largest"},
            {R"({"onAccException":{"errorCode":-9223372036854775808,"msg":"m"}})", "onAccException",
             "smallest"},
            {R"({"onAccException":{"errorCode":-9223372036854775809,"msg":"m"}})", nullptr,
             "below 64 bits: refused, not clamped"},
            {R"({"onAccException":{"errorCode":-18446744073709551617,"msg":"m"}})", nullptr,
             "far below"},
            {R"({"onStartZvAcc":{"code":18446744073709551616}})", nullptr, "beyond unsigned 64 bits"},
            {R"({"onStartZvAcc":{"code":2.0}})", "onStartZvAcc", "whole with a fraction"},
            {R"({"onStartZvAcc":{"code":9007199254740992.0}})", "onStartZvAcc", "2^53 as a double"},
            {R"({"onStartZvAcc":{"code":9007199254740994.0}})", nullptr, "a double past 2^53"},
            {R"({"onStartZvAcc":{"code":-9.223372036854775808e18}})", nullptr, "-2^63 as a double"},
            {R"({"onStartZvAcc":{"code":2.5}})", nullptr, "not whole"},
            {R"({"onRegisterCompletion":{}})", "onRegisterCompletion", ""},
        },
        zv_measure_msg_decode);
}

// Cases with no data are written as an empty object member. Cases with members are compared as
// parsed JSON, so the order of members does not matter.
TEST(ZvTunnelMsgTest, WrittenFormsAndRoundTrips) {
    EXPECT_EQ(zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::stopMeasure{})), R"({"stopMeasure":{}})");
    EXPECT_EQ(zv_msg_encode(ZvTunnel::VpnMsg(ZvTunnel::success{})), R"({"success":{}})");
    EXPECT_EQ(zv_msg_encode(ZvWormhole::VpnCoreMsg(ZvWormhole::vpnIsActivated{})),
              R"({"vpnIsActivated":{}})");
    EXPECT_EQ(json::parse(zv_msg_encode(ZvTunnel::VpnMsg(ZvTunnel::error{-1, "vpn not start"}))),
              json::parse(R"({"error":{"code":-1,"msg":"vpn not start"}})"));
    EXPECT_EQ(json::parse(zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::updateDirect{true, false}))),
              json::parse(R"({"updateDirect":{"direct":true,"isUDP":false}})"));
    // An absent msg leaves no member.
    EXPECT_EQ(zv_msg_encode(ZvWormhole::VpnCoreMsg(ZvWormhole::status{3, std::nullopt})),
              R"({"status":{"status":3}})");

    // A summary holding an escaped quote and nested arrays must be written as a JSON string and
    // read back byte for byte, not re-serialized.
    std::string summary = R"({"a":"q\"uote","b":{"c":[1,2]}})";
    auto s = zv_vpn_core_msg_decode(
        zv_msg_encode(ZvWormhole::VpnCoreMsg(ZvWormhole::onSummaryInfoUpdate{summary, std::nullopt})));
    ASSERT_TRUE(s);
    EXPECT_EQ(std::get<ZvWormhole::onSummaryInfoUpdate>(*s.value).summaryInfo, summary);
    EXPECT_FALSE(std::get<ZvWormhole::onSummaryInfoUpdate>(*s.value).session);
    // Without a session the form is the one an app that names none reads.
    EXPECT_EQ(zv_msg_encode(ZvWormhole::VpnCoreMsg(ZvWormhole::onSummaryInfoUpdate{"{}", std::nullopt})),
              R"({"onSummaryInfoUpdate":{"summaryInfo":"{}"}})");
    // With a session given, the name survives the round trip next to the summary.
    s = zv_vpn_core_msg_decode(zv_msg_encode(ZvWormhole::VpnCoreMsg(ZvWormhole::onSummaryInfoUpdate{summary, "s1"})));
    ASSERT_TRUE(s);
    EXPECT_EQ(std::get<ZvWormhole::onSummaryInfoUpdate>(*s.value).session, "s1");

    // A full sync round trip. The one-argument route checks the mask filled in by default, and the
    // empty registerParam fields check that absent values encode and decode.
    ZvTunnel::syncAccSettingToVPN sync;
    sync.env = RegEnv::pre;
    sync.logLevel = LogLevel::debug;
    sync.ipList.whiteList.push_back(std::make_shared<Ipv4Route>("10.1.0.0", "255.255.0.0"));
    sync.ipList.blackList.push_back(std::make_shared<Ipv4Route>("192.168.1.1"));
    sync.registerParam.dataKey = "key";
    sync.registerParam.deviceId = "dev";
    sync.eventInfos.push_back(ZvSummaryInfo::EventInfo(4, "e"));
    std::string bytes = zv_msg_encode(ZvTunnel::AppMsg(sync));
    // Written forms are compact: the encoder adds no whitespace.
    EXPECT_EQ(bytes.find(' '), std::string::npos);
    auto r = zv_app_msg_decode(bytes);
    ASSERT_TRUE(r) << r.error->description();
    // Re-encoding what was read gives the same bytes, so encoding is deterministic and reading
    // loses nothing.
    EXPECT_EQ(zv_msg_encode(*r.value), bytes);
    auto &back = std::get<ZvTunnel::syncAccSettingToVPN>(*r.value);
    EXPECT_EQ(back.env, RegEnv::pre);
    // A route built from an address alone comes back with the all-ones host mask.
    EXPECT_EQ(back.ipList.blackList.at(0)->mask(), "255.255.255.255");

    // startMeasure carries its settings by pointer. The round trip is compared through
    // description(), including the enum mode and the nested options object.
    auto cfg = std::make_shared<ZvMeasureConfig>();
    cfg->mode = AccMode::fastSwitching;
    cfg->additionalOptions = std::make_shared<ZvAdditionalOptions>();
    std::string start = zv_msg_encode(ZvTunnel::AppMsg(ZvTunnel::startMeasure{cfg}));
    auto sr = zv_app_msg_decode(start);
    ASSERT_TRUE(sr);
    EXPECT_EQ(std::get<ZvTunnel::startMeasure>(*sr.value).measureConfig->description(),
              cfg->description());

    // An empty blackList is still written, so the encoding reads back. Text that lacks blackList
    // entirely is refused.
    ZvIpList l;
    l.whiteList.push_back(std::make_shared<Ipv4Route>("1.2.3.4"));
    auto lr = zv_ip_list_decode(zv_ip_list_encode(l));
    ASSERT_TRUE(lr);
    EXPECT_EQ(lr.value->whiteList.size(), 1u);
    EXPECT_TRUE(lr.value->blackList.empty());
    EXPECT_FALSE(zv_ip_list_decode(R"({"whiteList":[]})"));
}

}  // namespace
}  // namespace zvacc
