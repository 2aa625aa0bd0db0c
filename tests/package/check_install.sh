#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the project's hosts
# against it, as a developer who has only the package would: the README's
# example hosts (with find_package(ZvAcc) and with pkg-config), the demo host
# tools/demo and the demo tunnel extension tools/vpn-ext. No compile or link
# line may name the source or build tree beyond the host's own source file.
# The SDK host and the demo host run briefly; the log host registers the
# plug-in, writes and flushes: its line must be in today's day file, and its
# upload, which meets the placeholder policy hosts, must fail at once saying
# so, without a name lookup, and leave that reason in the day file too (read
# with the installed logreader). A C host of zv_engine.h is built with
# pkg-config (zvengine) and with CMake under gcc and clang; a host reads the
# upload listener's ZvProgress; trees with a two-level libdir and with
# absolute ones have pkg-config files that pkg-config finds and that build a
# host, and such a tree, moved, is read with `pkg-config --define-prefix`;
# the package, pkg-config and the sonames carry the release getSdkVersion()
# reports. As root, a VPN-mode host
# against the installed tunnel host, whose registry lacks its provider,
# must log the tunnel host's reason. A host linking only the plug-in runs
# from the scratch prefix without LD_LIBRARY_PATH.
set -euo pipefail
build=$1 src=$2 sanitize=${3:-OFF} cxx=${4:-c++} logreader=${5:-}
build=$(cd "$build" && pwd) src=$(cd "$src" && pwd)
work=$(mktemp -d)
hostd_pid=""
trap '[ -z "$hostd_pid" ] || kill "$hostd_pid" 2>/dev/null; rm -rf "$work"' EXIT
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
mapfile -t all_headers < <(find "$prefix/include" -name '*.h' | sort)
python3 "$src/tests/package/header_symbols.py" link-test --clang "${CLANGXX:-clang++}" \
  -I "$prefix/include" "${all_headers[@]}" >"$work/link_test.cc"
linked=$(grep -c '__asm__' "$work/link_test.cc")
[ "$linked" -gt 300 ] || { echo "the link test names only $linked declarations"; exit 1; }
# shellcheck disable=SC2046
"$cxx" $flags "$work/link_test.cc" -o "$work/link_test" \
  $(PKG_CONFIG_PATH=$pkgpath pkg-config --libs zvlog) -pthread ||
  { echo "a name the installed headers declare is not exported (undefined references above)"; exit 1; }
LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name 'libZvVadAZU.so' | head -1)") "$work/link_test"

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
cmake_host tests/package/plugin_host plugin_host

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
  # Unset registration endpoints: -12, or -11 without a Wi-Fi or cellular
  # link, the placeholder named in the failure reason (README).
  grep -q '^acceleration failed: -1[12] ' <<<"$out" && grep -q '^reason: registration endpoint .* is a placeholder' <<<"$out" ||
    { echo "$host: registration did not fail as the README says"; exit 1; }
done
# The demo host and the extension answer without root or a network.
LD_LIBRARY_PATH=$libdir "$work/demo/zv_demo" --help | grep -q '^usage: zv_demo' || { echo "zv_demo --help"; exit 1; }
rc=0; LD_LIBRARY_PATH=$libdir "$work/vpn_ext/vpn-ext" --bogus 2>/dev/null || rc=$?
[ "$rc" = 2 ] || { echo "vpn-ext: bad arguments gave $rc, not 2"; exit 1; }

# A host of the plug-in alone runs from the scratch prefix without
# LD_LIBRARY_PATH: through CMake its RUNPATH names the prefix, through
# pkg-config the link adds it; neither names libZvVadAZU, which the loader
# finds from the plug-in's RUNPATH.
# pkg-config's libdir is the library folder itself, a plain absolute path:
# a RUNPATH through lib/pkgconfig/.. stops loading once that folder is gone.
pc_libdir=$(pkg-config --variable=libdir zvlog)
[ "$pc_libdir" = "$(realpath -m "$pc_libdir")" ] && [ "$pc_libdir" -ef "$libdir" ] ||
  { echo "pkg-config's libdir $pc_libdir is not the plain path of $libdir"; exit 1; }
