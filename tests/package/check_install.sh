#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the project's hosts
# against it, as a developer who has only the package would: the README's
# example hosts (with find_package(ZvAcc) and with pkg-config), the demo host
# tools/demo and the demo tunnel extension tools/vpn-ext. No compile or link
# line may name the source or build tree beyond the host's own source file.
# The SDK host and the demo host run briefly; the log host registers the
# plug-in, writes and flushes: its line must be in today's day file, and its
# upload, which meets the placeholder policy hosts, must fail at once saying
# so, without a name lookup.
set -euo pipefail
build=$1 src=$2 sanitize=${3:-OFF} cxx=${4:-c++} logreader=${5:-}
build=$(cd "$build" && pwd) src=$(cd "$src" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
flags=""
if [ "$sanitize" = "ON" ]; then flags="-fsanitize=address,undefined"; fi

# Every installed public header compiles on its own.
for h in zv_engine.h $(cd "$prefix/include" && find zvacc zvlog -name '*.h' | sort); do
  echo "#include <$h>" >"$work/one.cc"
  "$cxx" -std=c++20 -fsyntax-only -I"$prefix/include" "$work/one.cc" || { echo "$h does not compile alone"; exit 1; }
done

# A host generated from the installed headers (read by clang) refers to every
# function and variable they declare for a host; built with pkg-config and
# run, it links and loads only when the libraries export each of them.
pkgpath=$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig
pending=$src/tests/package/link_test_pending.txt
mapfile -t all_headers < <(find "$prefix/include" -name '*.h' | sort)
python3 "$src/tests/package/header_symbols.py" link-test --clang "${CLANGXX:-clang++}" \
  -I "$prefix/include" --pending "$pending" "${all_headers[@]}" >"$work/link_test.cc"
linked=$(grep -c '__asm__' "$work/link_test.cc")
[ "$linked" -gt 300 ] || { echo "the link test names only $linked declarations"; exit 1; }
# shellcheck disable=SC2046
"$cxx" $flags "$work/link_test.cc" -o "$work/link_test" \
  $(PKG_CONFIG_PATH=$pkgpath pkg-config --libs zvlog) -pthread ||
  { echo "a name the installed headers declare is not exported (undefined references above)"; exit 1; }
LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name 'libZvVadAZU.so' | head -1)") "$work/link_test"
exported=$(find "$prefix" -name 'lib*.so' -exec nm -D --defined-only {} + | awk '{print $3}' | sed 's/@.*//')
for name in $(sed 's/#.*//' "$pending"); do
  if grep -qxF -- "$name" <<<"$exported"; then echo "$pending: $name is exported now: delete it"; exit 1; fi
done

# One CMake host: configures from the prefix, builds, and its command lines
# name no path inside the source or build tree but its own sources.
cmake_host() {  # dir-under-src name
  local dir=$1 name=$2
  cmake -S "$src/$dir" -B "$work/$name" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$work/$name" >/dev/null
  local lines
  lines=$(cd "$work/$name" && ninja -t commands)
  if grep -F -- "$build" <<<"$lines" >/dev/null ||
     grep -oE -- "(-I|-isystem |-L|-Wl,-rpath,)[^ ]*" <<<"$lines" | grep -F -- "$src" >/dev/null; then
    echo "$dir reaches into the source or build tree:"
    grep -F -e "$build" -e "-I$src" <<<"$lines" | head -5
    exit 1
  fi
}
cmake_host examples/host host
cmake_host examples/log_host log_host
cmake_host tools/demo demo
cmake_host tools/vpn-ext vpn_ext

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig
"$cxx" $flags "$src/examples/host/main.cc" -o "$work/host_pc" $(pkg-config --cflags --libs zvacc) -pthread
"$cxx" $flags "$src/examples/log_host/main.cc" -o "$work/log_host_pc" $(pkg-config --cflags --libs zvlog) -pthread

export ZV_DATA_DIR=$work/data
libdir=$(dirname "$(find "$prefix" -name 'libZvVadAZU.so' | head -1)")
for host in "$work/host/zvacc_host" "$work/host_pc"; do
  out=$(LD_LIBRARY_PATH=$libdir "$host")
  echo "$out"
  grep -q '^acceleration failed: \|^accelerating via ' <<<"$out" || { echo "no outcome from $host"; exit 1; }
  grep -q '^status: ' <<<"$out" || { echo "no status from $host"; exit 1; }
done
# The demo host and the extension answer without root or a network.
LD_LIBRARY_PATH=$libdir "$work/demo/zv_demo" --help | grep -q '^usage: zv_demo' || { echo "zv_demo --help"; exit 1; }
rc=0; LD_LIBRARY_PATH=$libdir "$work/vpn_ext/vpn-ext" --bogus 2>/dev/null || rc=$?
[ "$rc" = 2 ] || { echo "vpn-ext: bad arguments gave $rc, not 2"; exit 1; }

# The placeholder policy host ends the log host's policy fetch at once,
# before any request is made (the plug-in's system-log line, which the host
# also sends to stderr, says what to set).
for host in "$work/log_host/zvlog_host" "$work/log_host_pc"; do
  rm -rf "$ZV_DATA_DIR"
  out=$(LD_LIBRARY_PATH=$libdir "$host" 2>&1)
  echo "$out"
  grep -q '^log line written' <<<"$out" || { echo "no outcome from $host"; exit 1; }
  grep -q 'is a placeholder: set the log policy hosts' <<<"$out" ||
    { echo "the upload of $host did not say the policy hosts are placeholders"; exit 1; }
  files=$(find "$ZV_DATA_DIR/Documents/kestrune/zvacc/logPlugin/logs" -name '*.quill' 2>/dev/null)
  [ -n "$files" ] || { echo "no day file from $host"; exit 1; }
  if [ -n "$logreader" ]; then
    # shellcheck disable=SC2086
    "$logreader" -K "$src/tools/logreader/default_private_key.hex" $files |
      grep -q 'example host: plug-in registered' || { echo "the line is not in the day file of $host"; exit 1; }
  fi
done
