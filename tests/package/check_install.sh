#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the README's example
# host against it twice: with find_package(ZvAcc) and with pkg-config. The
# host runs once; it must end with a status line.
set -euo pipefail
build=$1 src=$2 sanitize=${3:-OFF} cxx=${4:-c++}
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
