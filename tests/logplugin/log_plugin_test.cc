// LogPlugin: when the upload policy is fetched or served from the cache, the
// Wi-Fi rule, registration, and what its system-log lines may hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "logplugin/Core/zv_log_diag.h"
#include "logplugin/Models/zv_log_config.h"
#include "zvlog/zv_log_plugin.h"
#include "logplugin_fixture.h"
#include "numbered_lines.h"

namespace fs = std::filesystem;
using namespace zvacc;

namespace {

// Fixed policy clock returned by env.now in make(). The expiry cases are written relative to it,
// so an expiry of kNow + 1 is still valid and an expiry of exactly kNow already counts as stale.
const time_t kNow = 1797336000;

// Counts onWillUploadLogfile calls and resolves a promise with the finish error. A std::promise
// can be satisfied only once, so a test that expects a finished upload needs a fresh Listener for
// each plug-in, as the secret test does before each make().
class Listener : public ZvUploadStatusListener {
  public:
    void onWillUploadLogfile() override { will++; }
    void onUploadingLogfileWithProgress(ZvProgress &) override {}
    void onUploadFinishWithError(const std::optional<ZvError> &e) override {
        // A second set_value on the same promise throws std::future_error, so one Listener can
        // report at most one finished upload.
        finished.set_value(e);
    }
    std::atomic<int> will{0};
    std::promise<std::optional<ZvError>> finished;
};

class LogPluginTest : public zvtest::LogNetTest {
  protected:
    void SetUp() override {
        zvtest::LogNetTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The per-process directory becomes ZV_DATA_DIR. All plug-in folders (logs, holding,
        // uploading) are created under it, and it is wiped before each test and again in TearDown.
        root_ = fs::temp_directory_path() / ("zvlp-" + std::to_string(getpid()));
        fs::remove_all(root_);
        setenv("ZV_DATA_DIR", root_.c_str(), 1);
        // Every diagnostic line is stored under mu_ and wakes linesCv_. waitForResults waits on
        // it, and the tests later scan lines_ for upload results, fetch errors and leaked secrets.
        zvLogDiagSetSink([this](const std::string &l) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(l);
            linesCv_.notify_all();
        });
    }
    void TearDown() override {
        // The plug-in is destroyed before the sink is cleared, so any line it writes while
        // shutting down still reaches this fixture's lambda.
        plugin_.reset();
        zvLogDiagSetSink(nullptr);
        unsetenv("ZV_DATA_DIR");
        fs::remove_all(root_);
    }
    // Builds a plug-in with an injected fetch, policy clock, upload queue and network manager.
    // Each fetch is counted in fetches_. Fetch pops the front of replies_ but never the last
    // element, so a one-element list answers every fetch the same way, and an empty list fails
    // with code -1.
    void make(std::shared_ptr<const ZvLogSetting> setting =
                  ZvLogSetting::socks5("DK-secret", "DEV-secret", false, false)) {
        LogPlugin::Env env;
        env.fetch = [this](const std::string &, const std::string &) {
            fetches_++;
            if (replies_.empty()) return ZvResult<ZvLogConfig>::fail(zvLogPluginError(-1, "none"));
            ZvResult<ZvLogConfig> r = replies_.front();
            // With replies {policy, fail}, the first fetch gets the policy and every later fetch
            // gets the failure.
            if (replies_.size() > 1) replies_.erase(replies_.begin());
            return r;
        };
        env.now = [this] { return now_; };
        // Uploads wait on uploads_ and run only when the test calls runPending. runPending returns
        // how many jobs it ran.
        env.queue = &uploads_;
        env.client.manager = manager_.get();
        plugin_ = std::make_shared<LogPlugin>(setting, listener_, env);
    }
    // Builds a successful reply carrying only the fields the plug-in judges. report, url and
    // expire decide whether the policy is used and cached; level is what getLogLevel returns.
    static ZvResult<ZvLogConfig> policy(bool report, int64_t level, const std::string &url,
                                        int64_t expire) {
        ZvLogConfig c;
        c.reportLog = report;
        c.logLevel = level;
        c.presignedUrl = url;
        c.expireTime = expire;
        return ZvResult<ZvLogConfig>::ok(c);
    }

