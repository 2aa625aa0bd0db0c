// Folders, today's files, the holding folder, the archive and its removal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "logplugin/Core/zv_log_diag.h"
#include "logplugin/Core/zv_log_file_util.h"
#include "zip_read.h"

namespace fs = std::filesystem;
using namespace zvacc;

namespace {

// The subpath used by every client setting in these tests; the base folders end with it.
const char *kSub = "/kestrune/zvacc/logPlugin";
// 2026-12-15 12:00:00 UTC.
const time_t kNoon = 1797336000;

// Reads a whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
void writeFile(const std::string &p, const std::string &data) {
    // Creates the parent folders first, so a test can drop a file at any depth.
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

class LogFileUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zvlfu-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("ZV_DATA_DIR", root_.c_str(), 1);
        // TZ is set to UTC and tzset() is called so local-time day names start from a known zone;
        // each test can change it.
        setenv("TZ", "UTC", 1);
        tzset();
        // The diagnostic sink collects lines under mu_, so tests can check a message through
        // logged().
        zvLogDiagSetSink([this](const std::string &l) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(l);
        });
    }
    void TearDown() override {
        zvLogDiagSetSink(nullptr);
        unsetenv("ZV_DATA_DIR");
        unsetenv("TZ");
        tzset();
        fs::remove_all(root_);
    }
    bool logged(const std::string &text) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Builds the util with a clock that returns now_, so a test picks "today" by setting now_.
    ZvLogFileUtil util(ZvRunTarget target, AccType acc, std::optional<std::string> group,
                       int64_t expiry = 259200) {
        return ZvLogFileUtil(ZvLogClientSetting(acc, group, target, kSub, expiry, false, {}),
                             [this] { return now_; });
    }
    std::string docs() const { return root_ + "/Documents" + kSub; }
    std::string grp() const { return root_ + "/app-groups/grp" + kSub; }

    std::string root_;
    time_t now_ = kNoon;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(LogFileUtilTest, FoldersPrefixAndGroupDiagnostics) {
    // Each case gives the run target, acc type and group id, and then the expected base folder,
    // whether a VPN log folder exists, the file prefix and any diagnostic.
    struct Case {
        ZvRunTarget target;
        AccType acc;
        std::optional<std::string> group;
        bool baseInGroup;
        bool vpnPath;
        const char *prefix;
        const char *diag;
    } cases[] = {
        {ZvRunTarget::extension, AccType::vpn, "grp", true, false, "AccLog_Extension", nullptr},
        {ZvRunTarget::extension, AccType::socks5, "grp", true, false, "AccLog_Extension", nullptr},
        {ZvRunTarget::app, AccType::vpn, "grp", false, true, "AccLog_App", nullptr},
        {ZvRunTarget::app, AccType::socks5, std::nullopt, false, false, "AccLog_App", nullptr},
        {ZvRunTarget::app, AccType::socks5, "grp", false, false, "AccLog_App", nullptr},
        // A bad group id: a diagnostic, the own Documents folder, nothing collected.
        {ZvRunTarget::extension, AccType::vpn, std::nullopt, false, false, "AccLog_Extension",
         "Please set AppGroupId first!"},
        {ZvRunTarget::extension, AccType::vpn, "", false, false, "AccLog_Extension",
         "Please set AppGroupId first!"},
        {ZvRunTarget::extension, AccType::vpn, "..", false, false, "AccLog_Extension",
         "Please set a valid AppGroupId!"},
        {ZvRunTarget::app, AccType::vpn, "a/b", false, false, "AccLog_App",
         "Please set a valid AppGroupId!"},
        {ZvRunTarget::app, AccType::vpn, std::nullopt, false, false, "AccLog_App",
         "Please set AppGroupId first!"},
    };
    for (const Case &c : cases) {
        lines_.clear();
        ZvLogFileUtil u = util(c.target, c.acc, c.group);
        SCOPED_TRACE(c.prefix + std::string(" group ") + c.group.value_or("(none)"));
        // Only the extension with a usable group id logs into the group folder; all other cases
        // use their own Documents folder.
        EXPECT_EQ(u.logBasePath(), c.baseInGroup ? grp() : docs());
        // Only the VPN app with a group gets a VPN log path, and it points at the group folder.
        EXPECT_EQ(u.vpnLogBasePath().has_value(), c.vpnPath);
        if (c.vpnPath) {
            EXPECT_EQ(*u.vpnLogBasePath(), grp());
        }
        EXPECT_EQ(u.filePrefix(), c.prefix);
        if (c.diag) {
            EXPECT_TRUE(logged(c.diag));
        } else {
            EXPECT_TRUE(lines_.empty());
        }
        // Working out paths and prefixes must not create folders.
        EXPECT_FALSE(fs::exists(root_ + "/Documents")) << "created something on disk";
    }
}

