// The same work done the plain way, timed in the same run, and the counters
// that put a benchmark's figure next to it as a ratio.
//
// A baseline is timed on the clock the benchmark's own figures use (thread
// CPU time, or wall time for benchmarks run with UseRealTime), once per key:
// the library calls a benchmark function several times while it sizes the
// run, and the baseline need not be timed again each time.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <map>
#include <string>

namespace bench {

enum class Clock { kCpu, kReal };

// Time summed over the parts of a round that are the work itself, and the
// items those parts did.
class Stopwatch {
  public:
    explicit Stopwatch(Clock clock) : clock_(clock) {}
    void Start() { started_ = Now(); }
    void Stop() { seconds_ += Now() - started_; }
    void Count(double items) { items_ += items; }
    double seconds() const { return seconds_; }
    double items() const { return items_; }

  private:
    double Now() const {
        timespec ts;
        clock_gettime(clock_ == Clock::kCpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    }
    Clock clock_;
    double started_ = 0, seconds_ = 0, items_ = 0;
};

// Items per second of `round(Stopwatch&)` repeated for at least 0.1 s of
// measured time. The round starts and stops the watch around the work and
// counts its items, so setting up and tearing down stay outside.
template <class Round>
double BaselineRate(const std::string &key, Clock clock, Round &&round) {
    static std::map<std::string, double> rates;
    auto it = rates.find(key);
    if (it != rates.end()) return it->second;
    Stopwatch sw(clock);
    round(sw);  // warm up: first touches of memory, caches, lazy set-ups
    sw = Stopwatch(clock);
    while (sw.seconds() < 0.1) round(sw);
    const double rate = sw.items() > 0 ? sw.items() / sw.seconds() : 0;
    rates[key] = rate;
    return rate;
}

// The same for work with no set-up: `op()` is one item, timed in batches so
// the clock reads stay out of the figure.
template <class Op>
double BaselineOpRate(const std::string &key, Clock clock, Op &&op) {
    return BaselineRate(key, clock, [&](Stopwatch &sw) {
        constexpr int kBatch = 1000;
        sw.Start();
        for (int i = 0; i < kBatch; ++i) op();
        sw.Stop();
        sw.Count(kBatch);
    });
}

// For a figure of `items` per second of the benchmark's time: the
// baseline's rate ("baseline_<name>") and the ratio ("<name>_vs_baseline",
// >1 means faster than the plain way). The ratio is a rate counter, so it
// is taken over exactly the time the figure is.
inline void ReportRate(benchmark::State &state, const std::string &name, double items,
                       double baseline_rate) {
    state.counters["baseline_" + name] = baseline_rate;
    if (baseline_rate > 0)
        state.counters[name + "_vs_baseline"] =
            benchmark::Counter(items / baseline_rate, benchmark::Counter::kIsRate);
}

// For a figure of seconds per item: the baseline's time per item and the
// ratio of the times (>1 means slower than the plain way).
inline void ReportTimePerItem(benchmark::State &state, const std::string &name, double items,
                              double baseline_rate) {
    if (baseline_rate <= 0) return;
    state.counters["baseline_" + name] = 1.0 / baseline_rate;
    state.counters[name + "_vs_baseline"] = benchmark::Counter(
        items / baseline_rate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace bench
