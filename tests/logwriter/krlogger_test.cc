// KRLogger: level filter, empty texts, delegates, defaults, and a second
// logger writing into the first one's files.
#include "KRLogger/KRLogger.h"

#include "log_test_util.h"
#include "platform/zv_notification_center.h"
#include "tamsel/quill/src/appender.h"

using namespace lwtest;
namespace fs = boost::filesystem;

namespace {

// A delegate that records each log's description. canProcessLogsForLogger answers with the fixed
// accept_ flag, and that answer decides whether lines go to the delegate or to the file.
class Receiver : public KRLoggerDelegate {
  public:
    explicit Receiver(bool accept) : accept_(accept) {}
    bool canProcessLogsForLogger(KRLogger&) override { return accept_; }
    void loggerDidReceiveLog(KRLogger&, const KRLog& log) override {
        got.push_back(log.logDescription());
    }
    std::vector<std::string> got;

  private:
    bool accept_;
};

class KRLoggerTest : public LogDirTest {
  protected:
    // Reads the day file in dir_ that is named after prefix and the fake clock's date.
    std::string DayFileText(const std::string& prefix = "KR") {
        return ReadLog(dir_ + "/" + DayFileName(prefix, g_fake_now)).text;
    }
};

TEST_F(KRLoggerTest, DefaultsAndLevelFilter) {
    // The fake clock fixes the day file's name. ZV_DATA_DIR puts the default log path under dir_.
    SetFakeClock(LocalTime(2026, 4, 1, 10, 0, 0));
    setenv("ZV_DATA_DIR", dir_.c_str(), 1);
    {
        // The defaults are level 2, file name "KR", a path of Documents/krlogger under the data
        // directory and an expiry of 259200 s (3 days). The newest logger becomes currentLogger.
        KRLogger logger;
        EXPECT_EQ(logger.logLevel(), 2u);
        EXPECT_EQ(logger.fileName(), "KR");
        EXPECT_EQ(logger.logPath(), dir_ + "/Documents/krlogger");
        EXPECT_EQ(logger.expiredSeconds(), 259200);
        EXPECT_EQ(KRLogger::currentLogger(), &logger);
        logger.setConsoleEnabled(false);
        // Levels 0 and 1 are below the default level 2 and are dropped. The level 3 line has empty
        // text and writes nothing, as the "[W][" check confirms.
        logger.logWithLogLevel(0, "AccLog", "verbose dropped");
        logger.logWithLogLevel(1, "AccLog", "debug dropped");
        logger.logWithLogLevel(2, "AccLog", "info kept");
        logger.logWithLogLevel(3, "AccLog", "");
        // The long form carries file, line, function and tag. The short form above has none of
        // them, so its position field reads ":0, ".
        logger.logWithLogLevel(4, "f.cc", 7, "fn", "T", "formatted %d", 5);
        // close writes the buffered lines out so that the day file can be read.
        logger.close();
        std::string text =
            ReadLog(dir_ + "/Documents/krlogger/" + DayFileName("KR", g_fake_now)).text;
        EXPECT_EQ(text.find("dropped"), std::string::npos);
        EXPECT_NE(text.find("[I]["), std::string::npos);
        EXPECT_NE(text.find("[AccLog][:0, ][info kept\n"), std::string::npos);
        EXPECT_NE(text.find("[T][f.cc:7, fn][formatted 5\n"), std::string::npos);
        EXPECT_EQ(text.find("[W]["), std::string::npos) << "empty text writes nothing";
    }
    // When the logger is destroyed, currentLogger goes back to null.
    EXPECT_EQ(KRLogger::currentLogger(), nullptr);
    unsetenv("ZV_DATA_DIR");
}

TEST_F(KRLoggerTest, DelegateTakesLinesOnlyWhenItAccepts) {
    SetFakeClock(LocalTime(2026, 4, 2, 10, 0, 0));
    KRLogger logger(0, false, dir_, "", 259200, "");
    auto taker = std::make_shared<Receiver>(true);
    auto refuser = std::make_shared<Receiver>(false);
    logger.setDelegate(taker);
    // The accepting delegate receives each line, as "[tag] text" or "[T][Warn][file][line]func:
    // text", and that line never reaches the file.
    logger.logWithLogLevel(2, "AccLog", "to the delegate");
    logger.logWithLogLevel(3, "a/f.cc", 9, "fn", "T", "%s", "formatted");
    // An empty weak_ptr is ignored, and the taker stays the delegate.
    logger.setDelegate(std::weak_ptr<KRLoggerDelegate>());
    EXPECT_EQ(logger.delegate(), taker) << "an empty delegate leaves the previous one";
    logger.setDelegate(refuser);
    // A delegate that refuses leaves the line to the file.
    logger.logWithLogLevel(2, "AccLog", "to the file");
    logger.close();
    EXPECT_EQ(taker->got, (std::vector<std::string>{"[AccLog] to the delegate",
                                                    "[T][Warn][a/f.cc][9]fn: formatted"}));
    std::string text = DayFileText();
    EXPECT_EQ(text.find("to the delegate"), std::string::npos);
    EXPECT_NE(text.find("to the file"), std::string::npos);
}

TEST_F(KRLoggerTest, SecondLoggerWritesIntoTheFirstOnesFilesUntilReset) {
    SetFakeClock(LocalTime(2026, 4, 3, 10, 0, 0));
    KRLogger first(0, false, dir_, "First", 259200, "");
    KRLogger second(0, false, dir_ + "/second", "Second", 259200, "");
    // While the first logger holds the process-wide writer, the second one's path and prefix are
    // unused. Its line lands in First's day file, and no "second" folder is created.
    second.logWithLogLevel(2, "AccLog", "line of the second");
    EXPECT_FALSE(fs::exists(dir_ + "/second"));
    // After reset, the second logger writes under its own folder and prefix.
    second.reset();
    second.logWithLogLevel(2, "AccLog", "after reset");
    second.close();
    EXPECT_NE(DayFileText("First").find("line of the second"), std::string::npos);
    EXPECT_NE(
        ReadLog(dir_ + "/second/" + DayFileName("Second", g_fake_now)).text.find("after reset"),
        std::string::npos);
}

// The writer is one for the process: a logger that a newer one replaced,
// and whose last owner lets it go later (a completion on another thread),
// leaves the newer logger's writer open.
TEST_F(KRLoggerTest, ReplacedLoggerGoingLateLeavesTheWriterOpen) {
    SetFakeClock(LocalTime(2026, 4, 3, 11, 0, 0));
    auto first = std::make_unique<KRLogger>(0, false, dir_, "", 259200, "");
    // first closes before second opens. Destroying first afterwards must leave second's writer
    // open and second as currentLogger.
    first->close();
    KRLogger second(0, false, dir_, "", 259200, "");
    first.reset();
    EXPECT_EQ(KRLogger::currentLogger(), &second);
    second.logWithLogLevel(2, "AccLog", "after the first went");
    second.close();
    EXPECT_NE(DayFileText().find("after the first went"), std::string::npos);
}

TEST_F(KRLoggerTest, LinesBetweenCloseAndOpenAreDropped) {
    SetFakeClock(LocalTime(2026, 4, 4, 10, 0, 0));
    KRLogger logger(0, false, dir_, "", 259200, "");
    logger.close();
    // A line logged while the logger is closed is dropped, not kept for after open.
    logger.logWithLogLevel(2, "AccLog", "while closed");
    logger.open();
    logger.logWithLogLevel(2, "AccLog", "reopened");
    // flushToFileSync writes the buffer out without closing, so the file can be read while the
    // logger is alive.
    logger.flushToFileSync();
    std::string text = DayFileText();
    EXPECT_EQ(text.find("while closed"), std::string::npos);
    EXPECT_NE(text.find("reopened"), std::string::npos);
}

// The application's will-terminate notification closes the appender, like
// close(); a logger that is gone no longer listens.
TEST_F(KRLoggerTest, WillTerminateClosesTheAppender) {
    SetFakeClock(LocalTime(2026, 4, 5, 10, 0, 0));
    auto& center = zvacc::ZvNotificationCenter::defaultCenter();
    char path[1024];
    {
        KRLogger logger(0, false, dir_, "", 259200, "");
        logger.logWithLogLevel(2, "AccLog", "before the end");
        // After DidBecomeActive the appender is still open; appender_get_current_log_path succeeds
        // only while it is open.
        center.post(zvacc::kZvAppDidBecomeActive);
        EXPECT_TRUE(appender_get_current_log_path(path, sizeof(path))) << "another name";
        // WillTerminate closes the appender: the line logged before it is written out, and the
        // line logged after it is lost.
        center.post(zvacc::kZvAppWillTerminate);
        EXPECT_FALSE(appender_get_current_log_path(path, sizeof(path)));
        logger.logWithLogLevel(2, "AccLog", "after the end");
        std::string text = DayFileText();
        EXPECT_NE(text.find("before the end"), std::string::npos) << "written out at close";
        EXPECT_EQ(text.find("after the end"), std::string::npos);
    }
    // With no logger alive, an appender opened directly stays open through WillTerminate, so the
    // test closes it itself.
    QuillConfig config;
    config.mode = kAppenderAsync;
    config.logdir = dir_;
    config.nameprefix = "KR";
    appender_open(config);
    center.post(zvacc::kZvAppWillTerminate);
    EXPECT_TRUE(appender_get_current_log_path(path, sizeof(path))) << "no logger listens";
    appender_close();
}

}  // namespace