TEST_F(LogFileUtilTest, SubPathJoinsWithOneSlash) {
    // The subpath "plug" has no leading slash and is still joined with exactly one slash.
    ZvLogFileUtil u(ZvLogClientSetting(AccType::socks5, {}, ZvRunTarget::app, "plug", 1, false, {}));
    EXPECT_EQ(u.logBasePath(), root_ + "/Documents/plug");
}

TEST_F(LogFileUtilTest, TodayFollowsTheLocalTimeZone) {
    struct Case {
        const char *tz;
        time_t t;
        const char *today;
    } cases[] = {
        {"UTC", kNoon, "20261215"},
        {"UTC", kNoon + 12 * 3600 - 1, "20261215"},
        {"UTC", kNoon + 12 * 3600, "20261216"},
        {"UTC-9", kNoon + 12 * 3600 - 9 * 3600 - 1, "20261215"},  // 23:59:59 in UTC+9
        {"UTC-9", kNoon + 12 * 3600 - 9 * 3600, "20261216"},      // local midnight
        {"UTC+5", kNoon + 12 * 3600 + 5 * 3600 - 1, "20261215"},
    };
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        now_ = c.t;
        EXPECT_EQ(util(ZvRunTarget::app, AccType::socks5, {}).todayText(), c.today)
            << c.tz << " " << c.t;
    }
}

TEST_F(LogFileUtilTest, TodayFilesAreTheWritersDayFilesOnly) {
    std::string dir = root_ + "/logs";
    struct Case {
        // Each case names a file in logs/ and says whether todayFiles should return it. Only
        // prefix_day.quill or prefix_day_N.quill with a digit index qualifies.
        const char *name;
        bool taken;
    } cases[] = {
        {"AccLog_App_20261215.quill", true},
        {"AccLog_App_20261215_2.quill", true},
        {"AccLog_App_20261215_10.quill", true},
        {"AccLog_App_20261214.quill", false},
        {"AccLog_App_20261216.quill", false},
        {"AccLog_App_20261215.quill.tmp", false},
        {"AccLog_App_20261215_x.quill", false},
        {"AccLog_App_20261215_.quill", false},
        {"AccLog_App_202612150.quill", false},
        {"AccLog_Extension_20261215.quill", false},
        {"20261215093000_1.dump", false},
        {"AccLog_App_20261215.dump", false},
        {"x_AccLog_App_20261215.quill", false},
    };
    for (const Case &c : cases) writeFile(dir + "/" + c.name, "x");
    // A folder and a symlink carry names that would match, so only regular files are accepted.
    fs::create_directories(dir + "/AccLog_App_20261215_3.quill");  // a folder
    fs::create_symlink(dir + "/AccLog_App_20261214.quill", dir + "/AccLog_App_20261215_4.quill");
    // In writing order: the unnumbered file, then by index (10 after 2).
    std::vector<std::string> want = {dir + "/AccLog_App_20261215.quill",
                                     dir + "/AccLog_App_20261215_2.quill",
                                     dir + "/AccLog_App_20261215_10.quill"};
    EXPECT_EQ(ZvLogFileUtil::todayFiles(dir, "AccLog_App", "20261215"), want);
    // A folder that does not exist gives an empty list.
    EXPECT_TRUE(ZvLogFileUtil::todayFiles(root_ + "/none", "AccLog_App", "20261215").empty());
}

TEST_F(LogFileUtilTest, VpnAppArchivesItsFilesThenTheExtensionsAndRemovesThem) {
    writeFile(docs() + "/logs/AccLog_App_20261215.quill", "app-1");
    writeFile(docs() + "/logs/AccLog_App_20261215_1.quill", "app-2");
    writeFile(docs() + "/logs/AccLog_App_20261214.quill", "yesterday");
    writeFile(grp() + "/logs/AccLog_Extension_20261215.quill", "ext-1");
    writeFile(grp() + "/logs/AccLog_Extension_20261214.quill", "ext-yesterday");
    ZvLogFileUtil u = util(ZvRunTarget::app, AccType::vpn, "grp");
    // holdOwnFiles moves today's own day files into holding before the archive is built.
    ASSERT_TRUE(u.holdOwnFiles());
    std::optional<std::string> zip = u.prepareUploadingFile();
    ASSERT_TRUE(zip);
    EXPECT_EQ(*zip, docs() + "/uploading/logfile.zip");
    zvtest::ZipEntries entries;
    ASSERT_TRUE(zvtest::readZip(*zip, entries));
    zvtest::ZipEntries want = {{"AccLog_App_20261215.quill", "app-1"},
                               {"AccLog_App_20261215_1.quill", "app-2"},
                               {"AccLog_Extension_20261215.quill", "ext-1"}};
    // The archive lists the app's files first, then the extension's; yesterday's files are left
    // out.
    EXPECT_EQ(entries, want);
    // Removal empties both holding folders, while yesterday's files stay in logs/.
    u.removeLogfiles();
    EXPECT_TRUE(fs::is_empty(docs() + "/holding"));
    EXPECT_TRUE(fs::is_empty(grp() + "/holding"));
    EXPECT_TRUE(fs::exists(docs() + "/logs/AccLog_App_20261214.quill"));
    EXPECT_TRUE(fs::exists(grp() + "/logs/AccLog_Extension_20261214.quill"));
}

