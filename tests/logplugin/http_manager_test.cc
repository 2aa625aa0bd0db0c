// The plug-in's HTTP manager against the registration service: the data
// task's reply table, uploads into the PUT sink, trust, transport errors
// and where completions run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include "logplugin/Models/zv_log_config.h"
#include "logplugin_fixture.h"

using namespace zvacc;
using zvtest::Outcome;

namespace {

// The "extra" key is not a field of the config; the success rows still expect a full decode, so
// unknown keys must be tolerated.
const char kGoodReply[] =
    R"({"code":0,"message":"ok","data":{"data_key":"dk","log_config":{"report_log":true,)"
    R"("log_level":3,"presigned_url":"https://s/x","expire_time":1700000000,"file_name":"f.zip",)"
    R"("extra":1}}})";

// Builds on the fixture, which supplies manager_, svc_, queue_, base_, other_, await, upload and
// makeManager.
class HttpManagerTest : public zvtest::LogNetTest {
  protected:
    // One data task to path; its outcome as a completion-like record.
    Outcome fetch(ZvHttpManager &m, const std::string &url,
                  ZvLogConfigResponse *payload = nullptr) {
        // Shared by both callbacks; only one of them may fire, since a second set_value on the
        // promise would throw.
        auto p = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> f = p->get_future();
        // dataTask can return null, as the invalid-URL test shows, and the failure then arrives
        // through the error callback, so resume only runs on a real task.
        auto task = m.dataTask<ZvLogConfigResponse>(
            ZvMethod::post(), url, {{"k", "v"}}, ZvParamsEncodeType::json, std::nullopt,
            [p, payload, this](const ZvHTTPURLResponse &r, const ZvLogConfigResponse &d) {
                if (payload) *payload = d;
                // Outcome fields in order: response, body, error, whether the completion queue was
                // current, and the running thread.
                p->set_value({r, std::nullopt, std::nullopt, queue_.isCurrent(),
                              std::this_thread::get_id()});
            },
            [p, this](const ZvError &e) {
                p->set_value({std::nullopt, std::nullopt, e, queue_.isCurrent(),
                              std::this_thread::get_id()});
            });
        if (task) task->resume();
        return await(f);
    }
};

TEST_F(HttpManagerTest, DataTaskRepliesInTheEnvelopesOrder) {
    // 2 << 20 is 2097152 'x' bytes inside a JSON wrapper, so the inflated reply exceeds 2 MiB even
    // though the packed one is small.
    const std::string big = std::string(R"({"code":0,"pad":")") + std::string(2 << 20, 'x') + "\"}";
    // code 0 means success; -1 is the plug-in's decode failure; a status such as 404 becomes the
    // code itself; -5 is the net layer's size limit. repeat is passed to rule_bytes, and the "2
    // MiB" row sets it to 2 << 20 with a one-byte body.
    struct Row {
        const char *name;
        std::string body;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        int64_t code;  // 0: success
        std::string domain, text;
        int repeat = 1;
    } rows[] = {
        {"success", kGoodReply, 200, {}, 0, "", ""},
        {"refusal",
         R"({"code":7,"message":"no way"})",
         200,
         {},
         7,
         "com.kestrune.zvacc.logplugin",
         "no way"},
        {"null message",
         R"({"code":5,"message":null})",
         200,
         {},
         5,
         "com.kestrune.zvacc.logplugin",
         ""},
        {"no data",
         R"({"code":0,"message":"ok"})",
         200,
         {},
         -1,
         "com.kestrune.zvacc.logplugin",
         "data is empty"},
        {"null data",
         R"({"code":0,"data":null})",
         200,
         {},
         -1,
         "com.kestrune.zvacc.logplugin",
         "data is empty"},
        {"level as text",
         R"({"code":0,"data":{"data_key":"d","log_config":{"report_log":true,"log_level":"3","presigned_url":"u","expire_time":1,"file_name":"f"}}})",
         200,
         {},
         -1,
         "com.kestrune.zvacc.logplugin",
         ""},
        {"code as text",
         R"({"code":"0"})",
         200,
         {},
         -1,
         "com.kestrune.zvacc.logplugin",
         "conten:{\"code\":\"0\"}"},
        {"refusal with bad data",
         R"({"code":9,"data":{"data_key":1}})",
         200,
         {},
         -1,
         "com.kestrune.zvacc.logplugin",
         ""},
        {"not json", "<html>", 200, {}, -1, "com.kestrune.zvacc.logplugin", "conten:<html>"},
        {"empty", "", 200, {}, -1, "com.kestrune.zvacc.logplugin", "conten:"},
        {"404", kGoodReply, 404, {}, 404, "com.kestrune.zvacc.logplugin", "not found"},
        {"redirect",
         "",
         302,
         {{"Location", "https://127.0.0.1:1/elsewhere"}},
         302,
         "com.kestrune.zvacc.logplugin",
         "found"},
        {"gzip", zvtest::zlibPack(kGoodReply, 31), 200, {{"Content-Encoding", "gzip"}}, 0, "", ""},
        {"deflate",
         zvtest::zlibPack(kGoodReply, 15),
         200,
         {{"Content-Encoding", "deflate"}},
         0,
         "",
         ""},
        {"br", zvtest::brotliPack(kGoodReply), 200, {{"Content-Encoding", "br"}}, 0, "", ""},
        {"2 MiB",
         "x",
         200,
         {},
         -5,
         "com.kestrune.zvacc.log.net",
         "the reply is too large",
         2 << 20},
        {"2 MiB as gzip",
         zvtest::zlibPack(big, 31),
         200,
         {{"Content-Encoding", "gzip"}},
         -5,
         "com.kestrune.zvacc.log.net",
         "the reply is too large"},
    };
    // Each row starts from a cleared service, so only its own rule answers /zv/x.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        svc_.clear();
        // The body is handed over as base64 so compressed bytes pass unchanged.
        svc_.rule_bytes("/zv/x", zvtest::base64(r.body), r.status, r.repeat, 0, r.headers);
        ZvLogConfigResponse payload;
        Outcome o = fetch(*manager_, base_ + "/zv/x", &payload);
        // Every completion, success or error, must run on the fixture's completion queue.
        EXPECT_TRUE(o.onCompletionQueue);
        // The compressed rows pack kGoodReply too, so all success rows are checked against the
        // same fields.
        if (r.code == 0) {
            ASSERT_FALSE(o.error) << o.error->description();
            EXPECT_EQ(o.response->statusCode, 200);
            EXPECT_EQ(payload.dataKey, "dk");
            EXPECT_TRUE(payload.logConfig.reportLog);
            EXPECT_EQ(payload.logConfig.logLevel, 3);
            EXPECT_EQ(payload.logConfig.presignedUrl, "https://s/x");
            EXPECT_EQ(payload.logConfig.expireTime, 1700000000);
            EXPECT_EQ(payload.logConfig.fileName, "f.zip");
            continue;
        }
        // Rows whose text is empty are not checked for text here; "null message" (code 5) passes
        // with any description.
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code(), r.code);
        EXPECT_EQ(o.error->domain(), r.domain);
        if (!r.text.empty()) {
            EXPECT_EQ(o.error->localizedDescription(), r.text);
        }
        // Decode failures report "conten:" plus the raw body and keep the parse error beneath.
        // "refusal with bad data" lands here too: code 9 with malformed data still gives -1.
        if (r.text.empty() && r.code == -1) {
            EXPECT_EQ(o.error->localizedDescription(), "conten:" + r.body);
            EXPECT_NE(o.error->underlyingError(), nullptr) << "the decoding error beneath";
        }
    }
    // The redirect was a status: nothing went to its Location.
    EXPECT_EQ(svc_.requests().size(), 1u);
}