    std::string root_;
    time_t now_ = kNow;
    int fetches_ = 0;
    std::vector<ZvResult<ZvLogConfig>> replies_;
    ZvManualQueue uploads_;
    std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
    std::shared_ptr<LogPlugin> plugin_;
    // Waits until n upload outcomes (each upload's result line) were logged.
    bool waitForResults(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        // Lines are counted from the start of the test, so n is cumulative. A test that makes
        // several uploads must pass the running total, not 1 each time. The call returns false
        // after 60 s without enough result lines.
        return linesCv_.wait_for(lock, std::chrono::seconds(60), [&] {
            size_t k = 0;
            // rfind(prefix, 0) == 0 is a prefix test, so only lines that start with the result
            // text count.
            for (const std::string &l : lines_) k += l.rfind("ZvLogPlugin upload result:", 0) == 0;
            return k >= n;
        });
    }

    std::mutex mu_;
    std::condition_variable linesCv_;
    std::vector<std::string> lines_;
};

TEST_F(LogPluginTest, WhenThePolicyIsFetchedAgain) {
    const std::string url = "https://127.0.0.1:1/sink/u";
    auto fail = ZvResult<ZvLogConfig>::fail(zvLogPluginError(-2, "down"));
    struct Case {
        const char *what;
        std::vector<ZvResult<ZvLogConfig>> replies;  // the last repeats
        std::vector<int64_t> levels;                 // getLogLevel at kNow, one per call
        // Counts calls to env.fetch across every getLogLevel call of the case.
        int fetches;
    } cases[] = {
        {"valid until later: cached", {policy(true, 3, url, kNow + 1)}, {3, 3, 3}, 1},
        {"expiry equal to now is stale", {policy(true, 3, url, kNow)}, {3, 3}, 2},
        {"a fresh past expiry is used once", {policy(true, 4, url, kNow - 100)}, {4, 4}, 2},
        {"report_log false refetches every time", {policy(false, 2, url, kNow + 100)}, {-1, -1, -1}, 3},
        {"an empty URL refetches every time", {policy(true, 2, "", kNow + 100)}, {-1, -1}, 2},
        {"a failed fetch gives -1", {fail}, {-1, -1}, 2},
        {"a failed fetch after a stale policy gives -1",
         {policy(true, 5, url, kNow), fail}, {5, -1, -1}, 3},
    };
    // Trace of "a failed fetch after a stale policy". Call 1 fetches policy 5, whose expiry equals
    // kNow, and returns 5 without caching it. Call 2 fetches again, gets fail and returns -1. Call
    // 3 gets the repeated fail, so -1 again, for 3 fetches in all. A stale policy is never used as
    // a fallback.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's plug-in and its cached policy are dropped, so every case starts with
        // no policy and a zero fetch count.
        plugin_.reset();
        fetches_ = 0;
        replies_ = c.replies;
        make();
        std::vector<int64_t> got;
        for (size_t i = 0; i < c.levels.size(); i++) got.push_back(plugin_->getLogLevel());
        EXPECT_EQ(got, c.levels);
        EXPECT_EQ(fetches_, c.fetches);
    }
}

TEST_F(LogPluginTest, WifiRuleAndRegistrationStartUploads) {
    struct Case {
        bool justWifi;
        bool isWifi;
        size_t queued;
    } cases[] = {{false, false, 1}, {false, true, 1}, {true, true, 1}, {true, false, 0}};
    // Only a Wi-Fi-only setting on a non-Wi-Fi network queues nothing. In every other combination
    // checkConfigWithIsWifi queues exactly one upload job.
    for (const Case &c : cases) {
        plugin_.reset();
        make(ZvLogSetting::socks5("k", "d", false, c.justWifi));
        plugin_->checkConfigWithIsWifi(c.isWifi);
        EXPECT_EQ(uploads_.runPending(), c.queued) << c.justWifi << " " << c.isWifi;
    }
    // A later setting changes the rule.
    plugin_->setSetting(ZvLogSetting::socks5("k", "d", false, false));
    // plugin_ is still the last case's plug-in, which was Wi-Fi-only and refused on non-Wi-Fi.
    // After setSetting turns the rule off, the same call on non-Wi-Fi queues an upload.
    plugin_->checkConfigWithIsWifi(false);
    EXPECT_EQ(uploads_.runPending(), 1u);

    // Registering with the shared manager queues an upload but does not run it. The job is run
    // only after unregistering, so the queue is empty when TearDown resets the plug-in.
    AccPluginManager::shared().setLogPlugin(plugin_);
    EXPECT_EQ(uploads_.pendingCount(), 1u) << "registration starts one upload";
    AccPluginManager::shared().setLogPlugin(nullptr);
    uploads_.runPending();
}

