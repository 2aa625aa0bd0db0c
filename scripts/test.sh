#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through ctest.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/ of the
#                                SDK's and platform layers' tests (queues,
#                                callbacks, monitor threads); not part of CI
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
tsan=OFF
build=build
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON; build=build-asan ;;
    --tsan) tsan=ON; build=build-tsan ;;
    *) echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

jobs=$(nproc)
# Sanitizer builds compile at -O1 with line tables only: enough for their
# reports, and much quicker to build than full debug information.
flags=()
if [ "$build" != build ]; then flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"); fi
cmake -S . -B "$build" -DZV_SANITIZE="$sanitize" -DZV_TSAN="$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
if [ "$tsan" = ON ]; then
  cmake --build "$build" -j "$jobs" --target sdk_tests platform_tests sdk_Core_tests \
    sdk_PublicCloud_tests engine_src_tests engine_src_socks_tests engine_src_session_tests \
    tools_node_tests tools_demo_tests
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  exec ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 \
    -L '^(sdk_tests|platform_tests|sdk_Core_tests|sdk_PublicCloud_tests|engine_src_tests|engine_src_socks_tests|engine_src_session_tests|tools_node_tests|tools_demo_tests)$'
fi
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