namespace {

// Puts the default key back however the test ends.
struct DefaultKeyGuard {
    // Records the key in force when the guard is built, and the destructor sets it back.
    std::string key = KRLogger::defaultPublicKey();
    ~DefaultKeyGuard() { KRLogger::setDefaultPublicKey(key); }
};

// A bad key is refused at every entry of the front: the setter answers false
// and keeps the default, a logger given one says so and enciphers with the
// default key, a reset given one keeps the logger's key. Each day file
// written afterwards opens with the private half of the key in force only.
TEST_F(KRLoggerTest, BadKeysAreRefusedAndTheKeyInForceEnciphers) {
    SetFakeClock(LocalTime(2026, 4, 3, 10, 0, 0));
    DefaultKeyGuard guard;
    EXPECT_EQ(KRLogger::defaultPublicKey(), PublicKeyHex());
    const KeyPair host = NewKeyPair(), other = NewKeyPair();
    auto bad = BadKeys();
    // An empty key is also refused by the setter, although resetWithLogPath accepts one below.
    bad.push_back({"empty", ""});
    for (const auto& [why, key] : bad) {
        SCOPED_TRACE(why);
        EXPECT_FALSE(KRLogger::setDefaultPublicKey(key));
        EXPECT_EQ(KRLogger::defaultPublicKey(), PublicKeyHex());
    }
    ASSERT_TRUE(KRLogger::setDefaultPublicKey(host.publicHex));
    EXPECT_EQ(KRLogger::defaultPublicKey(), host.publicHex);

    // Readable with the key in force, with no other; every block a keyed one.
    auto opensOnlyWith = [&](const std::string& path, const KeyPair& inForce,
                             const std::string& line) {
        auto r = ReadLog(path, inForce.priv);
        EXPECT_TRUE(r.errors.empty());
        EXPECT_NE(r.text.find(line), std::string::npos) << path;
        for (const uint8_t* wrong : {PrivateKey(), &other.priv[0]}) {
            if (wrong == inForce.priv) continue;
            EXPECT_EQ(ReadLog(path, wrong).text.find(line), std::string::npos);
        }
        std::string bytes = ReadFileBytes(path);
        for (const auto& b :
             logreader::FindBlocks(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            EXPECT_TRUE(b.magic == 6 || b.magic == 7) << int(b.magic);
    };
    int n = 0;
    for (const auto& [why, key] : BadKeys()) {
        SCOPED_TRACE(why);
        const std::string folder = dir_ + "/c" + std::to_string(n++);
        {
            // A bad key given to the constructor leaves keyAccepted false. The logger still
            // writes, enciphered with the default key, which is now host.
            KRLogger logger(0, false, folder, "C", 259200, key);
            EXPECT_FALSE(logger.keyAccepted());
            logger.logWithLogLevel(2, "AccLog", "secret of the constructor");
        }
        opensOnlyWith(folder + "/" + DayFileName("C", g_fake_now), host,
                      "secret of the constructor");

        KRLogger logger(0, false, folder + "/r", "R", 259200, other.publicHex);
        EXPECT_TRUE(logger.keyAccepted());
        // A reset with a bad key answers false and keeps the logger's key, other, which the r2
        // file then proves.
        EXPECT_FALSE(logger.resetWithLogPath(folder + "/r2", "R", key));
        EXPECT_FALSE(logger.keyAccepted());
        logger.logWithLogLevel(2, "AccLog", "secret of the reset");
        logger.close();
        opensOnlyWith(folder + "/r2/" + DayFileName("R", g_fake_now), other,
                      "secret of the reset");
        // A reset with an empty key answers true and leaves keyAccepted true.
        EXPECT_TRUE(logger.resetWithLogPath(folder + "/r3", "R", ""));
        EXPECT_TRUE(logger.keyAccepted());
    }
}

}  // namespace
