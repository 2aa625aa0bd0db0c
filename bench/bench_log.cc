// The log writer against Debian's spdlog (asynchronous logger, basic file
// sink) writing the same lines in the same run. Figures: lines per second
// from the first write until everything is on disk, the 99th-percentile
// time of one write call on the application thread, and bytes on disk per
// line. The writer's runs add their ratio to the spdlog run measured just
// before them (vs_spdlog: >1 means more lines per second, a longer p99,
// more bytes).
//
// The lost-lines runs write a million lines at a fixed rate while busy
// threads (one per CPU) load the machine, and count the lines missing when
// the files are read back: lost_per_million, next to spdlog's asynchronous
// logger with its dropping overflow policy (overrun_oldest, queue of 8192)
// in the same run; loadavg_1m is the system's one-minute load average at the
// end of the run.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logreader/log_reader.h"
#include "tamsel/comm/quiller/quiller.h"
#include "tamsel/quill/src/appender.h"

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const int kLines = 200000;

struct Figures {
    double lines_per_s = 0;
    double p99_ns = 0;
    double bytes_per_line = 0;
};
Figures g_spdlog;

std::string PublicKey() {
    std::ifstream f(std::string(ZV_LW_KEY_DIR) + "/default_public_key.hex");
    std::string s;
    std::getline(f, s);
    return s;
}

std::string TempDir() {
    char tmpl[] = "/tmp/zv_bench_log_XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

uintmax_t FolderBytes(const std::string& dir, const std::string& ext) {
    uintmax_t total = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (it->path().extension() == ext) total += fs::file_size(it->path());
    return total;
}

double P99(std::vector<int64_t>& ns) {
    std::sort(ns.begin(), ns.end());
    return ns.empty() ? 0 : static_cast<double>(ns[ns.size() * 99 / 100]);
}

// One line like the SDK's: a tag, a function place and some varying text.
void MakeLine(int i, char* out, size_t size) {
    snprintf(out, size,
             "[Info][214][startAcc] path %d rtt=%d ms loss=%d.%02d%% bytes=%d state=connected",
             i % 4, 20 + i % 97, i % 3, i % 100, 1000 + i * 7);
}

void Report(benchmark::State& state, const Figures& f, bool baseline) {
    state.counters["lines_per_s"] = f.lines_per_s;
    state.counters["p99_ns"] = f.p99_ns;
    state.counters["bytes_per_line"] = f.bytes_per_line;
    if (baseline || g_spdlog.lines_per_s == 0) return;
    state.counters["lines_per_s_vs_spdlog"] = f.lines_per_s / g_spdlog.lines_per_s;
    state.counters["p99_vs_spdlog"] = f.p99_ns / g_spdlog.p99_ns;
    state.counters["bytes_vs_spdlog"] = f.bytes_per_line / g_spdlog.bytes_per_line;
}

void BM_spdlog_async_file(benchmark::State& state) {
    Figures f;
    for (auto _ : state) {
        std::string dir = TempDir();
        spdlog::init_thread_pool(8192, 1);
        auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
            "bench", dir + "/spdlog.log", true);
        std::vector<int64_t> ns(kLines);
        char line[256];
        auto start = Clock::now();
        for (int i = 0; i < kLines; ++i) {
            MakeLine(i, line, sizeof(line));
            auto t0 = Clock::now();
            logger->info("[AccLog] {}", line);
            ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        }
        logger->flush();
        spdlog::drop("bench");
        logger.reset();
        spdlog::shutdown();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        f.lines_per_s = kLines / secs;
        f.p99_ns = P99(ns);
        f.bytes_per_line = static_cast<double>(FolderBytes(dir, ".log")) / kLines;
        fs::remove_all(dir);
    }
    g_spdlog = f;
    Report(state, f, true);
}

void RunLogwriter(benchmark::State& state, int compress_mode) {
    Figures f;
    for (auto _ : state) {
        std::string dir = TempDir();
        quiller_SetLevel(kLevelVerbose);
        appender_set_console_log(false);
        QuillConfig config;
        config.logdir = dir;
        config.nameprefix = "AccLog_bench";
        config.pub_key = PublicKey();
        config.compress_mode = compress_mode;
        config.compress_level = 6;
        appender_open(config);
        std::vector<int64_t> ns(kLines);
        char line[256];
        auto start = Clock::now();
        for (int i = 0; i < kLines; ++i) {
            MakeLine(i, line, sizeof(line));
            auto t0 = Clock::now();
            Quiller(kLevelVerbose, "AccLog") << line;
            ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        }
        appender_close();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        f.lines_per_s = kLines / secs;
        f.p99_ns = P99(ns);
        f.bytes_per_line = static_cast<double>(FolderBytes(dir, ".quill")) / kLines;
        fs::remove_all(dir);
    }
    Report(state, f, false);
}

