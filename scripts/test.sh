#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through ctest.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build, assertions on,
#                                in build-asan/ (shared with scripts/fuzz.sh)
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/ of every
#                                test target that starts threads (all but the
#                                single-threaded QUIC unit tests); CI's last
#                                stage runs a part of them (ZV_TSAN_TESTS)
# Every test runs side by side with the others, at least four at once since
# most of them wait on sockets and child processes rather than compute; those
# that make network namespaces name them after their own process id and make
# their links inside them, so parallel runs never meet.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-config.sh

kind=normal
for arg in "$@"; do
  case "$arg" in
    --sanitize) kind=sanitize ;;
    --tsan) kind=tsan ;;
    *) echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

jobs=$(nproc)
test_jobs=$(( jobs < 4 ? 4 : jobs ))
zv_configure "$kind"
build=$ZV_BUILD_DIR
if [ "$kind" = tsan ]; then
  # Every test target that starts a thread, a queue, a message loop or a
  # server; the QUIC unit tests (engine/src/mpq/ except support/) run on the
  # test's thread alone.
  tsan_tests=(common_http_tests engine_src_tests engine_src_conn_tests engine_src_mpq_support_tests
              engine_src_register_tests engine_src_session_tests engine_src_socks_tests
              engine_src_speedtest_tests engine_src_utils_tests logplugin_tests logwriter_tests
              platform_tests sdk_tests sdk_Core_tests sdk_Core_VPN_tests
              sdk_Core_VPN_MessageDelivery_tests sdk_Measure_tests sdk_PublicCloud_tests
              sdk_Summary_tests sdk_ZvNative_Register_tests tools_demo_tests tools_node_tests
              tools_peer_tests tools_vpn-ext_tests)
  # ZV_TSAN_TESTS (names from the list, space-separated) narrows the stage.
  if [ -n "${ZV_TSAN_TESTS:-}" ]; then read -ra tsan_tests <<<"$ZV_TSAN_TESTS"; fi
  targets=()
  for t in "${tsan_tests[@]}"; do targets+=(--target "$t"); done
  cmake --build "$build" -j "$jobs" "${targets[@]}"
  # Some tests fork a child of a process that has threads, and the child
  # starts threads of its own (a tunnel-host client as another uid): the
  # sanitizer would end such a child at once.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0}
  labels=$(IFS='|'; echo "${tsan_tests[*]}")
  exec ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300 -L "^($labels)\$"
fi
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300
