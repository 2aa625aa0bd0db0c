// The app-group channel across two processes against a bare inotify spool
// (write, rename, read, unlink) of the same message sizes in the same run.
// Figures: messages per second from the first pass to the last delivery, the
// 99th-percentile time from pass to callback, and messages lost (must be 0).
// No root needed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zv_app_group_channel.h"

namespace {

// Messages the child passes per run; report() counts any shortfall from this as lost, and
// BM_Channel stops waiting once this many have arrived.
const int kMessages = 5000;

// CLOCK_MONOTONIC is system-wide, so a stamp taken in the forked child can be subtracted from one
// taken in the parent.
int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The payload starts with the pass time.
std::string payload(size_t size) {
    // At least eight bytes even for smaller sizes, so the stamp always fits.
    std::string s(std::max(size, sizeof(int64_t)), 'x');
    int64_t t = nowNs();
    memcpy(s.data(), &t, sizeof t);
    return s;
}

// One latency per delivery; the mutex serialises take() with the polling loop in BM_Channel. last
// holds the latest arrival time, the end of the throughput window.
struct Sink {
    std::mutex mu;
    std::vector<int64_t> lat;
    int64_t last = 0;
    void take(const std::string &b) {
        int64_t sent;
        memcpy(&sent, b.data(), sizeof sent);
        int64_t now = nowNs();
        std::lock_guard<std::mutex> l(mu);
        lat.push_back(now - sent);
        last = now;
    }
};

// The 99th percentile is read by index after sorting: with 5000 samples that is lat[4950]. If
// nothing arrived, last stays 0, secs is negative and the rate is reported as 0.
void report(benchmark::State &state, Sink &sink, int64_t first) {
    std::sort(sink.lat.begin(), sink.lat.end());
    double secs = (double)(sink.last - first) / 1e9;
    state.counters["msgs_per_s"] = secs > 0 ? sink.lat.size() / secs : 0;
    state.counters["p99_us"] = sink.lat.empty() ? 0 : sink.lat[sink.lat.size() * 99 / 100] / 1e3;
    state.counters["lost"] = kMessages - (double)sink.lat.size();
}

std::string tempRoot() {
    char tmpl[] = "/tmp/zv_bench_channel_XXXXXX";
    return mkdtemp(tmpl);
}

void BM_Channel(benchmark::State &state) {
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        std::string root = tempRoot();
        // A fresh directory per run, set before either channel is built and inherited by the
        // forked child.
        setenv("ZV_DATA_DIR", root.c_str(), 1);
        Sink sink;
        {
            zvacc::ZvAppGroupChannel ch("group.bench", "acc_wormhole");
            ch.listen("id", [&](const std::string &b) { sink.take(b); });
            int64_t first = nowNs();
            // The child leaves with _exit, so it skips the atexit handlers and static destructors
            // it inherited from the parent.
            pid_t pid = fork();
            if (pid == 0) {
                zvacc::ZvAppGroupChannel out("group.bench", "acc_wormhole");
                for (int i = 0; i < kMessages; i++) out.passMessage("id", payload(size));
                _exit(0);
            }
            waitpid(pid, nullptr, 0);
            // After the child has exited, waits up to about 2 s (2000 polls of 1 ms) for all
            // deliveries; whatever is still missing is reported as lost.
            for (int i = 0; i < 2000; i++) {
                {
                    std::lock_guard<std::mutex> l(sink.mu);
                    if ((int)sink.lat.size() == kMessages) break;
                }
                usleep(1000);
            }
            ch.drain();
            report(state, sink, first);
        }
        std::filesystem::remove_all(root);
    }
}

// The floor: one folder, one inotify watch, no checks, no ordering.
void BM_BareSpool(benchmark::State &state) {
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        std::string dir = tempRoot();
        Sink sink;
        int in = inotify_init1(IN_CLOEXEC);
        // Only IN_MOVED_TO is watched, so writing the .t temp file raises no event and each rename
        // to m<i> raises exactly one.
        inotify_add_watch(in, dir.c_str(), IN_MOVED_TO);
        int64_t first = nowNs();
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kMessages; i++) {
                std::string tmp = dir + "/.t" + std::to_string(i), dst = dir + "/m" + std::to_string(i);
                std::string p = payload(size);
                int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                (void)!write(fd, p.data(), p.size());
                close(fd);
                rename(tmp.c_str(), dst.c_str());
            }
            _exit(0);
        }
        char buf[65536];
        int got = 0;
        // A failed or empty read ends the loop early; the messages not yet read then show up as
        // lost.
        while (got < kMessages) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n <= 0) break;
            for (char *p = buf; p < buf + n;) {
                auto *ev = (struct inotify_event *)p;
                std::string path = dir + "/" + ev->name;
                int fd = open(path.c_str(), O_RDONLY);
                if (fd >= 0) {
                    std::string b(std::max(size, sizeof(int64_t)), '\0');
                    (void)!read(fd, b.data(), b.size());
                    close(fd);
                    unlink(path.c_str());
                    sink.take(b);
                    got++;
                }
                // Events vary in length: the fixed header plus ev->len name bytes.
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        waitpid(pid, nullptr, 0);
        close(in);
        report(state, sink, first);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace

BENCHMARK(BM_BareSpool)->Arg(64)->Arg(1024)->Arg(16384)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Channel)->Arg(64)->Arg(1024)->Arg(16384)->Iterations(1)->UseRealTime();
