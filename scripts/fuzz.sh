#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for SECONDS
# (default 20), starting from its seed corpus in fuzz/corpus/<target>/.
# Exits non-zero on any finding; crash inputs are left in build-fuzz/findings/.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
seconds=${1:-20}
bash scripts/install-deps.sh
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZV_BUILD_FUZZ=ON -DZV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
# Only the fuzz targets (and what they link): the shared library and test
# peers are not needed here.
targets_to_build=()
for src in fuzz/fuzz_*.cc; do targets_to_build+=(--target "$(basename "$src" .cc)"); done
if [ ${#targets_to_build[@]} -gt 0 ]; then
  cmake --build build-fuzz -j "$(nproc)" "${targets_to_build[@]}"
fi
mkdir -p build-fuzz/findings
status=0

targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "== $name (${seconds}s)"
  if ! ASAN_OPTIONS=detect_leaks=1 "$t" "$work" -max_total_time="$seconds" \
      -artifact_prefix=build-fuzz/findings/"$name"- -print_final_stats=1 >build-fuzz/"$name".log 2>&1; then
    echo "fuzz: $name found a problem:"
    tail -40 build-fuzz/"$name".log
    status=1
  else
    grep -E '^stat::number_of_executed_units' build-fuzz/"$name".log || true
  fi
done
exit $status
