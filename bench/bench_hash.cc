// Insert and lookup cost of the two keyed containers: the intrusive mpq_hash
// (connections, streams, paths) and the value-type hashmap (pinger maps).
// Baseline, timed in the same run: std::unordered_map with the same keys,
// inserted into a new map or looked up in the same order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_baseline.h"
#include "mpq/support/mpq_hash.h"
#include "utils/hashmap.h"

namespace {

// Intrusive element: the hash links el, and the key pointer given on insert points into the same
// entry, so entries must not move while inserted; the vectors below are sized once for that
// reason.
struct entry {
    struct mpq_hash_elem el;
    uint64_t key;
};

// Only key is hashed and compared; val is carried along.
struct item {
    uint64_t key;
    uint64_t val;
};

// Hashes just the eight key bytes with the two seeds the map passes in.
uint64_t item_hash(const void *p, uint64_t s0, uint64_t s1) {
    return hashmap_sip(&((const struct item *)p)->key, sizeof(uint64_t), s0, s1);
}

int item_same(const void *a, const void *b, void *) {
    return ((const struct item *)a)->key == ((const struct item *)b)->key;
}

// Spreads consecutive indexes over 64-bit keys by multiplication modulo 2^64; the multiplier is
// odd, so distinct i give distinct keys, and key_of(0) is 0.
uint64_t key_of(int64_t i) { return (uint64_t)i * 0x9e3779b97f4a7c15ull; }

// Keys inserted per second into a new std::unordered_map of n keys.
double MapInsertRate(int64_t n) {
    // Each round times inserting n keys into a fresh map; the map is destroyed when the round
    // returns, after Stop, so teardown is not timed.
    return bench::BaselineRate("insert/" + std::to_string(n), bench::Clock::kCpu,
                               [n](bench::Stopwatch &sw) {
                                   std::unordered_map<uint64_t, uint64_t> map;
                                   sw.Start();
                                   for (int64_t i = 0; i < n; ++i) map.emplace(key_of(i), i);
                                   sw.Stop();
                                   sw.Count((double)n);
                                   benchmark::DoNotOptimize(map);
                               });
}

// Lookups per second in a std::unordered_map of n keys.
double MapFindRate(int64_t n) {
    // The map is built on every call, before BaselineOpRate looks up its cache; lookups cycle
    // through the n keys in insert order, so every one hits.
    std::unordered_map<uint64_t, uint64_t> map;
    for (int64_t i = 0; i < n; ++i) map.emplace(key_of(i), i);
    int64_t i = 0;
    return bench::BaselineOpRate("find/" + std::to_string(n), bench::Clock::kCpu, [&] {
        benchmark::DoNotOptimize(map.find(key_of(i++ % n)));
    });
}

void BM_mpq_hash_insert(benchmark::State &state) {
    int64_t n = state.range(0);
    std::vector<entry> entries(n);
    for (int64_t i = 0; i < n; ++i) entries[i].key = key_of(i);
    // Each iteration inserts all n entries into a new table; erasing and destroying are paused, so
    // only creation and insertion are timed.
    for (auto _ : state) {
        struct mpq_hash *qh = mpq_hash_create();
        for (auto &e : entries) mpq_hash_insert(qh, &e.key, sizeof(e.key), &e, &e.el);
        state.PauseTiming();
        for (auto &e : entries) mpq_hash_erase(qh, &e.el);
        mpq_hash_destroy(qh);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    bench::ReportRate(state, "items_per_s", (double)(state.iterations() * n), MapInsertRate(n));
}

void BM_mpq_hash_find(benchmark::State &state) {
    int64_t n = state.range(0);
    std::vector<entry> entries(n);
    struct mpq_hash *qh = mpq_hash_create();
    for (int64_t i = 0; i < n; ++i) {
        entries[i].key = key_of(i);
        mpq_hash_insert(qh, &entries[i].key, sizeof(uint64_t), &entries[i], &entries[i].el);
    }
    int64_t i = 0;
    for (auto _ : state) {
        // i % n cycles through the inserted keys in order, so every lookup hits.
        uint64_t key = key_of(i++ % n);
        benchmark::DoNotOptimize(mpq_hash_find(qh, &key, sizeof(key)));
    }
    for (auto &e : entries) mpq_hash_erase(qh, &e.el);
    mpq_hash_destroy(qh);
    state.SetItemsProcessed(state.iterations());
    bench::ReportRate(state, "items_per_s", (double)state.iterations(), MapFindRate(n));
}

void BM_hashmap_set(benchmark::State &state) {
    int64_t n = state.range(0);
    for (auto _ : state) {
        struct hashmap *map =
            hashmap_new(sizeof(struct item), 0, 0, 0, item_hash, item_same, NULL, NULL);
        for (int64_t i = 0; i < n; ++i) {
            struct item it = {key_of(i), (uint64_t)i};
            hashmap_set(map, &it);
        }
        state.PauseTiming();
        hashmap_free(map);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    bench::ReportRate(state, "items_per_s", (double)(state.iterations() * n), MapInsertRate(n));
}

void BM_hashmap_get(benchmark::State &state) {
    int64_t n = state.range(0);
    struct hashmap *map =
        hashmap_new(sizeof(struct item), 0, 0, 0, item_hash, item_same, NULL, NULL);
    for (int64_t i = 0; i < n; ++i) {
        struct item it = {key_of(i), (uint64_t)i};
        hashmap_set(map, &it);
    }
    int64_t i = 0;
    for (auto _ : state) {
        // Only key matters for lookup, so val is left 0.
        struct item key = {key_of(i++ % n), 0};
        benchmark::DoNotOptimize(hashmap_get(map, &key));
    }
    hashmap_free(map);
    state.SetItemsProcessed(state.iterations());
    bench::ReportRate(state, "items_per_s", (double)state.iterations(), MapFindRate(n));
}

}  // namespace

// Sizes 32, 1024 and 65536 run against baselines of the same n, each cached under its own key.
BENCHMARK(BM_mpq_hash_insert)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_mpq_hash_find)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_hashmap_set)->Arg(32)->Arg(1024)->Arg(65536);
BENCHMARK(BM_hashmap_get)->Arg(32)->Arg(1024)->Arg(65536);