TEST_F(LogFileUtilTest, WhoGetsAnArchive) {
    // Each case gives the target and acc type, which day files exist, the expected archive entries
    // (empty for no archive), and any diagnostic.
    struct Case {
        const char *what;
        ZvRunTarget target;
        AccType acc;
        bool appFile, extFile;
        std::vector<std::string> entries;  // empty: no archive
        const char *diag;
    } cases[] = {
        {"socks5 app, own file", ZvRunTarget::app, AccType::socks5, true, true,
         {"AccLog_App_20261215.quill"}, nullptr},
        {"vpn app, only the extension's file", ZvRunTarget::app, AccType::vpn, false, true,
         {"AccLog_Extension_20261215.quill"}, nullptr},
        {"vpn app, no file today", ZvRunTarget::app, AccType::vpn, false, false, {},
         "no current day log"},
        {"vpn extension", ZvRunTarget::extension, AccType::vpn, false, true, {},
         "The VPN side does not allow uploading logs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty data folder.
        fs::remove_all(root_);
        lines_.clear();
        if (c.appFile) writeFile(docs() + "/logs/AccLog_App_20261215.quill", "a");
        if (c.extFile) writeFile(grp() + "/logs/AccLog_Extension_20261215.quill", "e");
        ZvLogFileUtil u = util(c.target, c.acc, "grp");
        u.holdOwnFiles();
        std::optional<std::string> zip = u.prepareUploadingFile();
        ASSERT_EQ(zip.has_value(), !c.entries.empty());
        if (zip) {
            zvtest::ZipEntries got;
            ASSERT_TRUE(zvtest::readZip(*zip, got));
            std::vector<std::string> names;
            for (auto &e : got) names.push_back(e.first);
            EXPECT_EQ(names, c.entries);
        }
        if (c.diag) {
            EXPECT_TRUE(logged(c.diag));
        }
        // The VPN extension gets no archive and must leave the extension's day file in logs/.
        if (c.target == ZvRunTarget::extension) {
            EXPECT_TRUE(fs::exists(grp() + "/logs/AccLog_Extension_20261215.quill"));
        }
    }
}

TEST_F(LogFileUtilTest, ATakenHoldingNameGetsANumber) {
    ZvLogFileUtil u = util(ZvRunTarget::app, AccType::socks5, {});
    // The same name is held three times: the first keeps the plain name, later ones get -2 and
    // then -3.
    for (const char *data : {"first", "second", "third"}) {
        writeFile(docs() + "/logs/AccLog_App_20261215.quill", data);
        ASSERT_TRUE(u.holdOwnFiles());
    }
    EXPECT_EQ(readFile(docs() + "/holding/AccLog_App_20261215.quill"), "first");
    EXPECT_EQ(readFile(docs() + "/holding/AccLog_App_20261215-2.quill"), "second");
    EXPECT_EQ(readFile(docs() + "/holding/AccLog_App_20261215-3.quill"), "third");
    EXPECT_FALSE(fs::exists(docs() + "/logs/AccLog_App_20261215.quill"));
}

TEST_F(LogFileUtilTest, HeldFilesAreArchivedOldestFirstAppBeforeExtension) {
    // Held after failed uploads over two days; each folder listed out of order.
    const char *app[] = {"AccLog_App_20261215-10.quill", "AccLog_App_20261215-2.quill",
                         "AccLog_App_20261215_1-2.quill", "AccLog_App_20261214_1.quill",
                         "AccLog_App_20261215.quill", "AccLog_App_20261214.quill",
                         "AccLog_App_20261215_1.quill", "AccLog_App_20261215-3.quill"};
    const char *ext[] = {"AccLog_Extension_20261215-2.quill", "AccLog_Extension_20261214-11.quill",
                         "AccLog_Extension_20261215.quill", "AccLog_Extension_20261214-9.quill"};
    for (const char *n : app) writeFile(docs() + "/holding/" + n, n);
    for (const char *n : ext) writeFile(grp() + "/holding/" + n, n);
    ZvLogFileUtil u = util(ZvRunTarget::app, AccType::vpn, "grp");
    std::optional<std::string> zip = u.prepareUploadingFile();
    ASSERT_TRUE(zip);
    zvtest::ZipEntries got;
    ASSERT_TRUE(zvtest::readZip(*zip, got));
    std::vector<std::string> names;
    for (auto &e : got) names.push_back(e.first);
    std::vector<std::string> want = {
        "AccLog_App_20261214.quill",         "AccLog_App_20261214_1.quill",
        "AccLog_App_20261215.quill",         "AccLog_App_20261215_1.quill",
        "AccLog_App_20261215-2.quill",       "AccLog_App_20261215_1-2.quill",
        "AccLog_App_20261215-3.quill",       "AccLog_App_20261215-10.quill",
        "AccLog_Extension_20261214-9.quill", "AccLog_Extension_20261214-11.quill",
        "AccLog_Extension_20261215.quill",   "AccLog_Extension_20261215-2.quill"};
    EXPECT_EQ(names, want);
}

TEST_F(LogFileUtilTest, AFileChangedAfterZippingStaysForTheNextArchive) {
    writeFile(docs() + "/logs/AccLog_App_20261215.quill", "app");
    writeFile(grp() + "/logs/AccLog_Extension_20261215.quill", "ext");
    ZvLogFileUtil u = util(ZvRunTarget::app, AccType::vpn, "grp");
    u.holdOwnFiles();
    ASSERT_TRUE(u.prepareUploadingFile());
    // The extension's writer appends to the file it still had open.
    std::ofstream(grp() + "/holding/AccLog_Extension_20261215.quill", std::ios::app) << "-more";
    u.removeLogfiles();
    EXPECT_FALSE(fs::exists(docs() + "/holding/AccLog_App_20261215.quill"));
    ASSERT_TRUE(fs::exists(grp() + "/holding/AccLog_Extension_20261215.quill"));
    std::optional<std::string> zip = u.prepareUploadingFile();
    ASSERT_TRUE(zip);
    zvtest::ZipEntries got;
    ASSERT_TRUE(zvtest::readZip(*zip, got));
    // The next archive holds the file's full current content.
    EXPECT_EQ(got, (zvtest::ZipEntries{{"AccLog_Extension_20261215.quill", "ext-more"}}));
}

TEST_F(LogFileUtilTest, AFailedUploadKeepsHeldFilesUntilTheyExpire) {
    writeFile(docs() + "/logs/AccLog_App_20261215.quill", "day1");
    // The expiry here is 3600 seconds.
    ZvLogFileUtil u = util(ZvRunTarget::app, AccType::socks5, {}, 3600);
    u.holdOwnFiles();
    std::string held = docs() + "/holding/AccLog_App_20261215.quill";
    // The file's times are set to now_, so the first archive keeps it even though the upload is
    // taken to fail.
    struct timespec fresh[2] = {{now_, 0}, {now_, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, held.c_str(), fresh, 0), 0);
    ASSERT_TRUE(u.prepareUploadingFile());  // the upload fails: nothing removed
    struct Case {
        time_t age;
        bool kept;
    } cases[] = {{3600, true}, {3601, false}};
    for (const Case &c : cases) {
        struct timespec ts[2] = {{now_ - c.age, 0}, {now_ - c.age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, held.c_str(), ts, 0), 0);
        std::optional<std::string> zip = u.prepareUploadingFile();
        EXPECT_EQ(zip.has_value(), c.kept) << c.age;
        EXPECT_EQ(fs::exists(held), c.kept) << c.age;
    }
}

TEST_F(LogFileUtilTest, AnUnwritableUploadingFolderGivesNoArchive) {
    writeFile(docs() + "/logs/AccLog_App_20261215.quill", "a");
    ZvLogFileUtil u = util(ZvRunTarget::app, AccType::socks5, {});
    u.holdOwnFiles();
    // zipFiles fails when the target's folder does not exist, and also when a listed source file
    // is missing.
    EXPECT_FALSE(ZvLogFileUtil::zipFiles(docs() + "/none/x.zip", {docs() + "/holding/a"}));
    EXPECT_FALSE(ZvLogFileUtil::zipFiles(docs() + "/z.zip", {docs() + "/missing.quill"}));
}

}  // namespace