// The plain-http URL makes no task, yet the error callback must still run, once, on the completion
// queue.
TEST_F(HttpManagerTest, ARequestThatCannotBeBuiltStillEndsOnceOnTheCompletionQueue) {
    std::atomic<int> failures{0};
    auto p = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> f = p->get_future();
    auto task = manager_->dataTask<ZvLogConfigResponse>(
        ZvMethod::post(), "http://127.0.0.1/plain", {}, ZvParamsEncodeType::json, std::nullopt,
        [](const ZvHTTPURLResponse &, const ZvLogConfigResponse &) { ADD_FAILURE(); },
        [&, p, this](const ZvError &e) {
            failures++;
            p->set_value(
                {std::nullopt, std::nullopt, e, queue_.isCurrent(), std::this_thread::get_id()});
        });
    EXPECT_EQ(task, nullptr);
    Outcome o = await(f);
    EXPECT_TRUE(o.onCompletionQueue);
    // Not the test thread, so the failure is posted rather than called inline from dataTask.
    EXPECT_NE(o.thread, std::this_thread::get_id());
    EXPECT_EQ(o.error->localizedDescription(), "url is invalid");

    std::shared_ptr<ZvSessionTask> up;
    // The upload helper gets the task through up; here it stays null and only an error is
    // reported.
    Outcome u = upload(*manager_, "not a url", "/etc/hostname", nullptr, &up);
    EXPECT_EQ(up, nullptr);
    EXPECT_FALSE(u.response);
    EXPECT_FALSE(u.body);
    ASSERT_TRUE(u.error);
    EXPECT_EQ(u.error->code(), -1);
    EXPECT_EQ(u.error->domain(), "com.kestrune.zvacc.log.net");
    // An empty sync block waits out earlier work on the queue, so a late second failure call would
    // be counted before the check.
    queue_.sync([] {});
    EXPECT_EQ(failures.load(), 1);
    // A request that was never built leaves no entry behind.
    EXPECT_EQ(manager_->taskCount(), 0u);
}

