#!/usr/bin/env bash
# Builds and runs every benchmark and prints its figures. Not part of the tests.
# Every figure comes with a baseline timed in the same run (memcpy, std::map,
# std::unordered_map, BoringSSL's AEAD, plain UDP recvfrom, recvmmsg, sendto
# and sendmmsg loops, spdlog, a bare send controller): the counters
# baseline_<name> and <name>_vs_baseline (a ratio; the library prints its "/s"
# because it is kept as a rate over the benchmark's own time). bench_streams
# ends with its rates as ratios to memcpy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)"
status=0
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || status=1
done
exit $status
