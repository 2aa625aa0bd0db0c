// ACK and STREAM frames parsed and generated per second (items/s).
// Baseline, timed in the same run: memcpy of the bytes the frame occupies,
// the least any writer or reader of those bytes has to do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/sendctl/mpq_rechist.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

// All frames are written and read in the gQUIC Q039 format.
const parse_funcs *const pf = &mpq_parse_funcs_gquic_Q039;

// A history of `n_ranges` ranges of 10 packets with gaps of 3.
struct History {
    // Ranges start at packet 1000 and are 13 apart: 10 received, then 3 missing. With n_ranges = 2
    // the history holds 1000..1009 and 1013..1022.
    explicit History(int n_ranges) {
        mpq_rechist_init(&rh, 0, 0);
        uint64_t n = 1000;
        for (int r = 0; r < n_ranges; ++r, n += 13)
            for (uint64_t i = 0; i < 10; ++i) mpq_rechist_received(&rh, n + i, 0);
    }
    ~History() { mpq_rechist_cleanup(&rh); }
    mpq_rechist rh;
};

// memcpy calls per second of `len` bytes.
double MemcpyRate(size_t len) {
    // Keyed by length so each frame size gets its own cached rate; src and dst are 1400 bytes, the
    // size of the frame buffers below, so len must not exceed that.
    return bench::BaselineRate("memcpy/" + std::to_string(len), bench::Clock::kCpu,
                               [len](bench::Stopwatch &sw) {
                                   static unsigned char src[1400], dst[1400];
                                   constexpr int kBatch = 1000;
                                   benchmark::DoNotOptimize(src);
                                   sw.Start();
                                   for (int i = 0; i < kBatch; ++i) {
                                       memcpy(dst, src, len);
                                       benchmark::DoNotOptimize(dst);
                                       benchmark::ClobberMemory();
                                   }
                                   sw.Stop();
                                   sw.Count(kBatch);
                               });
}

// Frames per second and the same count of memcpy calls of the frame's bytes.
void Report(benchmark::State &state, int frame_len) {
    // The baseline is memcpy of frame_len bytes, the length of the last generated frame or of the
    // parsed one; items_per_s_vs_baseline above 1 means the frame work runs faster than copying
    // its bytes.
    bench::ReportRate(state, "items_per_s", (double)state.iterations(),
                      MemcpyRate((size_t)frame_len));
}

// Adapters that let the ACK generator walk the history through a void pointer.
const mpq_packno_range *first(void *rh) { return mpq_rechist_first((mpq_rechist *)rh); }
const mpq_packno_range *next(void *rh) { return mpq_rechist_next((mpq_rechist *)rh); }

void BM_AckGenerate(benchmark::State &state) {
    History h((int)state.range(0));
    unsigned char buf[1400];
    int has_missing;
    uint64_t largest;
    int n = 0;
    for (auto _ : state) {
        // The same history is written every iteration; only n from the last one reaches Report.
        n = pf->pf_gen_ack_frame(buf, sizeof(buf), first, next, &h.rh, 5000, 1000, 3,
                                 &has_missing, &largest);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    Report(state, n);
}
BENCHMARK(BM_AckGenerate)->Arg(1)->Arg(16)->Arg(100);

void BM_AckParse(benchmark::State &state) {
    History h((int)state.range(0));
    unsigned char buf[1400];
    int has_missing;
    uint64_t largest;
    // The frame is generated once outside the loop; n is its byte length and bounds each parse.
    int n = pf->pf_gen_ack_frame(buf, sizeof(buf), first, next, &h.rh, 5000, 1000, 3, &has_missing,
                                 &largest);
    static ack_info acki;
    for (auto _ : state) benchmark::DoNotOptimize(pf->pf_parse_ack_frame(buf, n, &acki));
    state.SetItemsProcessed(state.iterations());
    Report(state, n);
}
BENCHMARK(BM_AckParse)->Arg(1)->Arg(16)->Arg(100);

struct Source {
    const unsigned char *data;
};

// Stream-data reader given to the frame generator: copies len bytes from the start of the source
// on every call and never sets fin.
size_t read_data(void *ctx, void *buf, size_t len, int *fin) {
    memcpy(buf, ((Source *)ctx)->data, len);
    *fin = 0;
    return len;
}

void BM_StreamGenerate(benchmark::State &state) {
    const size_t size = (size_t)state.range(0);
    std::vector<unsigned char> data(size, 0x42);
    Source src{data.data()};
    unsigned char buf[1400];
    uint64_t off = 0;
    int n = 0;
    for (auto _ : state) {
        // The offset grows by size per frame, so the offsets written into successive frames keep
        // increasing as in a stream.
        n = pf->pf_gen_stream_frame(buf, sizeof(buf), 5, off, 0, size, read_data, &src);
        off += size;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)size);
    Report(state, n);
    // Payload bytes: the same ratio, against memcpy moving the whole frame.
    bench::ReportRate(state, "bytes_per_s", (double)state.iterations() * (double)size,
                      MemcpyRate((size_t)n) * (double)size);
}
BENCHMARK(BM_StreamGenerate)->Arg(100)->Arg(1300);

void BM_StreamParse(benchmark::State &state) {
    const size_t size = (size_t)state.range(0);
    std::vector<unsigned char> data(size, 0x42);
    Source src{data.data()};
    unsigned char buf[1400];
    // A single frame at offset 123456, built once; each iteration parses the same n bytes.
    int n = pf->pf_gen_stream_frame(buf, sizeof(buf), 5, 123456, 0, size, read_data, &src);
    stream_frame sf;
    for (auto _ : state) benchmark::DoNotOptimize(pf->pf_parse_stream_frame(buf, n, &sf));
    state.SetItemsProcessed(state.iterations());
    Report(state, n);
}
BENCHMARK(BM_StreamParse)->Arg(100)->Arg(1300);

}  // namespace
