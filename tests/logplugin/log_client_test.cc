// The log client against the test service's PUT sink: attempts and retries,
// the headers sent, the listener's calls, the upload lock, and the share flow
// with a fake presenter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "zvlog/zv_log_client.h"
#include "logreader/log_reader.h"
#include "zip_read.h"
#include <fstream>
#include <set>
#include <thread>
#include "logplugin/Core/zv_log_diag.h"
#include "logplugin_fixture.h"
#include "numbered_lines.h"

namespace fs = std::filesystem;
using namespace zvacc;

namespace {

// Records the listener's calls in order.
class Listener : public ZvUploadStatusListener {
  public:
    void onWillUploadLogfile() override { add("will"); }
    // Progress reports are only counted, never put in the event list, so the lists compared below
    // do not depend on how many progress calls an upload made.
    void onUploadingLogfileWithProgress(ZvProgress &) override { progress_++; }
    // Fulfilling done_ lets a test wait for this last listener call. A promise can be fulfilled
    // only once, so a test must replace done_ before each further upload.
    void onUploadFinishWithError(const std::optional<ZvError> &e) override {
        add(e ? "finished:" + std::to_string(e->code()) : "finished:ok");
        done_.set_value();
    }
    // add() and events() both take mu_, so the test thread can read the list while calls are still
    // coming in; events() hands back a copy.
    void add(const std::string &e) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(e);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::promise<void> done_;
    std::atomic<int> progress_{0};
    std::mutex mu_;
    std::vector<std::string> events_;
};

// Holds what the upload callback passed: the error, if any, and the content, if any.
struct Result {
    std::optional<ZvError> error;
    std::optional<std::string> content;
};

// Each test gets its own data folder under the temp directory, named by process id and exported as
// ZV_DATA_DIR. It also gets an app-side socks5 client whose files land beneath base().
class LogClientTest : public zvtest::LogNetTest {
  protected:
    void SetUp() override {
        zvtest::LogNetTest::SetUp();
        // The base fixture may have skipped or failed the test; nothing else is set up then.
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = fs::temp_directory_path() / ("zvlc-" + std::to_string(getpid()));
        fs::remove_all(root_);
        setenv("ZV_DATA_DIR", root_.c_str(), 1);
        listener_ = std::make_shared<Listener>();
        ZvLogClient::Env env;
        env.manager = manager_.get();
        client_ = std::make_unique<ZvLogClient>(
            ZvLogClientSetting(AccType::socks5, {}, ZvRunTarget::app, "/kestrune/zvacc/logPlugin",
                               259200, false, {}),
            listener_, env);
    }
    void TearDown() override {
        // The client goes first, before its folder is removed. The share presenter is a
        // process-wide setting, so it is cleared so that no test leaves one behind.
        client_.reset();
        zvSetSharePresenter(nullptr);
        unsetenv("ZV_DATA_DIR");
        fs::remove_all(root_);
    }
    // This is the app target's Documents folder joined with the subpath given to the client
    // setting.
    std::string base() const { return root_ + "/Documents/kestrune/zvacc/logPlugin"; }
    // Files taken from the writer and not yet removed. (The reopened writer
    // starts a new day file at once, so logs/ is never empty.)
    size_t dayFiles() {
        size_t n = 0;
        // With the error_code overload, a holding folder that does not exist counts as zero files
        // instead of throwing.
        std::error_code ec;
        for (auto &e : fs::directory_iterator(base() + "/holding", ec))
            if (e.path().extension() == ".quill") n++;
        return n;
    }
    // Writes twenty lines and flushes them, so a day file exists for the next upload or share to
    // take.
    void writeSome() {
        for (int i = 0; i < 20; i++) client_->writeLog("line " + std::to_string(i));
        client_->flushLogCacheToFile();
    }
    // The callback also adds "finish" to the listener's list, so its place among the listener's
    // calls is checked. The promise is shared so the callback keeps it alive.
    Result upload(const std::string &url, const std::map<std::string, std::string> &header = {}) {
        auto p = std::make_shared<std::promise<Result>>();
        auto f = p->get_future();
        client_->uploadLogFile(url, header, {},
                               [p, this](const std::optional<ZvError> &e,
                                         const std::optional<std::string> &c) {
                                   listener_->add("finish");
                                   p->set_value({e, c});
                               });
        EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return f.get();
    }