# shellcheck disable=SC2046
"$cxx" $flags "$src/tests/package/plugin_host/main.cc" -o "$work/plugin_host_pc" -Wl,--as-needed \
  $(pkg-config --cflags --libs zvlog) -Wl,-rpath,"$(pkg-config --variable=libdir zvlog)"
for host in "$work/plugin_host/zvlog_plugin_host" "$work/plugin_host_pc"; do
  needed=$(objdump -p "$host" | awk '$1 == "NEEDED" {print $2}')
  grep -qx 'libZvLogPlugin.so.3' <<<"$needed" && ! grep -q 'libZvVadAZU' <<<"$needed" ||
    { echo "$host should need the plug-in alone, it needs:"; echo "$needed"; exit 1; }
  out=$(env -u LD_LIBRARY_PATH "$host" 2>&1) && grep -q '^built-in public key of [1-9]' <<<"$out" ||
    { echo "$host does not run from $prefix without LD_LIBRARY_PATH:"; echo "$out"; exit 1; }
done
# The same from a runtime-only install: no pkg-config, CMake or header files.
mv "$libdir/pkgconfig" "$work/pkgconfig.away"
out=$(env -u LD_LIBRARY_PATH "$work/plugin_host_pc" 2>&1) && grep -q '^built-in public key of [1-9]' <<<"$out" ||
  { echo "the pkg-config host does not run once $libdir/pkgconfig is gone:"; echo "$out"; exit 1; }
mv "$work/pkgconfig.away" "$libdir/pkgconfig"

