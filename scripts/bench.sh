#!/usr/bin/env bash
# Builds and runs every benchmark and prints its figures. Not part of the tests.
# Every figure comes with a baseline timed in the same run (memcpy, std::map,
# std::unordered_map, BoringSSL's AEAD, plain UDP recvfrom, recvmmsg, sendto
# and sendmmsg loops, spdlog, a bare send controller): the counters
# baseline_<name> and <name>_vs_baseline (a ratio; the library prints its "/s"
# because it is kept as a rate over the benchmark's own time). bench_streams
# ends with its rates as ratios to memcpy. log_upload_bench puts the log
# plug-in's HTTPS upload next to curl -T of the same file into the same sink
# (throughput, and peak RSS growth next to curl's peak RSS and the file size).
# log_archive_bench times how long the plug-in's writer stays closed per
# upload next to a bare KRLogger close and open, and its archive (time, zip
# bytes over day-file bytes) next to python3's zipfile at level 6.
#
# scripts/bench.sh --e2e [options of bench/e2e/e2e.py] runs the end-to-end
# benchmarks instead: the proxy, the engine and the test access node in
# network namespaces of their own, next to socat and microsocks on the same
# link. They need root; without it they say so and are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
e2e=0
if [ "${1:-}" = "--e2e" ]; then
  e2e=1
  shift
fi
if [ $e2e = 1 ] && [ "$(id -u)" != 0 ]; then
  echo "end-to-end benchmarks skipped: they need root to create network namespaces"
  exit 0
fi
bash scripts/install-deps.sh
cmake -S . -B build-bench -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)"
if [ $e2e = 1 ]; then
  exec /usr/bin/python3 bench/e2e/e2e.py --build build-bench "$@"
fi
status=0
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || status=1
done
# The log plug-in's HTTPS upload next to curl -T into the same sink.
echo "== log_upload_bench"
build-bench/bench/log_upload_bench "${ZV_UPLOAD_MIB:-256}" 3 || status=1
# The writer's closed time and the archive on a synthetic day of SDK lines.
echo "== log_archive_bench"
build-bench/bench/log_archive_bench "${ZV_LOG_DAY_MIB:-16}" 5 || status=1
exit $status