    std::string root_;
    std::shared_ptr<Listener> listener_;
    std::unique_ptr<ZvLogClient> client_;
};

TEST_F(LogClientTest, AttemptsAndOutcomes) {
    // Each case names the sink's failure mode, how many PUTs fail, whether the URL has expired,
    // the PUTs expected and the final error code.
    struct Case {
        const char *what;
        const char *mode;
        int failures;
        bool expired;
        size_t attempts;
        int64_t code;  // 0: success
    } cases[] = {
        {"stored at once", "", 0, false, 1, 0},
        {"two 500s then stored", "500", 2, false, 3, 0},
        {"three 500s", "500", 3, false, 3, 500},
        {"three resets", "reset", 3, false, 3, -6},
        {"an expired URL's 403 is no success", "", 0, true, 3, 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty upload record. sink(mode, n) makes the next n PUTs fail
        // in that mode; with n = 3 every attempt fails.
        svc_.clear();
        if (c.failures) svc_.sink(c.mode, c.failures);
        listener_->events_.clear();
        // A fresh promise is needed because the previous case already fulfilled the old one.
        listener_->done_ = std::promise<void>();
        writeSome();
        size_t before = svc_.uploads().size();
        // expires=1 lies long in the past, while 9999999999 lies far ahead. In the table the
        // expired URL still takes three attempts and ends with 403.
        std::string url = base_ + "/sink/a" + (c.expired ? "?expires=1" : "?expires=9999999999");
        Result r = upload(url);
        // The listener's finished call comes after the callback, so this waits for it before the
        // event list is read.
        listener_->done_.get_future().wait();
        // Attempts are counted by how much the record grew. For example, "two 500s then stored"
        // adds three uploads: two failures and one stored.
        EXPECT_EQ(svc_.uploads().size() - before, c.attempts);
        EXPECT_EQ(client_->uploadCount(), 0);
        if (c.code == 0) {
            EXPECT_FALSE(r.error);
            EXPECT_FALSE(r.content);
            EXPECT_EQ(dayFiles(), 0u);
            EXPECT_EQ(listener_->events(), (std::vector<std::string>{"will", "finish", "finished:ok"}));
        } else {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->code(), c.code);
            EXPECT_GT(dayFiles(), 0u) << "the files of a failed upload stay";
            EXPECT_EQ(listener_->events(),
                      (std::vector<std::string>{"will", "finish", "finished:" + std::to_string(c.code)}));
            // Whatever stayed goes with the next successful upload.
            listener_->done_ = std::promise<void>();
            listener_->events_.clear();
            svc_.clear();
            // After the clear, no failure mode is set, so this upload is stored and takes the held
            // files along.
            EXPECT_FALSE(upload(base_ + "/sink/b").error);
            listener_->done_.get_future().wait();
            EXPECT_EQ(dayFiles(), 0u);
        }
    }
    // Across all cases, at least one progress report must have arrived.
    EXPECT_GT(listener_->progress_.load(), 0);
}

TEST_F(LogClientTest, ContentLengthAndTypeOverrideTheCallers) {
    writeSome();
    // Mixed-case Content-Type and Content-Length from the caller must be replaced by the client's
    // own values, while any other header passes through unchanged.
    Result r = upload(base_ + "/sink/h", {{"content-TYPE", "text/plain"},
                                          {"CONTENT-LENGTH", "1"},
                                          {"X-Extra", "kept"}});
    ASSERT_FALSE(r.error);
    auto ups = svc_.uploads();
    ASSERT_EQ(ups.size(), 1u);
    std::map<std::string, std::string> h(ups[0].headers.begin(), ups[0].headers.end());
    EXPECT_EQ(h["Content-Type"], "application/octet-stream");
    EXPECT_EQ(h["Content-Length"], std::to_string(ups[0].length));
    EXPECT_EQ(h["X-Extra"], "kept");
    // The archive stays on disk after a stored upload, so its hash can be compared with what the
    // service received.
    EXPECT_EQ(ups[0].sha256, zvtest::sha256Hex(base() + "/uploading/logfile.zip"));
}

TEST_F(LogClientTest, NoArchiveFailsAndFreesTheLock) {
    // The fixture's client is destroyed before one with a VPN extension setting is built.
    client_.reset();
    ZvLogClient::Env env;
    env.manager = manager_.get();
    client_ = std::make_unique<ZvLogClient>(
        ZvLogClientSetting(AccType::vpn, "grp", ZvRunTarget::extension, "/kestrune/zvacc/logPlugin",
                           259200, false, {}),
        listener_, env);
    writeSome();
    // Two tries in a row: the second must fail the same way, not with "Uploading now", which shows
    // that the failed first try released the lock.
    for (int i = 0; i < 2; i++) {
        Result r = upload(base_ + "/sink/x");
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->localizedDescription(), "get uploading file fail");
    }
    // Only the callback reports this failure; the listener gets neither a will call nor a finished
    // call.
    EXPECT_EQ(listener_->events(), (std::vector<std::string>{"finish", "finish"}));
    EXPECT_TRUE(svc_.uploads().empty());
}