TEST_F(HttpManagerTest, WithoutACompletionQueueCompletionsRunOnTheMainQueue) {
    svc_.rule("/zv/x", kGoodReply);
    // No completion queue is given, so completions must fall back to the main queue.
    auto m = ZvHttpManager::make(ZvSessionConfiguration{svc_.ca_file()});
    auto p = std::make_shared<std::promise<bool>>();
    auto task = m->dataTask<ZvLogConfigResponse>(
        ZvMethod::post(), base_ + "/zv/x", {}, ZvParamsEncodeType::json, std::nullopt,
        [p](const ZvHTTPURLResponse &, const ZvLogConfigResponse &) {
            p->set_value(zvMainQueue().isCurrent());
        },
        [p](const ZvError &) { p->set_value(false); });
    ASSERT_TRUE(task);
    // The entry exists from dataTask on, before resume.
    EXPECT_EQ(m->taskCount(), 1u) << "an entry from the task's making";
    task->resume();
    auto f = p->get_future();
    // The wait is bounded, so a lost completion fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(m->taskCount(), 0u) << "dropped at completion";
}

TEST_F(HttpManagerTest, UploadStreamsTheFileWithOneProgressObject) {
    // 3 * 1024 * 1024 + 17 = 3145745 bytes; the last report must reach exactly this count.
    zvtest::TempFile file(3 * 1024 * 1024 + 17);
    ZvProgress fresh;
    // -1 marks a total that is not yet known.
    EXPECT_EQ(fresh.totalUnitCount(), -1) << "before the first report";
    std::vector<std::pair<int64_t, int64_t>> reports;
    ZvProgress *seen = nullptr;
    bool same = true;
    Outcome o =
        upload(*manager_, base_ + "/sink/a.zip?expires=99999999999", file.path, [&](ZvProgress &p) {
            // Each report must hand over the same ZvProgress object; one different address clears
            // same.
            if (seen && seen != &p) same = false;
            seen = &p;
            reports.emplace_back(p.totalUnitCount(), p.completedUnitCount());
        });
    ASSERT_FALSE(o.error) << o.error->description();
    EXPECT_EQ(o.response->statusCode, 200);
    EXPECT_TRUE(o.onCompletionQueue);
    EXPECT_TRUE(same);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); i++) {
        // The total is already known at every report, not only at the last one.
        EXPECT_EQ(reports[i].first, 3 * 1024 * 1024 + 17);
        if (i) {
            // Counts are read from the task when the report runs, so later
            // reports may repeat the latest count; they never go back.
            EXPECT_GE(reports[i].second, reports[i - 1].second) << "in order";
        }
    }
    EXPECT_EQ(reports.back().second, 3 * 1024 * 1024 + 17);
    auto ups = svc_.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].length, 3 * 1024 * 1024 + 17);
    // The sink records each upload's length and SHA-256, so the bytes received must equal the
    // file.
    EXPECT_EQ(ups[0].sha256, zvtest::sha256Hex(file.path));
    bool typed = false;
    for (auto &h : ups[0].headers)
        typed = typed || (h.first == "Content-Type" && h.second == "application/octet-stream");
    EXPECT_TRUE(typed);
    EXPECT_EQ(manager_->taskCount(), 0u);
}

