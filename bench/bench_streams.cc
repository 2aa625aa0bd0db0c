// Stream throughput for 1 MiB, against memcpy of the same bytes measured in
// the same run: reads of 1300-byte STREAM frames taken in order or shuffled
// (out of order they go through the block store), and writes in 512-byte
// and 16 KiB calls packed into packets. The stream runs on the connection
// stand-in the stream tests use; packets written are freed as they fill.
// Ends with one line per benchmark: its rate and the ratio to memcpy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/src/mpq/stream/fake_stream_conn.h"

namespace {

constexpr size_t kTotal = 1 << 20;
constexpr size_t kFrame = 1300;
constexpr size_t kReadChunk = 16384;
constexpr uint32_t kWindow = 4 << 20;

const std::string &Payload() {
    static const std::string data = [] {
        std::string d(kTotal, '\0');
        for (size_t i = 0; i < kTotal; ++i) d[i] = (char)(i * 131 + 7);
        return d;
    }();
    return data;
}

mpq_stream_ctx_t *OnNew(void *, mpq_stream *) { return nullptr; }

const mpq_stream_if kIf = [] {
    mpq_stream_if sif{};
    sif.on_new_stream = OnNew;
    return sif;
}();

mpq_stream *NewStream(fake::Conn &conn, uint64_t id) {
    return mpq_stream_new(id, &conn.pub, &kIf, nullptr, kWindow, 1ull << 40,
                          SCF_CALL_ON_NEW | SMBF_DATA_IN_SWITCHABLE);
}

// Packets still held by the stand-in are acknowledged and freed, so the
// stream can go.
void DropSent(fake::Conn &conn) {
    for (auto &ctl : conn.ctls) {
        for (mpq_packet_out *po : ctl.packets) {
            mpq_packet_out_ack_streams(po);
            mpq_packet_out_destroy(po, &conn.mm, nullptr, nullptr, nullptr);
        }
        ctl.packets.clear();
        ctl.open = nullptr;
    }
}

void BM_Memcpy(benchmark::State &state) {
    const std::string &src = Payload();
    std::vector<char> dst(kTotal);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kTotal);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

void BM_StreamRead(benchmark::State &state) {
    const bool shuffled = state.range(0) != 0;
    fake::Conn conn(kWindow);
    std::vector<uint64_t> offsets;
    for (uint64_t off = 0; off < kTotal; off += kFrame) offsets.push_back(off);
    std::mt19937 rng(7);
    std::vector<char> out(kReadChunk);
    const std::string &data = Payload();
    uint64_t id = 1;
    for (auto _ : state) {
        state.PauseTiming();
        if (shuffled) std::shuffle(offsets.begin(), offsets.end(), rng);
        mpq_stream *s = NewStream(conn, id += 2);
        std::vector<stream_frame *> frames;
        for (uint64_t off : offsets) {
            const size_t n = std::min(kFrame, kTotal - (size_t)off);
            frames.push_back(conn.frame(s->id, off, data.substr(off, n), off + n == kTotal));
        }
        state.ResumeTiming();

        for (stream_frame *f : frames) mpq_stream_frame_in(s, f);
        size_t got = 0;
        ssize_t n;
        while ((n = mpq_stream_read(s, out.data(), out.size())) > 0) got += (size_t)n;

        state.PauseTiming();
        if (got != kTotal) state.SkipWithError("short read");
        mpq_stream_destroy(s);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

void BM_StreamWrite(benchmark::State &state) {
    const size_t call = (size_t)state.range(0);
    fake::Conn conn(kWindow);
    for (auto &ctl : conn.ctls) ctl.recycle = true;
    const std::string &data = Payload();
    uint64_t id = 1;
    for (auto _ : state) {
        state.PauseTiming();
        mpq_stream *s = NewStream(conn, id += 2);
        state.ResumeTiming();

        size_t taken = 0;
        while (taken < kTotal) {
            const ssize_t n =
                mpq_stream_write(s, data.data() + taken, std::min(call, kTotal - taken));
            if (n <= 0) break;
            taken += (size_t)n;
        }
        mpq_stream_flush(s);

        state.PauseTiming();
        if (taken != kTotal) state.SkipWithError("short write");
        DropSent(conn);
        mpq_stream_destroy(s);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_StreamRead)->ArgName("shuffled")->Arg(0)->Arg(1);
BENCHMARK(BM_StreamWrite)->ArgName("call")->Arg(512)->Arg(16384);

// The console output, plus each benchmark's rate kept for the ratio lines.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal (the library decides that only for its own
    // reporter).
    RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        auto base = rates_.find("BM_Memcpy");
        if (base == rates_.end() || base->second <= 0) return;
        printf("\nmemcpy of 1 MiB: %.2f GiB/s\n", base->second / kGiB);
        for (const auto &[name, rate] : rates_) {
            if (name == "BM_Memcpy") continue;
            printf("%-28s %7.2f GiB/s  %.3f x memcpy\n", name.c_str(), rate / kGiB,
                   rate / base->second);
        }
    }

  private:
    static constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