TEST_F(LogPluginTest, UploadOnlyWithAUsablePolicyAndNoSecretInALine) {
    // The URL contains "secret" twice. Any diagnostic line quoting it, including the failed-fetch
    // error that embeds the reply text, fails the check on each line below.
    std::string url = base_ + "/sink/secret-token?X-Signature=secret";
    struct Case {
        const char *what;
        ZvResult<ZvLogConfig> reply;
        bool uploads;
    } cases[] = {
        {"failed fetch whose error holds the reply",
         ZvResult<ZvLogConfig>::fail(zvLogPluginError(-1, "conten:{\"url\":\"" + url + "\"}")),
         false},
        {"report_log false", policy(false, 1, url, kNow + 100), false},
        {"usable", policy(true, 1, url, kNow + 100), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plugin_.reset();
        replies_ = {c.reply};
        // A new Listener per case, because its promise can be fulfilled once and its will count
        // must start at zero. make() below hands this instance to the plug-in.
        listener_ = std::make_shared<Listener>();
        make(ZvLogSetting::socks5("DK-secret", "DEV-secret", false, false));
        plugin_->writeLogWithMessage("hello");
        plugin_->flushLogCacheToFile();
        size_t before = svc_.uploads().size();
        plugin_->uploadLogFile();
        // uploadLogFile queues exactly one job in every case. Whether a PUT follows is decided
        // only when that job runs and meets the policy.
        EXPECT_EQ(uploads_.runPending(), 1u);
        if (c.uploads) {
            auto f = listener_->finished.get_future();
            // The 60 s bound turns a lost finish into a test failure instead of a hang. An empty
            // optional from f.get() means the upload finished without an error.
            ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_FALSE(f.get());
        }
        // svc_ is not cleared between cases, so only the difference from before counts this case's
        // stored uploads.
        EXPECT_EQ(svc_.uploads().size() - before, c.uploads ? 1u : 0u);
        EXPECT_EQ(listener_->will.load(), c.uploads ? 1 : 0);
    }
    // finish (which writes the result line) runs before the listener hears.
    std::lock_guard<std::mutex> lock(mu_);
    // After all cases, the usable case must have logged a result line with a nil error and the
    // failed fetch a getConfig error line. No line may contain the secret or svc_.https(0).
    bool result = false, fetchError = false;
    for (const std::string &l : lines_) {
        result |= l.find("ZvLogPlugin upload result: error: nil") == 0;
        fetchError |= l.find("ZvLogPlugin getConfig error : ") == 0;
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        EXPECT_EQ(l.find(svc_.https(0)), std::string::npos) << l;
    }
    EXPECT_TRUE(result);
    EXPECT_TRUE(fetchError);
}

// A thread numbers lines through the plug-in while its uploads succeed, fail
// three times (500, reset, stall), meet an expired URL, and the local day
// turns over between two uploads (the injected clock, in a time zone of the
// test's own): the stored archives plus what stays on disk hold every number.
TEST_F(LogPluginTest, NoLineIsLostThroughThePlugin) {
    // Local midnight is 15:00 UTC; the zone is restored however the test ends.
    struct TzGuard {
        std::optional<std::string> old;
        // Saves any existing TZ so the destructor can restore it exactly, or unset it when there
        // was none.
        TzGuard() {
            if (const char *tz = getenv("TZ")) old = tz;
            setenv("TZ", "XST-9", 1);
            tzset();
        }
        ~TzGuard() {
            if (old) setenv("TZ", old->c_str(), 1); else unsetenv("TZ");
            tzset();
        }
    } tzGuard;
    uint8_t key[32];
    // The private key decrypts the stored archives and the files left on disk, so their numbered
    // lines can be collected.
    ASSERT_TRUE(logreader::ParsePrivateKey(zvtest::keyFile("default_private_key.hex"), key));
    // A stalled PUT ends by the idle time-out, not the service's minute.
    zvacc::ZvSessionConfiguration cfg;
    cfg.idleTimeoutMs = 300;
    auto manager = makeManager(cfg);
    // Clock of the upload client only. It starts at real time and jumps to the next local day at
    // the nextDay step.
    std::atomic<time_t> today{time(nullptr)};
    std::string url = base_ + "/sink/plugin";
    std::string expiredUrl = url + "?expires=1";
    std::atomic<bool> expired{false};
    {
        LogPlugin::Env env;
        env.fetch = [&](const std::string &, const std::string &) {
            // The policy never expires under the fixed policy clock. Only its URL changes, to
            // expiredUrl, while the current step sets expired.
            return policy(true, 4, expired ? expiredUrl : url, kNow + 100000);
        };
        env.now = [] { return kNow; };
        env.queue = &uploads_;
        env.client.manager = manager.get();
        env.client.now = [&] { return today.load(); };
        // No listener is given (an empty weak_ptr), so upload outcomes are read from the
        // diagnostic result lines.
        plugin_ = std::make_shared<LogPlugin>(ZvLogSetting::socks5("k", "d", false, false),
                                              std::weak_ptr<ZvUploadStatusListener>(), env);
    }
    std::string base = root_ + "/Documents/kestrune/zvacc/logPlugin";
    std::string zip = base + "/uploading/logfile.zip";
    std::atomic<bool> stop{false};
    std::atomic<long> next{0};
    // The writer is the only thread that increments next. The number it writes therefore matches
    // the count, and next ends as the total number of lines, numbered 0 to total-1. A flush every
    // 50 lines moves the cache to disk while uploads run.
    std::thread writer([&] {
        while (!stop.load()) {
            plugin_->writeLogWithMessage("n=" + std::to_string(next.load()));
            next++;
            if (next.load() % 50 == 0) plugin_->flushLogCacheToFile();
        }
    });
    std::set<long> seen;
    struct Step {
        const char *mode;  // the sink's failure, "" none
        int failures;
        bool expired;
        bool nextDay;  // local midnight passes before this upload
    } steps[] = {{"", 0, false, false},    {"500", 3, false, false}, {"stall", 1, false, false},
                 {"", 0, true, false},     {"reset", 3, false, false}, {"", 0, false, true},
                 {"", 0, false, false}};
    size_t ended = 0;
    int storedCount = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(std::string(st.mode) + (st.expired ? " expired" : "") +
                     (st.nextDay ? " next day" : ""));
        long from = next.load();
        while (next.load() < from + 200) std::this_thread::yield();  // some lines each round
        if (st.nextDay) {
            // 00:00:30 local time of the following day.
            time_t t = today.load();
            struct tm lt;
            localtime_r(&t, &lt);
            lt.tm_mday += 1;
            lt.tm_hour = 0;
            lt.tm_min = 0;
            lt.tm_sec = 30;
            // mktime normalises tm_mday past the month's end. For example, the 31st plus one
            // becomes the 1st of the next month, so the result is 00:00:30 of the next local day
            // in the test's zone.
            today = mktime(&lt);
        }
        svc_.clear();
        // The service record is cleared, and for failing steps the sink is told to fail that many
        // times in the given mode.
        if (st.failures) svc_.sink(st.mode, st.failures);
        expired = st.expired;
        plugin_->uploadLogFile();
        EXPECT_EQ(uploads_.runPending(), 1u);
        // The result count is cumulative, hence ++ended. On a time-out the loop breaks rather than
        // asserting, so the code after it still stops and joins the writer.
        if (!waitForResults(++ended)) {  // the writer thread must still be joined
            ADD_FAILURE() << "no upload outcome";
            break;
        }
        auto ups = svc_.uploads();
        // The archive counts as stored only if the service's last upload was stored and its hash
        // matches the zip on disk. Only then are the zip's numbers the ones the service received.
        bool stored = !ups.empty() && ups.back().outcome == "stored" &&
                      ups.back().sha256 == zvtest::sha256Hex(zip);
        if (stored) zvtest::collectArchive(zip, key, seen);
        storedCount += stored;
    }
    EXPECT_GE(storedCount, 2) << "the first upload and the one after the stall are stored";
    stop = true;
    writer.join();
    // The final flush writes the cache's remaining lines. The stored archives, plus the logs and
    // holding folders, must then hold every number from 0 to total-1.
    plugin_->flushLogCacheToFile();
    long total = next.load();
    zvtest::collectFolders({base + "/logs", base + "/holding"}, key, seen);
    std::vector<long> missing = zvtest::missingNumbers(seen, total);
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing[0] << " of "
                                 << total;
    plugin_.reset();
}