TEST_F(LogClientTest, ShareOutcomes) {
    // Each case says whether a presenter is set, whether the share completes, whether held files
    // remain afterwards, and the expected error text.
    struct Case {
        const char *what;
        bool presenter;
        bool completes;
        bool filesKept;
        const char *error;  // nullptr: none
    } cases[] = {
        {"completed", true, true, false, nullptr},
        {"cancelled", true, false, true, "cancelled"},
        {"no presenter", false, false, true, "no share presenter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeSome();
        std::string shown;
        if (c.presenter) {
            // The presenter records the path it was handed and ends the share at once, completing
            // it or reporting a cancel error with code 3.
            zvSetSharePresenter([&](const std::string &path, ZvShareDone done) {
                shown = path;
                done(c.completes, c.completes ? std::nullopt
                                              : std::optional<ZvError>(zvLogPluginError(3, "cancelled")));
            });
        } else {
            zvSetSharePresenter(nullptr);
        }
        std::promise<std::pair<bool, std::optional<ZvError>>> p;
        client_->shareLogFile([&](bool ok, const std::optional<ZvError> &e) { p.set_value({ok, e}); });
        auto [ok, e] = p.get_future().get();
        EXPECT_EQ(ok, c.completes);
        if (c.error) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->localizedDescription(), c.error);
        } else {
            EXPECT_FALSE(e);
        }
        if (c.presenter) {
            EXPECT_EQ(shown, base() + "/uploading/logfile.zip");
        }
        // Only a completed share removes the held files; after a cancel, or with no presenter,
        // they stay.
        EXPECT_EQ(dayFiles() > 0, c.filesKept);
    }
    EXPECT_TRUE(listener_->events().empty()) << "a share never tells the upload listener";
}