// Lost lines at a fixed rate on a loaded machine.
const int kLossLines = 1000000;
const double kLossRate = 100000;  // lines per second

class BusyMachine {
  public:
    BusyMachine() {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            spinners_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyMachine() {
        stop_ = true;
        for (auto& t : spinners_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

double LoadAverage() {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    f >> one;
    return one;
}

// Calls write(i) for every line, kLossRate lines per second; the seconds
// it took.
template <typename Write>
double Paced(Write write) {
    auto start = Clock::now();
    for (int i = 0; i < kLossLines; ++i) {
        if (i % 64 == 0) {
            auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(i / kLossRate));
            while (Clock::now() < due) {
            }
        }
        write(i);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines of text holding "#<i>;" for each i, counted once each.
size_t CountNumbered(const std::string& text) {
    std::vector<bool> seen(kLossLines, false);
    size_t found = 0;
    for (size_t p = 0; (p = text.find('#', p)) != std::string::npos; ++p) {
        char* end = nullptr;
        long i = strtol(text.c_str() + p + 1, &end, 10);
        if (end == text.c_str() + p + 1 || *end != ';') continue;
        if (i >= 0 && i < kLossLines && !seen[i]) {
            seen[i] = true;
            ++found;
        }
    }
    return found;
}

void ReportLoss(benchmark::State& state, size_t found, double load, double secs) {
    state.counters["lost_per_million"] =
        1e6 * static_cast<double>(kLossLines - static_cast<long>(found)) / kLossLines;
    state.counters["loadavg_1m"] = load;
    state.counters["lines_per_s_asked"] = kLossRate;
    // Below the asked rate when the writer held the application back.
    state.counters["lines_per_s_done"] = kLossLines / secs;
}

void BM_lost_lines_spdlog_overrun_oldest(benchmark::State& state) {
    for (auto _ : state) {
        std::string dir = TempDir();
        double load, secs;
        {
            BusyMachine busy;
            spdlog::init_thread_pool(8192, 1);
            auto logger = spdlog::create_async_nb<spdlog::sinks::basic_file_sink_mt>(
                "loss", dir + "/spdlog.log", true);
            char line[256];
            secs = Paced([&](int i) {
                MakeLine(i, line, sizeof(line));
                logger->info("[AccLog] #{}; {}", i, line);
            });
            logger->flush();
            spdlog::drop("loss");
            logger.reset();
            spdlog::shutdown();
            load = LoadAverage();
        }
        std::ifstream in(dir + "/spdlog.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ReportLoss(state, CountNumbered(text), load, secs);
        fs::remove_all(dir);
    }
}

void BM_lost_lines_logwriter_zstd_enciphered(benchmark::State& state) {
    std::ifstream kf(std::string(ZV_LW_KEY_DIR) + "/default_private_key.hex");
    std::string key_hex;
    std::getline(kf, key_hex);
    uint8_t key[32];
    logreader::ParsePrivateKey(key_hex, key);
    for (auto _ : state) {
        std::string dir = TempDir();
        double load, secs;
        {
            BusyMachine busy;
            quiller_SetLevel(kLevelVerbose);
            appender_set_console_log(false);
            QuillConfig config;
            config.logdir = dir;
            config.nameprefix = "AccLog_loss";
            config.pub_key = PublicKey();
            config.compress_mode = 1;
            config.compress_level = 6;
            appender_open(config);
            char line[256];
            secs = Paced([&](int i) {
                MakeLine(i, line, sizeof(line));
                Quiller(kLevelVerbose, "AccLog")("#%d; %s", i, line);
            });
            appender_close();
            load = LoadAverage();
        }
        std::string text;
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            if (it->path().extension() != ".quill") continue;
            logreader::ReadResult r;
            logreader::ReadLogFile(it->path().string(), key, &r);
            text += r.text;
        }
        ReportLoss(state, CountNumbered(text), load, secs);
        fs::remove_all(dir);
    }
}

void BM_logwriter_zstd_enciphered(benchmark::State& state) { RunLogwriter(state, 1); }
void BM_logwriter_deflate_enciphered(benchmark::State& state) { RunLogwriter(state, 0); }

}  // namespace

BENCHMARK(BM_spdlog_async_file)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_logwriter_zstd_enciphered)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_spdlog_async_file)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_logwriter_deflate_enciphered)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_lost_lines_spdlog_overrun_oldest)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_lost_lines_logwriter_zstd_enciphered)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
