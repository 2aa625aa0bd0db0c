// The exported host settings: registration endpoints, the registration CA
// file and the trust in the access node's certificate. A refused value
// leaves the setting as it was, names the reason as the last error and is
// not reported through the status callback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conn/node_trust.h"
#include "peer/peer_hsk.h"
#include "register/register_settings.h"
#include "support/cert_text.h"
#include "zv_api_internal.h"
#include "zv_engine.h"

namespace {

// Counts status callbacks; every test ends by checking that no setting, accepted or refused,
// produced one.
int g_status_calls = 0;
void on_status(void *, long, const char *, size_t) { ++g_status_calls; }

// GetError may return null, which is taken as no error. The string it returns is released with
// FreeString once it has been copied.
std::string last_error() {
    char *e = GetError();
    std::string s = e ? e : "";
    FreeString(&e);
    return s;
}

// mkstemp replaces the XXXXXX in place. On a failed or short write, path[0] = 0 makes the returned
// path empty.
std::string temp_file(const std::string &text) {
    char path[] = "/tmp/zv_settings_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) path[0] = 0;
    close(fd);
    return path;
}

class HostSettingsTest : public ::testing::Test {
  protected:
    // Two identities are made once for the whole suite. The second has a different name, so its
    // certificate and pin differ from the first.
    static void SetUpTestSuite() {
        identity_ = PeerIdentity::make(1024).release();
        other_ = PeerIdentity::make(1024, "other.test").release();
    }
    static void TearDownTestSuite() {
        delete identity_;
        delete other_;
    }
    void SetUp() override {
        g_status_calls = 0;
        InitMultipathService(on_status);
    }
    // Puts every setting back to its default and clears the last error, so no test sees another's
    // values; the temporary files are removed last.
    void TearDown() override {
        InitMultipathService(nullptr);
        zv_register_reset_endpoints();
        zv_register_set_ca_file(nullptr);
        ZvSetNodeTrust(nullptr, nullptr);
        zv_clear_error();
        for (const std::string &f : files_) unlink(f.c_str());
    }
    std::string File(const std::string &text) {
        files_.push_back(temp_file(text));
        return files_.back();
    }
    // Reads the two endpoints of environment env as text.
    static std::pair<std::string, std::string> Endpoints(int env) {
        zv_register_endpoint e[2];
        zv_register_get_endpoints(env, e);
        return {e[0].text, e[1].text};
    }