TEST_F(LogClientTest, UploadsAndSharesRefuseEachOther) {
    writeSome();
    std::promise<ZvShareDone> shown;
    // This presenter keeps the done callback without calling it, so the share stays open and holds
    // the lock until done is called.
    zvSetSharePresenter([&](const std::string &, ZvShareDone done) { shown.set_value(done); });
    std::promise<bool> shareEnd;
    client_->shareLogFile([&](bool ok, const std::optional<ZvError> &) { shareEnd.set_value(ok); });
    ZvShareDone done = shown.get_future().get();  // the sheet is open: the lock is held

    Result r = upload(base_ + "/sink/y");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->localizedDescription(), "Uploading now");
    std::optional<ZvError> refused;
    // A share refused while the lock is held ends with ok false and the "Uploading now" error.
    client_->shareLogFile([&](bool ok, const std::optional<ZvError> &e) {
        EXPECT_FALSE(ok);
        refused = e;
    });
    ASSERT_TRUE(refused) << "a refused share ends on the caller's thread";
    EXPECT_EQ(refused->localizedDescription(), "Uploading now");
    EXPECT_EQ(listener_->events(), (std::vector<std::string>{"finish"}));
    EXPECT_TRUE(svc_.uploads().empty());

    // Ending the share as not completed releases the lock, so the next upload gets through.
    done(false, std::nullopt);
    EXPECT_FALSE(shareEnd.get_future().get());
    EXPECT_FALSE(upload(base_ + "/sink/z").error) << "the lock is free after the share";
}

// A thread numbers lines while uploads succeed, fail three times and meet an
// expired URL: the stored archives plus what stays on disk hold every number.
TEST_F(LogClientTest, NoLineIsLostAroundUploads) {
    listener_.reset();  // the client skips a listener that is gone
    uint8_t key[32];
    ASSERT_TRUE(logreader::ParsePrivateKey(zvtest::keyFile("default_private_key.hex"), key));
    // Each line carries the writer's running number. A flush every fifty lines moves lines to disk
    // while uploads are under way.
    std::atomic<bool> stop{false};
    std::atomic<long> next{0};
    std::thread writer([&] {
        while (!stop.load()) {
            client_->writeLog("n=" + std::to_string(next.load()));
            next++;
            if (next.load() % 50 == 0) client_->flushLogCacheToFile();
        }
    });
    std::set<long> seen;
    struct Step {
        const char *mode;
        int failures;
        bool expired;
    } steps[] = {{"", 0, false}, {"500", 3, false}, {"", 0, true},  {"reset", 1, false},
                 {"", 0, false}, {"500", 3, false}, {"", 0, false}};
    for (const Step &st : steps) {
        long from = next.load();
        while (next.load() < from + 200) std::this_thread::yield();  // some lines each round
        svc_.clear();
        if (st.failures) svc_.sink(st.mode, st.failures);
        auto p = std::make_shared<std::promise<bool>>();
        std::string zip = base() + "/uploading/logfile.zip";
        client_->uploadLogFile(base_ + "/sink/n" + (st.expired ? "?expires=1" : ""), {}, {},
                               [this, p, &seen, &key, zip](const std::optional<ZvError> &e,
                                                           const std::optional<std::string> &) {
                                   // Count an archive only when the service stored it.
                                   auto ups = svc_.uploads();
                                   // The service's last record must say stored, and its hash must
                                   // match the archive still on disk, so an archive is only read
                                   // when those very bytes were kept.
                                   bool stored = !ups.empty() && ups.back().outcome == "stored" &&
                                                 ups.back().sha256 == zvtest::sha256Hex(zip);
                                   // The callback reports no error exactly when the archive was
                                   // stored.
                                   EXPECT_EQ(!e, stored);
                                   if (stored) zvtest::collectArchive(zip, key, seen);
                                   p->set_value(!e);
                               });
        p->get_future().get();
    }
    stop = true;
    writer.join();
    // A last flush puts the lines still in the cache into logs/, where the scan below finds them.
    client_->flushLogCacheToFile();
    long total = next.load();
    zvtest::collectFolders({base() + "/logs", base() + "/holding"}, key, seen);
    std::vector<long> missing = zvtest::missingNumbers(seen, total);
    // The message after << is only evaluated when the check fails, so missing[0] is only read when
    // missing has an entry.
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing[0] << " of "
                                 << total;
}

}  // namespace
