// Files the appender keeps: expiry of old day files and date folders, the
// alive-duration floor, numbered files per day, past-day queries, the
// cache folder, the one-shot flush and dumps.
#include <sys/time.h>
#include <utime.h>

#include "log_test_util.h"
#include "tamsel/quill/src/log_base_buffer.h"
#include "tamsel/quill/src/quiller_appender.h"

using namespace lwtest;
namespace fs = boost::filesystem;

namespace {

// Touch makes a file of size bytes of 'x', creating its folders, and dates it. SetMtime fails the
// test if utime fails.
class AppenderFilesTest : public LogDirTest {
  protected:
    void Touch(const std::string& path, time_t mtime, size_t size = 10) {
        fs::create_directories(fs::path(path).parent_path());
        WriteFileBytes(path, std::string(size, 'x'));
        SetMtime(path, mtime);
    }
    void SetMtime(const std::string& path, time_t mtime) {
        struct utimbuf t = {mtime, mtime};
        ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
    }
};

TEST_F(AppenderFilesTest, ExpiryRemovesOldDayFilesAndDateFoldersOnly) {
    time_t now = time(nullptr);
    QuillConfig config = Config(0, false, "KR");
    std::string logs = config.logdir;
    QuillerAppender app(config, 0);
    // One day is the smallest duration the appender accepts, so anything dated two days back
    // counts as expired.
    app.SetMaxAliveDuration(86400);
    time_t old = now - 2 * 86400;
    struct Case {
        std::string name;
        time_t mtime;
        bool dir;
        bool removed;
        const char* why;
    } cases[] = {
        {"KR_20260101.quill", old, false, true, "old day file"},
        {"Other_20260101.quill", old, false, true, "any old .quill file"},
        {"KR_20260101.quill.bak", old, false, false, "other extension"},
        {"KR_20260101.txt", old, false, false, "other extension"},
        {"KR_20260102.quill", now - 3600, false, false, "young day file"},
        {"KR_20260103.quill", now + 86400, false, false, "modification time in the future"},
        {"20260101", old, true, true, "old folder of eight digits"},
        {"2026010", old, true, false, "seven digits"},
        {"2026010a", old, true, false, "seven digits and a letter"},
    };
    // Folders get a file inside first and are dated after it, since creating the file would change
    // the folder's time.
    for (const Case& c : cases) {
        if (c.dir) {
            Touch(logs + "/" + c.name + "/inside.dump", old);
            SetMtime(logs + "/" + c.name, c.mtime);
        } else {
            Touch(logs + "/" + c.name, c.mtime);
        }
    }
    // The appender's own cache file is made old too, to show that age alone does not remove it.
    SetMtime(logs + "/KR.mmap3", old);
    app.__DelTimeoutFile(logs);
    // Only old .quill files and old folders named by exactly eight digits go. Other extensions,
    // young or future-dated files, and folder names of seven digits or with a letter stay, even
    // when old.
    for (const Case& c : cases) EXPECT_EQ(!fs::exists(logs + "/" + c.name), c.removed) << c.why;
    EXPECT_TRUE(fs::exists(logs + "/KR.mmap3")) << "the cache file stays";
    app.Close();
}

TEST_F(AppenderFilesTest, AliveDurationBelowOneDayIsIgnored) {
    QuillerAppender app(Config(0, false), 0);
    // The default is 864000 seconds. A value under 86400 leaves the current one unchanged, and
    // 86400 itself is taken.
    EXPECT_EQ(app.MaxAliveDuration(), 864000);
    app.SetMaxAliveDuration(86399);
    EXPECT_EQ(app.MaxAliveDuration(), 864000);
    app.SetMaxAliveDuration(86400);
    EXPECT_EQ(app.MaxAliveDuration(), 86400);
}

TEST_F(AppenderFilesTest, DayFileIndexFollowsTheGreatestFileAndItsSize) {
    time_t t = LocalTime(2026, 7, 4, 12, 0, 0);
    QuillConfig config = Config(0, false, "N");
    std::string day = DayFileName("N", t);
    // Drops ".quill", the last six characters, to get the stem the numbered files share.
    std::string stem = day.substr(0, day.size() - 6);
    struct Case {
        uint64_t max;
        size_t size_of_2;
        std::string want;
        const char* why;
    } cases[] = {
        {0, 1500, stem + ".quill", "no limit: no index"},
        {1000, 1500, stem + "_3.quill", "greatest file over the limit"},
        {1000, 900, stem + "_2.quill", "greatest file under the limit"},
    };
    // With files stem, stem_1 and stem_2 present and a limit of 1000, a 1500-byte stem_2 gives
    // stem_3 and a 900-byte one gives stem_2 itself. A limit of 0 never numbers.
    for (const Case& c : cases) {
        // Each round has a fresh appender, and Touch rewrites the files at that round's sizes
        // before the name is asked for.
        QuillerAppender app(config, c.max);
        Touch(config.logdir + "/" + stem + ".quill", t, 5000);
        Touch(config.logdir + "/" + stem + "_1.quill", t, 5000);
        Touch(config.logdir + "/" + stem + "_2.quill", t, c.size_of_2);
        EXPECT_EQ(app.__MakeLogFileNamePath(t, config.logdir, "N", "quill"),
                  config.logdir + "/" + c.want)
            << c.why;
        app.Close();
    }
}

TEST_F(AppenderFilesTest, PastDayQueries) {
    SetFakeClock(LocalTime(2026, 8, 10, 12, 0, 0));
    QuillConfig config = Config(0, false, "P");
    config.cachedir = dir_ + "/cache";
    appender_open(config);
    // g_fake_now is the fake clock set above, so yesterday is one day before that fake noon.
    time_t yesterday = g_fake_now - 86400;
    Touch(config.logdir + "/" + DayFileName("P", yesterday), yesterday);
    Touch(config.cachedir + "/" + DayFileName("P", yesterday), yesterday);
    std::vector<std::string> paths;
    // A span of 1 returns yesterday's file from the log folder, then the one from the cache
    // folder.
    EXPECT_TRUE(appender_getfilepath_from_timespan(1, "P", paths));
    EXPECT_EQ(paths,
              (std::vector<std::string>{config.logdir + "/" + DayFileName("P", yesterday),
                                        config.cachedir + "/" + DayFileName("P", yesterday)}));
    paths.clear();
    // Five days back gives only the log folder path, though no such file was made.
    EXPECT_TRUE(appender_make_logfile_name(5, "P", paths));
    EXPECT_EQ(paths, std::vector<std::string>{config.logdir + "/" +
                                              DayFileName("P", g_fake_now - 5 * 86400)});
    char buf[512];
    EXPECT_TRUE(appender_get_current_log_cache_path(buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), config.cachedir);
    appender_close();
    // Once closed, the appender reports no current log path.
    EXPECT_FALSE(appender_get_current_log_path(buf, sizeof(buf)));
}

TEST_F(AppenderFilesTest, CacheFolderFileIsMovedIntoTheLogFolder) {
    time_t now = LocalTime(2026, 9, 1, 10, 0, 0);
    SetFakeClock(now);
    QuillConfig config = Config(0, false, "M");
    config.cachedir = dir_ + "/cache";
    // Cache files older than two days move; yesterday's stays.
    config.cache_days = 2;
    QuillerAppender app(config, 0);
    std::string old_name = DayFileName("M", now - 3 * 86400);
    // Yesterday's file: younger than cache_days, and not today's file, which
    // the appender's own writes may move at any time.
    std::string young_name = DayFileName("M", now - 86400);
    Touch(config.cachedir + "/" + old_name, now - 3 * 86400);
    Touch(config.cachedir + "/" + young_name, now - 86400);
    Touch(config.logdir + "/" + old_name, now - 3 * 86400, 5);
    app.__MoveOldFiles(config.cachedir, config.logdir, "M");
    EXPECT_FALSE(fs::exists(config.cachedir + "/" + old_name));
    // The moved 10 bytes are added to the 5 the log folder's file already held, giving 15, so the
    // move appends rather than replaces.
    EXPECT_EQ(fs::file_size(config.logdir + "/" + old_name), 15u);
    EXPECT_TRUE(fs::exists(config.cachedir + "/" + young_name));
    app.Close();
}

TEST_F(AppenderFilesTest, OneShotFlushOfAnotherProcessCache) {
    SetFakeClock(LocalTime(2026, 10, 1, 10, 0, 0));
    QuillConfig config = Config(1, true, "O");
    fs::create_directories(config.logdir);
    TFileIOAction action = kActionNone;
    // With no O.mmap3 cache file there is nothing to flush.
    appender_oneshot_flush(config, &action);
    EXPECT_EQ(action, kActionUnnecessary);

    // A buffer is written into a zeroed block of kBufferBlockLength bytes and saved as the cache
    // file another process would have left.
    std::string area(kBufferBlockLength, '\0');
    {
        LogZstdBuffer b(area.data(), area.size(), true, PublicKeyHex().c_str(), 6);
        b.Write("from the other process\n", 23);
    }
    WriteFileBytes(config.logdir + "/O.mmap3", area);
    appender_oneshot_flush(config, &action);
    // The flush writes the text into today's day file between begin and end markers and removes
    // the cache file.
    EXPECT_EQ(action, kActionSuccess);
    EXPECT_FALSE(fs::exists(config.logdir + "/O.mmap3"));
    auto r = ReadLog(config.logdir + "/" + DayFileName("O", g_fake_now));
    EXPECT_NE(r.text.find("~~~~~ begin of mmap from other process ~~~~~\n"
                          "from the other process\n~~~~~ end of mmap from other process ~~~~~["),
              std::string::npos)
        << r.text;

    // A 5-byte cache file cannot be read as a buffer, so the flush reports a read failure.
    WriteFileBytes(config.logdir + "/O.mmap3", "short");
    appender_oneshot_flush(config, &action);
    EXPECT_EQ(action, kActionReadFailed);
}

TEST_F(AppenderFilesTest, Dumps) {
    // A null pointer or a zero length gives an empty string.
    EXPECT_STREQ(quiller_memory_dump(nullptr, 4), "");
    EXPECT_STREQ(quiller_memory_dump("abc", 0), "");
    // The dump gives the byte count, then each byte in hex followed by a space, then each
    // character padded to three columns.
    EXPECT_STREQ(quiller_memory_dump("ab", 2), "\n2 bytes:\n61 62 \na  b  \n");
    std::string big(5000, 'z');
    // A 5000-byte input still yields fewer than 4096 characters.
    EXPECT_LT(strlen(quiller_memory_dump(big.data(), big.size())), 4096u);

    // Without an open appender, quiller_dump returns an empty string.
    EXPECT_STREQ(quiller_dump("ab", 2), "") << "no open appender";
    SetFakeClock(LocalTime(2026, 11, 2, 3, 4, 5));
    appender_open(Config(0, false));
    std::string text = quiller_dump("ab", 2);
    // With the appender open, the bytes go to a file in the fake clock's date folder, named by its
    // full date and time. The returned text names that path before the hex dump.
    std::string path = dir_ + "/logs/20261102/20261102030405_2.dump";
    EXPECT_EQ(text, "\n dump file to " + path + " :\n61 62 \na  b  \n");
    EXPECT_EQ(ReadFileBytes(path), "ab");
}

}  // namespace