    static PeerIdentity *identity_, *other_;
    std::vector<std::string> files_;
};
PeerIdentity *HostSettingsTest::identity_ = nullptr;
PeerIdentity *HostSettingsTest::other_ = nullptr;

// Each case starts from a.example:1 and b.example:2, so a refused value must leave exactly that
// pair. The other environment (-1 when env is 0, otherwise 0) is read before and after to show
// that only env changed. An empty second value resets that slot alone, and two nulls reset both
// slots.
TEST_F(HostSettingsTest, RegistrationEndpointsAreCheckedBeforeTheyAreKept) {
    struct Case {
        int env;
        const char *first, *second;
        bool accepted;
        std::pair<std::string, std::string> after;
        const char *why;
    } cases[] = {
        {0, "reg.example.com", "198.51.100.7:8443", true, {"reg.example.com", "198.51.100.7:8443"},
         "a name and an address with its port"},
        {-1, "reg-t.example.com:444", "", true,
         {"reg-t.example.com:444", "reg2.test.zvacc.invalid"}, "empty: back to the default"},
        {-2, nullptr, nullptr, true, {"reg1.pre.zvacc.invalid", "reg2.pre.zvacc.invalid"},
         "NULL: back to the defaults"},
        {0, "reg.example.com:0", "b.example", false, {"a.example:1", "b.example:2"}, "port 0"},
        {0, "a.example", "reg.example.com:65536", false, {"a.example:1", "b.example:2"},
         "port too large"},
        {0, "https://reg.example.com", "b.example", false, {"a.example:1", "b.example:2"},
         "a URL, not a host"},
        {0, "reg example.com", "b.example", false, {"a.example:1", "b.example:2"}, "a blank"},
        {0, "reg.example.com/zv", "b.example", false, {"a.example:1", "b.example:2"}, "a path"},
        {0, ":443", "b.example", false, {"a.example:1", "b.example:2"}, "no host"},
        {0, "[2001:db8::1]:443", "b.example", false, {"a.example:1", "b.example:2"},
         "IPv6 is not served"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        zv_register_reset_endpoints();
        ASSERT_EQ(0, ZvSetRegisterEndpoints(c.env, "a.example:1", "b.example:2"));
        const auto other_env = Endpoints(c.env == 0 ? -1 : 0);
        const int rc = ZvSetRegisterEndpoints(c.env, c.first, c.second);
        // A refusal returns -ZV_ERR_SETTING and leaves a last error naming the value as not host
        // or host:port; an accepted value leaves no error at all.
        EXPECT_EQ(c.accepted ? 0 : -ZV_ERR_SETTING, rc);
        EXPECT_EQ(c.after, Endpoints(c.env));
        EXPECT_EQ(other_env, Endpoints(c.env == 0 ? -1 : 0)) << "another environment changed";
        if (!c.accepted)
            EXPECT_NE(std::string::npos, last_error().find("is not host or host:port"))
                << last_error();
        else
            EXPECT_EQ("", last_error());
    }
    EXPECT_EQ(0, g_status_calls);
}

// Each case first sets the good file. A refused path returns -ZV_ERR_SETTING and keeps the good
// one, while an empty path is accepted and clears the setting to the empty string.
TEST_F(HostSettingsTest, RegistrationCaFileMustHoldACertificate) {
    const std::string pem = pem_of_der(identity_->chain[0]);
    const std::string good = File(pem), junk = File("not a certificate\n"),
                      broken = File("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    struct Case {
        std::string path;
        bool accepted;
        std::string kept;
        const char *error;
    } cases[] = {
        {good, true, good, ""},
        {"", true, "", ""},
        {"/nonexistent/ca.pem", false, good, "cannot be read"},
        {junk, false, good, "no PEM certificate found"},
        {broken, false, good, "does not parse"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(0, ZvSetRegisterCaFile(good.c_str()));
        EXPECT_EQ(c.accepted ? 0 : -ZV_ERR_SETTING, ZvSetRegisterCaFile(c.path.c_str()));
        EXPECT_EQ(c.kept, zv_register_ca_file());
        EXPECT_NE(std::string::npos, last_error().find(c.error)) << last_error();
    }
    EXPECT_EQ(0, g_status_calls);
}

// The pin is 64 hex digits computed from the certificate. Each case starts from one anchor and one
// pin, so a refused value must leave exactly 1 and 1. Pins may be separated by blanks, commas and
// newlines, and a refusal's error text begins with the node trust prefix.
TEST_F(HostSettingsTest, NodeTrustTakesPemAnchorsAndHexPins) {
    const std::string pem = pem_of_der(identity_->chain[0]);
    const std::string other_pem = pem_of_der(other_->chain[0]);
    const std::string pin = pin_of_pem(pem), other_pin = pin_of_pem(other_pem);
    ASSERT_EQ(64u, pin.size());
    struct Case {
        std::string anchors, pins;
        bool accepted;
        size_t n_anchors, n_pins;  // of the setting afterwards
        const char *why;
    } cases[] = {
        {"", "", true, 0, 0, "nothing: not checked"},
        {pem, "", true, 1, 0, "one anchor"},
        {pem + other_pem, "", true, 2, 0, "two anchors in one text"},
        {"", pin, true, 0, 1, "one pin"},
        {"", " " + pin + ",\n" + other_pin + ", ", true, 0, 2, "pins between separators"},
        {pem, pin, true, 1, 1, "both"},
        {"", pin.substr(1), false, 1, 1, "63 digits"},
        {"", "g" + pin.substr(1), false, 1, 1, "not hex"},
        {"", "sha256//" + pin, false, 1, 1, "another notation"},
        {"hello", "", false, 1, 1, "no certificate"},
        {pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "", false, 1, 1,
         "a broken certificate after a good one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(0, ZvSetNodeTrust(pem.c_str(), pin.c_str()));
        EXPECT_EQ(c.accepted ? 0 : -ZV_ERR_SETTING, ZvSetNodeTrust(c.anchors.c_str(), c.pins.c_str()));
        auto trust = zv_node_trust_get();
        // With no anchors and no pins there is no trust object at all, so null is expected rather
        // than an empty one.
        if (c.n_anchors + c.n_pins == 0) {
            EXPECT_EQ(nullptr, trust);
            continue;
        }
        ASSERT_NE(nullptr, trust);
        EXPECT_EQ(c.n_anchors, trust->trust.n_anchors);
        EXPECT_EQ(c.n_pins, trust->trust.n_spki_sha256);
        if (!c.accepted) {
            EXPECT_EQ(0u, last_error().find("node trust refused: ")) << last_error();
        }
    }
    EXPECT_EQ(0, g_status_calls);
}

// A running engine keeps the setting it was made with.
TEST_F(HostSettingsTest, ASnapshotOutlivesALaterSetting) {
    // A snapshot taken by zv_node_trust_get stays usable after the setting is cleared. Its first
    // pin pointer points into the snapshot's own pin storage, so clearing the setting does not
    // take the bytes it refers to.
    const std::string pin = pin_of_pem(pem_of_der(identity_->chain[0]));
    ASSERT_EQ(0, ZvSetNodeTrust(nullptr, pin.c_str()));
    auto held = zv_node_trust_get();
    ASSERT_EQ(0, ZvSetNodeTrust(nullptr, nullptr));
    ASSERT_NE(nullptr, held);
    ASSERT_EQ(1u, held->trust.n_spki_sha256);
    EXPECT_EQ(held->pins.data()->data(), held->trust.spki_sha256[0]);
}

}  // namespace
