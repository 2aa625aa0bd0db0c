/*
 * Tests the file-backed settings store. Values set and written by synchronize read back with their
 * kind from a new store on the same path. The file is rewritten whole with owner-only permissions.
 * Unreadable files, and entries of kinds the store does not hold, read as absent. The default path
 * is derived from environment variables.
 */
#include "platform/zv_settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zvacc {
namespace {

// Each test gets a fresh temporary folder, removed afterwards. The settings path lies in a
// subfolder that tests without create_directories leave missing, so synchronize has to make it.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv_settings_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/sub/settings.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, path;
};

TEST_F(SettingsFile, ValuesSurviveAReopen) {
    {
        ZvFileSettingsStore s(path);
        s.set("kr_zv_log_level", int64_t{5});
        s.set("kr_zv_vpn_name", std::string("MyVPN"));
        ASSERT_TRUE(s.synchronize());
    }
    ZvFileSettingsStore again(path);
    EXPECT_EQ(std::get<int64_t>(*again.object("kr_zv_log_level")), 5);
    EXPECT_EQ(std::get<std::string>(*again.object("kr_zv_vpn_name")), "MyVPN");
    EXPECT_FALSE(again.object("missing"));
    again.remove("kr_zv_vpn_name");
    ASSERT_TRUE(again.synchronize());
    EXPECT_FALSE(ZvFileSettingsStore(path).object("kr_zv_vpn_name"));
}

// The file starts at 0644 and ends at 0600, with no leftover ".tmp" beside it: the store writes a
// temporary file and puts it in place of the old one.
TEST_F(SettingsFile, FileIsPrivateAndReplacedWhole) {
    std::filesystem::create_directories(dir + "/sub");
    { std::ofstream(path) << "{}"; }
    chmod(path.c_str(), 0644);
    ZvFileSettingsStore s(path);
    s.set("k", int64_t{1});
    ASSERT_TRUE(s.synchronize());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A cut-off JSON object yields an empty store instead of an error or a partial read.
TEST_F(SettingsFile, DamagedFileReadsAsEmpty) {
    std::filesystem::create_directories(dir + "/sub");
    { std::ofstream(path) << "{\"k\": 1, "; }
    ZvFileSettingsStore s(path);
    EXPECT_FALSE(s.object("k"));
}

// Each stored value is compared by variant index as well as by value. That catches 2.0 coming back
// as an integer, or data that looks like JSON or text coming back as a string.
TEST_F(SettingsFile, EveryKindReadsBackAsItsKind) {
    const ZvStoredValue values[] = {
        int64_t{-7},
        int64_t{INT64_MAX},
        std::string("text"),
        std::string(""),
        1.5,
        2.0,  // whole, still a floating number
        -0.25,
        ZvStoredData{{0x00, 0xff, 0x10, 0x7b}},
        ZvStoredData{},
        ZvStoredData{{'{', '}'}},
    };
    {
        ZvFileSettingsStore s(path);
        for (size_t i = 0; i < std::size(values); i++) s.set("k" + std::to_string(i), values[i]);
        ASSERT_TRUE(s.synchronize());
    }
    ZvFileSettingsStore again(path);
    for (size_t i = 0; i < std::size(values); i++) {
        auto v = again.object("k" + std::to_string(i));
        ASSERT_TRUE(v) << i;
        EXPECT_EQ(v->index(), values[i].index()) << i;
        EXPECT_EQ(*v, values[i]) << i;
    }
}

// An integer beyond int64, a list, a boolean, data that does not decode and an object without a
// data field each read as absent. Keys of known kinds in the same file still read.
TEST_F(SettingsFile, FileOfEarlierKindsAndStrayEntriesReads) {
    std::filesystem::create_directories(dir + "/sub");
    {
        std::ofstream(path) << R"({"kr_zv_log_level": 4, "kr_zv_vpn_name": "V",
            "big": 18446744073709551615, "list": [1], "flag": true, "bad": {"data": "***"},
            "obj": {"other": 1}})";
    }
    ZvFileSettingsStore s(path);
    EXPECT_EQ(std::get<int64_t>(*s.object("kr_zv_log_level")), 4);
    EXPECT_EQ(std::get<std::string>(*s.object("kr_zv_vpn_name")), "V");
    for (const char *k : {"big", "list", "flag", "bad", "obj"}) EXPECT_FALSE(s.object(k)) << k;
}

TEST(SettingsPath, DataRootFromTheEnvironment) {
    setenv("ZV_DATA_DIR", "/tmp/zvroot", 1);
    EXPECT_EQ(ZvFileSettingsStore::defaultPath(), "/tmp/zvroot/zvacc/settings.json");
    unsetenv("ZV_DATA_DIR");
    setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(ZvFileSettingsStore::defaultPath(), "/tmp/xdg/zvacc/settings.json");
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zvacc
