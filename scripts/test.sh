#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through ctest.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build, assertions on,
#                                in build-asan/ (shared with scripts/fuzz.sh)
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/ of the
#                                SDK's and platform layers' tests and the
#                                engine's end-to-end tests; not part of CI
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
  tsan_tests=(sdk_tests platform_tests sdk_Core_tests sdk_PublicCloud_tests engine_src_tests
              engine_src_socks_tests engine_src_session_tests tools_node_tests tools_demo_tests)
  targets=()
  for t in "${tsan_tests[@]}"; do targets+=(--target "$t"); done
  cmake --build "$build" -j "$jobs" "${targets[@]}"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  labels=$(IFS='|'; echo "${tsan_tests[*]}")
  exec ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300 -L "^($labels)\$"
fi
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300
