#include "platform/zv_settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zvacc {
namespace {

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

TEST_F(SettingsFile, DamagedFileReadsAsEmpty) {
    std::filesystem::create_directories(dir + "/sub");
    { std::ofstream(path) << "{\"k\": 1, "; }
    ZvFileSettingsStore s(path);
    EXPECT_FALSE(s.object("k"));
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