// The plug-in in a second process (plugin_child.cc), driven over its stdin.
class ChildPlugin {
  public:
    // Pipe in carries commands to the child's stdin and pipe out carries its answers from stdout.
    // If either pipe fails, to_ and from_ stay null and every command returns "".
    explicit ChildPlugin(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<char *> argv;
        // execv needs non-const char pointers. The static string keeps the program path alive and
        // writable for the argv vector.
        static std::string bin = ZV_LOG_CHILD_BIN;
        argv.push_back(bin.data());
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execv(bin.c_str(), argv.data());
            // If exec fails, the child exits with 127. Its copy of out[1] closes, so the parent's
            // next read sees end of file.
            _exit(127);
        }
        close(in[0]);
        // The parent closes the child's pipe ends, so end of file on from_ means the child has
        // exited.
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~ChildPlugin() {
        // Closing to_ first gives the child end of file on its stdin before waitpid waits for it.
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Sends one command and returns the answer line ("" when the child is gone).
    std::string command(const std::string &c) {
        if (!to_ || !from_) return "";
        fprintf(to_, "%s\n", c.c_str());
        fflush(to_);
        // fgets stops at 127 characters, so a longer answer would be split. The tests' answers are
        // short, such as "ok" or "ok 1275".
        char line[128];
        if (!fgets(line, sizeof(line), from_)) return "";
        std::string r = line;
        if (!r.empty() && r.back() == '\n') r.pop_back();
        return r;
    }
    void killNow() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Setting pid_ to -1 keeps the destructor from waiting for a process that has already been
        // reaped.
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

// Waits for a condition of another process (a guard against hangs, not a timing check).
template <typename F>
bool eventually(F f) {
    // 6000 tries of 10 ms bound the wait at about 60 s.
    for (int i = 0; i < 6000; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Returns at most the first 10 numbers in [from, to) that are absent from seen. An empty result
// means the range is complete.
std::vector<long> missingIn(const std::set<long> &seen, long from, long to) {
    std::vector<long> missing;
    for (long i = from; i < to && missing.size() < 10; i++)
        if (!seen.count(i)) missing.push_back(i);
    return missing;
}

// App (vpnApp) and extension (vpnExtension) of one group, the extension
// writing throughout: one archive holds both, the app's files first, and
// with what stays on disk every line of both.
TEST_F(LogPluginTest, AppAndExtensionOfOneGroupShareOneArchiveAppFirst) {
    uint8_t key[32];
    ASSERT_TRUE(logreader::ParsePrivateKey(zvtest::keyFile("default_private_key.hex"), key));
    std::string group = "group.zvlp" + std::to_string(getpid());
    fs::create_directories(root_ + "/app-groups/" + group);
    // The extension numbers its lines from 1000000, so they cannot collide with the app's 0 to
    // 499. Its "ok" answer to "c" comes before the app plug-in is made.
    ChildPlugin ext({"ext", group, "1000000", svc_.ca_file(), "-"});
    ASSERT_EQ(ext.command("c"), "ok");
    replies_ = {policy(true, 4, base_ + "/sink/two", kNow + 100)};
    make(ZvLogSetting::vpnApp("k", "d", group, false));
    for (long i = 0; i < 500; i++) plugin_->writeLogWithMessage("n=" + std::to_string(i));
    plugin_->flushLogCacheToFile();
    svc_.clear();
    plugin_->uploadLogFile();
    ASSERT_EQ(uploads_.runPending(), 1u);
    ASSERT_TRUE(waitForResults(1));
    std::string appBase = root_ + "/Documents/kestrune/zvacc/logPlugin";
    std::string groupBase = root_ + "/app-groups/" + group + "/kestrune/zvacc/logPlugin";
    std::string zip = appBase + "/uploading/logfile.zip";
    auto ups = svc_.uploads();
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.back().outcome, "stored");
    EXPECT_EQ(ups.back().sha256, zvtest::sha256Hex(zip));
    zvtest::ZipEntries entries;
    ASSERT_TRUE(zvtest::readZip(zip, entries));
    std::string kinds;  // 'a' per app file, 'e' per extension file, in archive order
    // An entry counts as an app file when its name starts with "AccLog_App_". No "ea" pair means
    // no app file follows an extension file, so all 'a' precede all 'e'.
    for (auto &e : entries) kinds += e.first.rfind("AccLog_App_", 0) == 0 ? 'a' : 'e';
    EXPECT_NE(kinds.find('a'), std::string::npos);
    EXPECT_NE(kinds.find('e'), std::string::npos);
    EXPECT_EQ(kinds.find("ea"), std::string::npos) << kinds;
    std::set<long> seen;
    zvtest::collectArchive(zip, key, seen);

    std::string end = ext.command("q");
    ASSERT_EQ(end.rfind("ok ", 0), 0u) << end;
    // The answer "ok N" gives the extension's end number N, read after the three characters "ok ".
    long extEnd = strtol(end.c_str() + 3, nullptr, 10);
    plugin_->flushLogCacheToFile();
    zvtest::collectFolders({appBase + "/logs", appBase + "/holding", groupBase + "/logs",
                            groupBase + "/holding"},
                           key, seen);
    EXPECT_EQ(missingIn(seen, 0, 500), std::vector<long>{});
    EXPECT_EQ(missingIn(seen, 1000000, extEnd), std::vector<long>{});
}

// An upload cut by SIGKILL while the service stalls it, with lines still in
// the writer's cache: after a restart the next upload takes them all.
TEST_F(LogPluginTest, AnUploadCutBySigkillIsRedoneAfterRestart) {
    uint8_t key[32];
    ASSERT_TRUE(logreader::ParsePrivateKey(zvtest::keyFile("default_private_key.hex"), key));
    svc_.clear();
    // The sink stalls once, so the child's first upload hangs until the child is killed.
    svc_.sink("stall", 1);
    {
        ChildPlugin app({"socks", "-", "0", svc_.ca_file(), base_ + "/sink/cut"});
        // The answer to "w" is the child's total line count so far, so 1000 and then 275 give
        // 1275.
        ASSERT_EQ(app.command("w 1000"), "ok 1000");
        ASSERT_EQ(app.command("u"), "ok");
        // Wait until the service has recorded the stall, so the kill lands while the upload is in
        // flight.
        ASSERT_TRUE(eventually([&] {
            auto u = svc_.uploads();
            return !u.empty() && u.back().outcome == "stall";
        }));
        ASSERT_EQ(app.command("w 275"), "ok 1275");  // the last 25 only in the cache
        app.killNow();
    }
    svc_.clear();
    replies_ = {policy(true, 4, base_ + "/sink/redo", kNow + 100)};
    // The same ZV_DATA_DIR is still set, so the new plug-in opens the folders the killed child
    // left behind.
    make();  // the restart: the same folders
    plugin_->uploadLogFile();
    ASSERT_EQ(uploads_.runPending(), 1u);
    ASSERT_TRUE(waitForResults(1));
    std::string base = root_ + "/Documents/kestrune/zvacc/logPlugin";
    std::string zip = base + "/uploading/logfile.zip";
    auto ups = svc_.uploads();
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.back().outcome, "stored");
    std::set<long> seen;
    zvtest::collectArchive(zip, key, seen);
    EXPECT_TRUE(seen.count(0)) << "the held files of the cut upload go with the next one";
    plugin_->flushLogCacheToFile();
    zvtest::collectFolders({base + "/logs", base + "/holding"}, key, seen);
    // Every line the killed child wrote must be in the new archive or still on disk, including the
    // 25 that were only in its cache when it was killed.
    EXPECT_EQ(missingIn(seen, 0, 1275), std::vector<long>{});
}

}  // namespace
