#!/usr/bin/env bash
# Builds every libFuzzer target in the sanitizer build (build-asan/, shared
# with scripts/test.sh --sanitize) and runs each for SECONDS (default 20),
# from its seed corpus in fuzz/corpus/<target>/, as many at once as there are
# processors. Exits non-zero on any finding; crash inputs are left in
# build-asan/fuzz-findings/.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
source scripts/build-config.sh
seconds=${1:-20}
bash scripts/install-deps.sh
zv_configure sanitize
build=$ZV_BUILD_DIR

names=()
for src in fuzz/fuzz_*.cc; do names+=("$(basename "$src" .cc)"); done
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
targets_to_build=()
for n in "${names[@]}"; do targets_to_build+=(--target "$n"); done
cmake --build "$build" -j "$(nproc)" "${targets_to_build[@]}"

findings=$build/fuzz-findings
mkdir -p "$findings" "$build/fuzz-work"
run_one() {
  local name=$1 seconds=$2 build=$3 findings=$4
  local work=$build/fuzz-work/corpus-$name log=$build/fuzz-work/$name.log
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/$name" "$work" -max_total_time="$seconds" \
      -artifact_prefix="$findings/$name-" -print_final_stats=1 >"$log" 2>&1; then
    echo "== $name (${seconds}s) $(grep -E '^stat::number_of_executed_units' "$log" || true)"
  else
    echo "== $name: found a problem:"
    tail -40 "$log"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${names[@]}" |
  xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$findings"