// Upload statuses reach the completion as responses with a body, never as errors.
TEST_F(HttpManagerTest, AnUploadsStatusIsNotExamined) {
    zvtest::TempFile file(1000);
    // expires=1 lies in the past, unlike the 99999999999 above, so the sink answers 403 with a
    // body naming the expiry.
    Outcome expired = upload(*manager_, base_ + "/sink/a.zip?expires=1", file.path);
    ASSERT_FALSE(expired.error);
    EXPECT_EQ(expired.response->statusCode, 403);
    ASSERT_TRUE(expired.body);
    EXPECT_NE(expired.body->find("expired"), std::string::npos);
    // Makes the next upload answer with status 500, as the check below expects.
    svc_.sink("500", 1);
    Outcome failed = upload(*manager_, base_ + "/sink/b.zip", file.path);
    ASSERT_FALSE(failed.error);
    EXPECT_EQ(failed.response->statusCode, 500);
}

TEST_F(HttpManagerTest, TransportErrorsCarryTheirCodes) {
    // Binding to port 0 gets a free port; closing the socket before use leaves nothing listening
    // there, so the connection is refused (-2).
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    // Reads back the port the kernel assigned.
    getsockname(closed, reinterpret_cast<sockaddr *>(&sin), &len);
    std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + "/zv/x";
    close(closed);

    // With an idle limit of 300 ms and a total limit of 600 ms, a slow reply or a stalled sink
    // fails quickly with -3.
    ZvSessionConfiguration quick{};
    quick.idleTimeoutMs = 300;
    quick.dataTaskTotalTimeoutMs = 600;
    auto fast = makeManager(quick);
    svc_.rule_bytes("/zv/trickle", zvtest::base64(kGoodReply), 200, 1, 20);
    // The raw reply promises 100 bytes but sends fewer, so the body is cut short (-6).
    svc_.rule("/zv/cut", "", 200, 0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0");
    // This manager does not trust the service's CA, so a trust failure (-4) follows.
    auto untrusting = makeManager({}, false);
    svc_.rule("/zv/x", kGoodReply);

    struct Row {
        const char *name;
        ZvHttpManager &m;
        std::string url;
        int64_t code;
    } rows[] = {
        {"refused", *manager_, refused, -2},
        {"trickle past the total", *fast, base_ + "/zv/trickle", -3},
        {"cut short", *manager_, base_ + "/zv/cut", -6},
        {"other name", *manager_, other_ + "/zv/x", -4},
        {"unknown CA", *untrusting, base_ + "/zv/x", -4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome o = fetch(r.m, r.url);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->domain(), "com.kestrune.zvacc.log.net");
        EXPECT_EQ(o.error->code(), r.code);
        // A failure reason must be present on each of these net-layer errors.
        EXPECT_TRUE(o.error->localizedFailureReason()) << "the client's own code";
        EXPECT_FALSE(o.body) << "a failed task hands over no bytes";
    }

    // 8 MiB, the file used for the stalled and reset uploads below.
    zvtest::TempFile file(8 * 1024 * 1024);
    svc_.sink("stall", 1);
    Outcome stalled = upload(*fast, base_ + "/sink/s.zip", file.path);
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->code(), -3);
    // A reset upload reports -6, like the cut reply, and hands over no body.
    svc_.sink("reset", 1);
    Outcome reset = upload(*manager_, base_ + "/sink/r.zip", file.path);
    ASSERT_TRUE(reset.error);
    EXPECT_EQ(reset.error->code(), -6);
    EXPECT_FALSE(reset.body);
}

// A reply handled on a worker while the host returns from main is named by
// its status after the exit-time destructors ran: the texts must outlive
// them. The child makes the table after registering a handler that reads it,
// so the handler runs where the table's destructor would have run before it;
// the sanitizer build reports a read of freed memory.
static void statusTextAtExit() {
    // _exit runs no further handlers or destructors; the exit code is 0 only if the table still
    // gives "not found" at this point.
    _exit(ZvHttpManager::localizedStringForStatusCode(404) == "not found" ? 0 : 3);
}