# Other libdirs, each in a tree of the installed files whose pkg-config files
# the install's own script writes: a two-level one (a multiarch system
# prefix's, lib/x86_64-linux-gnu) and absolute ones, under the prefix and
# outside it. pkg-config finds the files where that libdir's files belong,
# they name the library folder as a plain path, and a host of the plug-in
# built with them runs without LD_LIBRARY_PATH. A tree whose libdir is under
# its prefix, moved elsewhere, is read with `pkg-config --define-prefix`,
# which names the folders it has now; the host is then built from there.
# @tree@ stands for the tree (the prefix), @away@ for a folder outside it.
while read -r name given lib pcdir; do
  tree=$work/$name away=$work/$name-elsewhere
  given=${given//@tree@/$tree} lib=${lib//@tree@/$tree} pcdir=${pcdir//@tree@/$tree}
  given=${given//@away@/$away} lib=${lib//@away@/$away} pcdir=${pcdir//@away@/$away}
  mkdir -p "$tree" "$lib"
  cp -a "$libdir"/libZv*.so* "$lib/"
  cp -a "$prefix/include" "$tree/"
  cmake -DCMAKE_INSTALL_PREFIX="$tree" -DZV_PC_LIBDIR="$given" -DZV_PC_INCLUDEDIR=include \
    -DZV_PC_VERSION="$(pkg-config --modversion zvacc)" -DZV_PC_IN="$src/cmake" -DZV_PC_OUT="$work/$name-pc" \
    -P "$src/cmake/ZvPkgConfig.cmake" >/dev/null
  for pc in zvlog zvacc zvengine; do
    [ -f "$pcdir/$pc.pc" ] || { echo "libdir $given: no $pc.pc in $pcdir:"; find "$tree" "$away" -name '*.pc'; exit 1; }
  done
  pc_libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir zvlog)
  [ "$pc_libdir" = "$lib" ] || { echo "libdir $given: pkg-config's libdir is $pc_libdir"; exit 1; }
  if [[ $lib == "$tree"/* ]]; then
    mv "$tree" "$tree-moved"
    lib=$tree-moved${lib#"$tree"} pcdir=$tree-moved${pcdir#"$tree"} name="$name, moved"
    pc() { PKG_CONFIG_PATH=$pcdir pkg-config --define-prefix "$@"; }
  else
    pc() { PKG_CONFIG_PATH=$pcdir pkg-config "$@"; }
  fi
  for var in libdir includedir; do
    [ "$(pc --variable=$var zvlog)" = "$(pc --variable=$var zvacc)" ] && [ -d "$(pc --variable=$var zvlog)" ] ||
      { echo "libdir $given ($name): pkg-config gives $var $(pc --variable=$var zvlog)"; exit 1; }
  done
  [ "$(pc --variable=libdir zvlog)" -ef "$lib" ] ||
    { echo "libdir $given ($name): pkg-config's libdir is $(pc --variable=libdir zvlog)"; exit 1; }
  # shellcheck disable=SC2046
  "$cxx" $flags "$src/tests/package/plugin_host/main.cc" -o "$tree-host" -Wl,--as-needed \
    $(pc --cflags --libs zvlog) -Wl,-rpath,"$(pc --variable=libdir zvlog)"
  out=$(env -u LD_LIBRARY_PATH "$tree-host" 2>&1) && grep -q '^built-in public key of [1-9]' <<<"$out" ||
    { echo "libdir $given ($name): the host built with pkg-config does not run:"; echo "$out"; exit 1; }
done <<'EOF'
multiarch lib/x86_64-linux-gnu @tree@/lib/x86_64-linux-gnu @tree@/lib/pkgconfig
lib64 @tree@/lib64 @tree@/lib64 @tree@/lib64/pkgconfig
outside @away@/lib @away@/lib @away@/lib/pkgconfig
EOF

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
  # The installed reader; the day file holds the host's line and why no
  # upload started, which the upload listener never hears.
  # shellcheck disable=SC2086
  day=$("$prefix/bin/logreader" -K "$src/tools/logreader/default_private_key.hex" $files)
  grep -q 'example host: plug-in registered' <<<"$day" || { echo "the line is not in the day file of $host"; exit 1; }
  grep -q 'ZvLogPlugin getConfig error : .*is a placeholder: set the log policy hosts' <<<"$day" ||
    { echo "the failed policy request of $host left no reason in its day file"; exit 1; }
done

# The installed files: libraries under their sonames, the reader and the
# tunnel host beside them.
for f in "$libdir/libZvVadAZU.so.3.0.0" "$libdir/libZvLogPlugin.so.3.0.0" "$prefix/bin/logreader" \
         "$prefix/sbin/zv-tunnel-hostd" "$libdir/pkgconfig/zvengine.pc"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done

# C hosts of zv_engine.h, under gcc and clang, with pkg-config (zvengine, no
# C++ flags: -std=c++20 is an error for clang's C) and with CMake. Each is
# refused at once as zv_engine.h says: port 0 gives -103, a mode of AccMode's
# raw values (3) -104, both heard by the status callback as positive codes.
# The sanitizer build's library leaves its runtime to the program: gcc's C
# hosts are then only built (gcc's runtime is not clang's); clang's link it
# with its C++ parts, which the library needs.
c_run() {  # binary compiler
  [ "$sanitize" = "ON" ] && [ "$2" = gcc ] && return 0
  local out
  out=$(LD_LIBRARY_PATH=$libdir "$1" 127.0.0.1 0 token 2>/dev/null || true)
  grep -q '^status 103 remote_addr parse error 127.0.0.1:0$' <<<"$out" &&
    grep -q '^StartMultipathCore failed: -103 ' <<<"$out" || { echo "$1: port 0:"; echo "$out"; exit 1; }
  out=$(LD_LIBRARY_PATH=$libdir "$1" 127.0.0.1 4433 token 3 2>/dev/null || true)
  grep -q '^status 104 invalid mode: 3$' <<<"$out" &&
    grep -q '^StartMultipathCore failed: -104 ' <<<"$out" || { echo "$1: mode 3:"; echo "$out"; exit 1; }
}
for cc in gcc clang; do
  command -v "$cc" >/dev/null || { echo "no $cc for the C hosts"; exit 1; }
  cflags="" ldflags=""
  if [ "$sanitize" = "ON" ]; then
    if [ "$cc" = clang ]; then cflags="-fsanitize=address,undefined" ldflags="-fsanitize-link-c++-runtime -lstdc++"
    else ldflags="-Wl,--allow-shlib-undefined"; fi
  fi
  # shellcheck disable=SC2086
  "$cc" -std=c11 -Wall -Wextra -pedantic -Werror $cflags $ldflags "$src/examples/c_host/main.c" \
    -o "$work/c_host_pc_$cc" $(pkg-config --cflags --libs zvengine) || { echo "C host with pkg-config and $cc"; exit 1; }
  c_run "$work/c_host_pc_$cc" "$cc"
  cmake -S "$src/examples/c_host" -B "$work/c_host_$cc" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
  cmake --build "$work/c_host_$cc" >/dev/null || { echo "C host with CMake and $cc"; exit 1; }
  c_run "$work/c_host_$cc/zv_c_host" "$cc"
done

# A host that reads the upload listener's ZvProgress (its definition and
# operations come from the package), and says the SDK's version.
"$cxx" $flags "$src/tests/package/progress_host.cc" -o "$work/progress_host" $(pkg-config --cflags --libs zvlog) -pthread
out=$(LD_LIBRARY_PATH=$libdir "$work/progress_host")
echo "$out"
grep -q '^progress 1024 of 2048$' <<<"$out" && grep -q '^handlers called 3$' <<<"$out" ||
  { echo "the progress host did not read ZvProgress"; exit 1; }

# One release: getSdkVersion() says 3.0.0.x, and the CMake package,
# pkg-config and the sonames carry 3.0.0.
release=$(sed -n 's/^sdk version \([0-9]*\.[0-9]*\.[0-9]*\)\..*/\1/p' <<<"$out")
[ -n "$release" ] || { echo "no SDK version from the progress host"; exit 1; }
for pc in zvacc zvlog zvengine; do
  [ "$(pkg-config --modversion $pc)" = "$release" ] || { echo "$pc.pc is $(pkg-config --modversion $pc), the SDK $release"; exit 1; }
done
grep -q "PACKAGE_VERSION \"$release\"" "$libdir/cmake/ZvAcc/ZvAccConfigVersion.cmake" ||
  { echo "the CMake package is not $release"; exit 1; }
for lib in ZvVadAZU ZvLogPlugin; do
  soname=$(objdump -p "$libdir/lib$lib.so" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "lib$lib.so.${release%%.*}" ] && [ -f "$libdir/lib$lib.so.$release" ] ||
    { echo "lib$lib.so: soname $soname, release $release"; exit 1; }
done

# As root: the installed tunnel host, whose registry lacks the app's
# provider, refuses the start with 104 "provider not registered"; the app
# fails with -3 and its log says the tunnel host's reason.
if [ "$(id -u)" = 0 ]; then
  "$cxx" $flags "$src/tests/package/vpn_host.cc" -o "$work/vpn_host" $(pkg-config --cflags --libs zvacc) -pthread
  mkdir -p "$work/hostd"
  printf '{"allowedUids": [0], "providers": {"com.example.other": {"executable": "/bin/false", "args": []}}}\n' \
    >"$work/hostd/registry.json"
  chmod 0644 "$work/hostd/registry.json"
  "$prefix/sbin/zv-tunnel-hostd" --socket "$work/hostd/hostd.sock" --registry "$work/hostd/registry.json" \
    --state "$work/hostd/state" >"$work/hostd/log" 2>&1 &
  hostd_pid=$!
  for _ in $(seq 100); do [ -S "$work/hostd/hostd.sock" ] && break; sleep 0.1; done
  [ -S "$work/hostd/hostd.sock" ] || { echo "the tunnel host did not start:"; cat "$work/hostd/log"; exit 1; }
  out=$(ZV_TUNNEL_HOST_SOCKET=$work/hostd/hostd.sock ZV_DATA_DIR=$work/vpn-data LD_LIBRARY_PATH=$libdir \
        "$work/vpn_host" com.example.app.tunnel)
  grep -q '^acceleration failed: -3 start tunnel error$' <<<"$out" ||
    { echo "the VPN host's start did not fail with -3:"; echo "$out" | tail -20; exit 1; }
  grep 'start tunnel error: com.kestrune.zvacc.tunnel 104 provider not registered (provider com.example.app.tunnel)' <<<"$out" ||
    { echo "the VPN host did not log the tunnel host's reason:"; echo "$out" | tail -20; exit 1; }
  kill "$hostd_pid"; wait "$hostd_pid" 2>/dev/null || true; hostd_pid=""
fi
echo "installed package: every host built and answered"
