#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the README's example
# hosts against it twice: with find_package(ZvAcc) and with pkg-config. The
# SDK host runs once; it must end with a status line. The log host registers
# the plug-in, writes and flushes: its line must be in today's day file.
set -euo pipefail
build=$1 src=$2 sanitize=${3:-OFF} cxx=${4:-c++} logreader=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
flags=""
if [ "$sanitize" = "ON" ]; then flags="-fsanitize=address,undefined"; fi

cmake -S "$src/examples/host" -B "$work/host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/host" >/dev/null

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig
"$cxx" $flags "$src/examples/host/main.cc" -o "$work/host_pc" $(pkg-config --cflags --libs zvacc) -pthread

export ZV_DATA_DIR=$work/data
libdir=$(dirname "$(find "$prefix" -name 'libZvVadAZU.so' | head -1)")
for host in "$work/host/zvacc_host" "$work/host_pc"; do
  out=$(LD_LIBRARY_PATH=$libdir "$host")
  echo "$out"
  grep -q '^acceleration failed: \|^accelerating via ' <<<"$out" || { echo "no outcome from $host"; exit 1; }
  grep -q '^status: ' <<<"$out" || { echo "no status from $host"; exit 1; }
done

cmake -S "$src/examples/log_host" -B "$work/log_host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/log_host" >/dev/null
"$cxx" $flags "$src/examples/log_host/main.cc" -o "$work/log_host_pc" $(pkg-config --cflags --libs zvlog) -pthread
# Registering starts an upload, whose policy fetch names a placeholder host:
# in a network namespace of its own the lookup fails at once and sends
# nothing. Without one (not root) the log hosts are built but not run.
if ! unshare -n true 2>/dev/null; then
  echo "log hosts built, not run: no network namespace for them"
  exit 0
fi
for host in "$work/log_host/zvlog_host" "$work/log_host_pc"; do
  rm -rf "$ZV_DATA_DIR"
  out=$(LD_LIBRARY_PATH=$libdir unshare -n "$host")
  echo "$out"
  grep -q '^log line written' <<<"$out" || { echo "no outcome from $host"; exit 1; }
  files=$(find "$ZV_DATA_DIR/Documents/kestrune/zvacc/logPlugin/logs" -name '*.quill' 2>/dev/null)
  [ -n "$files" ] || { echo "no day file from $host"; exit 1; }
  if [ -n "$logreader" ]; then
    # shellcheck disable=SC2086
    "$logreader" -K "$src/tools/logreader/default_private_key.hex" $files |
      grep -q 'example host: plug-in registered' || { echo "the line is not in the day file of $host"; exit 1; }
  fi
done