TEST(HttpStatusTexts, OutliveTheExitDestructors) {
    // The threadsafe style re-runs the test binary for the child, so the fixture's worker threads
    // do not share its state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit(1) runs the handler registered first after the table's destructor; only the
    // handler's _exit(0) meets ExitedWithCode(0).
    EXPECT_EXIT(
        {
            std::atexit(statusTextAtExit);
            (void)ZvHttpManager::localizedStringForStatusCode(200);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Cancelling from the first progress report ends the upload with -4 and leaves its task completed.
TEST_F(HttpManagerTest, ProgressCancelsPausesAndResumesItsTask) {
    zvtest::TempFile file(16 * 1024 * 1024);
    std::shared_ptr<ZvSessionTask> task;
    Outcome cancelled = upload(
        *manager_, base_ + "/sink/c.zip", file.path, [](ZvProgress &p) { p.cancel(); }, &task);
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->code(), -4);
    EXPECT_EQ(task->state(), ZvSessionTask::State::completed);

    // Paused at the first report, resumed by the test once it saw the pause.
    std::promise<ZvProgress *> pausedAt;
    // exchange returns the earlier value, so only the first report pauses; later ones pass
    // through.
    std::atomic<bool> once{false};
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    auto t = manager_->uploadTask(
        base_ + "/sink/p.zip", ZvMethod::put(), {}, ZvParamsEncodeType::form, std::nullopt,
        file.path,
        [&](ZvProgress &pr) {
            if (!once.exchange(true)) {
                pr.pause();
                pausedAt.set_value(&pr);
            }
        },
        [p](const std::optional<ZvHTTPURLResponse> &r, const std::optional<std::string> &b,
            const std::optional<ZvError> &e) {
            // Only response, body and error count here; the queue flag and thread id are left
            // empty.
            p->set_value({r, b, e, false, {}});
        });
    ASSERT_TRUE(t);
    // Blocks until the first report has paused the task, so the state check below sees the pause.
    ZvProgress *pr = pausedAt.get_future().get();
    EXPECT_EQ(t->state(), ZvSessionTask::State::suspended);
    // Resumes through the progress object rather than through the task.
    pr->resume();
    Outcome done = await(f);
    ASSERT_FALSE(done.error) << done.error->description();
    auto ups = svc_.uploads();
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.back().sha256, zvtest::sha256Hex(file.path));
}

TEST_F(HttpManagerTest, OneTasksEventsKeepTheirOrderAndNeverOverlapOnAWiderQueue) {
    // With a width of 2 the delegate queue can run two blocks at once; each task's reports must
    // still come one at a time and in order.
    manager_->setDelegateQueueWidth(2);
    EXPECT_EQ(manager_->delegateQueueWidth(), 2u);
    zvtest::TempFile a(4 * 1024 * 1024), b(4 * 1024 * 1024);
    struct Watch {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false}, reordered{false};
        int64_t last = -1;
    } wa, wb;
    auto watcher = [](Watch &w) {
        return [&w](ZvProgress &p) {
            // Any second entry while a report is still running marks an overlap.
            if (w.inside.fetch_add(1) != 0) w.overlapped = true;
            if (p.completedUnitCount() < w.last) w.reordered = true;
            w.last = p.completedUnitCount();
            // Yielding widens the window in which an overlapping report would be caught.
            std::this_thread::yield();
            w.inside.fetch_sub(1);
        };
    };
    // Upload a runs on another thread while b runs here, so both share the wider queue.
    auto fa = std::async(std::launch::async,
                         [&] { return upload(*manager_, base_ + "/sink/a", a.path, watcher(wa)); });
    Outcome ob = upload(*manager_, base_ + "/sink/b", b.path, watcher(wb));
    Outcome oa = fa.get();
    EXPECT_FALSE(oa.error);
    EXPECT_FALSE(ob.error);
    for (Watch *w : {&wa, &wb}) {
        EXPECT_FALSE(w->overlapped);
        EXPECT_FALSE(w->reordered);
        // Both files are 4 * 1024 * 1024 = 4194304 bytes, the count each last report must reach.
        EXPECT_EQ(w->last, 4 * 1024 * 1024);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
// Defined only when address sanitizing is found to be off, so the peak-memory test below runs only
// then.
#define ZV_PLAIN_MEMORY 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define ZV_PLAIN_MEMORY 1
#endif
#endif

#ifdef ZV_PLAIN_MEMORY
// Peak resident memory grows far less than the file: the body is streamed.
TEST_F(HttpManagerTest, UploadMemoryDoesNotGrowWithTheFile) {
    // 96 MiB, four times the growth the check below allows.
    zvtest::TempFile file(96ull * 1024 * 1024);
    rusage before{};
    // ru_maxrss is a peak, so the difference gives how far the peak rose during the upload.
    getrusage(RUSAGE_SELF, &before);
    Outcome o = upload(*manager_, base_ + "/sink/big.zip", file.path);
    ASSERT_FALSE(o.error);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss counts KiB here, so growth must stay below 24 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 24 * 1024) << "KiB";
}
#endif

}  // namespace
