#!/usr/bin/env bash
# The system's main job end to end, on this machine only (as root):
#
#   client namespace: zv_demo (ZvAccClient; SOCKS5 proxy on 127.0.0.1:1080) and curl,
#                     with two links: wl0 (standing for Wi-Fi) and ww0 (cellular)
#   node namespace:   the test access node on 10.73.9.1, an HTTP server and a
#                     UDP echo server behind it on 10.73.9.2
#
# The node gives each link its own delay and loss. curl fetches a generated
# file through the proxy by name (the node resolves it); half-way through,
# the link carrying the download is blackholed at the node, and the transfer
# finishes on the other one. The script prints bytes, time, throughput, the
# demo host's per-path statistics and the path switch, removes everything it
# made (also when interrupted), and exits non-zero unless the file arrived
# whole.
#
#   scripts/demo.sh [--size MIB] [--build DIR]      (as root; others through sudo)
#     --size MIB   size of the generated file, 4-4096 (default 48)
#     --build DIR  build folder holding access_node and zv_demo (default
#                  build/); they are built there when missing
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- everything made below is undone by cleanup, also when interrupted ----
ns_c=zvdemo-c$$
ns_n=zvdemo-n$$
work=""
pids=()        # background processes, stopped in reverse order
made_ns=()

stop_pid() {  # pid signal: signals it and waits up to 5 s, then kills it
  local pid=$1 sig=$2 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$? i
  # A second Ctrl-C must not cut the clean-up short.
  trap - EXIT
  trap '' INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}" TERM; done
  for ns in "${made_ns[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  if [ -n "$work" ]; then rm -rf "$work"; fi
  exit "$rc"
}
# Ctrl-C or TERM: one line, then silence. What the signal cut short, and
# the clean-up, have nothing to tell the user.
on_signal() {  # message status
  trap '' INT TERM
  echo "demo.sh: $1" >&2
  exec >/dev/null 2>&1
  exit "$2"
}
trap cleanup EXIT
trap 'on_signal interrupted 130' INT
trap 'on_signal terminated 143' TERM

size_mib=48
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --size|--build)
      [ $# -ge 2 ] || { echo "demo.sh: $1 needs a value (see --help)" >&2; exit 2; }
      if [ "$1" = --size ]; then size_mib=$2; else build=$2; fi
      shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$size_mib" in
  ''|*[!0-9]*) echo "demo.sh: --size takes a whole number of MiB" >&2; exit 2 ;;
esac
if [ "$size_mib" -lt 4 ] || [ "$size_mib" -gt 4096 ]; then
  echo "demo.sh: --size must be 4-4096 MiB" >&2; exit 2
fi
uid=$(id -u)
if [ "${uid:-1}" -ne 0 ]; then
  echo "demo.sh: needs root to create network namespaces (run it as root, or through sudo)" >&2
  exit 2
fi

PY=/usr/bin/python3
for tool in ip curl socat sha256sum "$PY"; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo.sh: $tool is missing; run scripts/install-deps.sh (or scripts/test.sh) first" >&2
    exit 1
  fi
done

node_bin=$build/tools/node/access_node
demo_bin=$build/tools/demo/zv_demo
if [ ! -x "$node_bin" ] || [ ! -x "$demo_bin" ]; then
  echo "== building access_node and zv_demo in $build/"
  if ! command -v cmake >/dev/null; then
    echo "demo.sh: cmake is missing; run scripts/test.sh first" >&2
    exit 1
  fi
  build_log=$(mktemp /tmp/zvdemo-build.XXXXXX)
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" -j "$(nproc)" --target access_node zv_demo; } > "$build_log" 2>&1; then
    cat "$build_log" >&2
    rm -f "$build_log"
    echo "demo.sh: the build failed" >&2
    exit 1
  fi
  rm -f "$build_log"
fi
node_bin=$(realpath "$node_bin")
demo_bin=$(realpath "$demo_bin")

work=$(mktemp -d /tmp/zvdemo.XXXXXX)

fail() { echo "demo.sh: $*" >&2; exit 1; }

# Polls a command every 0.1 s for up to $1 seconds.
wait_for() {
  local secs=$1 i
  shift
  for i in $(seq $((secs * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

in_c() { ip netns exec "$ns_c" "$@"; }
in_n() { ip netns exec "$ns_n" "$@"; }

# Background processes (setsid ip netns exec ... &) run in a session of
# their own: a Ctrl-C at the terminal reaches this script only, which stops
# them in its clean-up, instead of ending them while it still relies on them.

# ---- two links between two namespaces ----
echo "== namespaces $ns_c (client) and $ns_n (node), links wl0 (Wi-Fi) and ww0 (cellular)"
ip netns add "$ns_c" 2>/dev/null || fail "cannot create a network namespace (ip netns add)"
made_ns+=("$ns_c")
ip netns add "$ns_n" || fail "ip netns add $ns_n"
made_ns+=("$ns_n")
# Name lookups inside the namespaces go nowhere: every name the demo uses is
# resolved by the node.
for ns in "$ns_c" "$ns_n"; do
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
  echo "127.0.0.1 localhost" > "/etc/netns/$ns/hosts"
done
c="ip -n $ns_c"
n="ip -n $ns_n"
$c link add wl0 type veth peer name p0 netns "$ns_n"
$c link add ww0 type veth peer name p1 netns "$ns_n"
$c addr add 10.73.1.2/24 dev wl0
$c addr add 10.73.2.2/24 dev ww0
$n addr add 10.73.1.1/24 dev p0
$n addr add 10.73.2.1/24 dev p1
$n addr add 10.73.9.1/32 dev lo
$n addr add 10.73.9.2/32 dev lo
for dev in lo wl0 ww0; do $c link set "$dev" up; done
for dev in lo p0 p1; do $n link set "$dev" up; done
$c route add 10.73.9.0/24 via 10.73.1.1 dev wl0
$c route add 10.73.9.0/24 via 10.73.2.1 dev ww0 metric 10
# Replies to either link come back on it.
in_c sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
  net.ipv4.conf.wl0.rp_filter=0 net.ipv4.conf.ww0.rp_filter=0

# ---- the node, and the servers behind it ----
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/demo.bin"
want_sum=$(sha256sum < "$work/www/demo.bin" | cut -d' ' -f1)
head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$work/token"
head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$work/password"
chmod 600 "$work/token" "$work/password"
printf 'files.demo 10.73.9.2\necho.demo 10.73.9.2\n' > "$work/names"

echo "== access node on 10.73.9.1:4433; HTTP on files.demo:8080, UDP echo on 10.73.9.2:7"
setsid ip netns exec "$ns_n" "$node_bin" --listen 10.73.9.1:4433 --tokens "$work/token" --names "$work/names" \
  --control-socket "$work/node.sock" --write-cert "$work/node.pem" > "$work/node.out" 2> "$work/node.err" &
pids+=($!)
wait_for 10 grep -q '^control ' "$work/node.out" || { cat "$work/node.err" >&2; fail "the access node did not start"; }

setsid ip netns exec "$ns_n" "$PY" -m http.server 8080 --bind 10.73.9.2 --directory "$work/www" \
  > "$work/http.log" 2>&1 &
pids+=($!)
setsid ip netns exec "$ns_n" "$PY" -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.73.9.2", 7))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
' > "$work/echo.log" 2>&1 &
pids+=($!)
wait_for 10 in_n curl -s -o /dev/null --noproxy '*' http://10.73.9.2:8080/ \
  || fail "the HTTP server did not start"

node_cmd() {  # one run-time command on the node's control socket; its reply
  printf '%s\n' "$1" | socat -t 5 - UNIX-CONNECT:"$work/node.sock"
}

# ---- the demo host ----
echo "== zv_demo (the SDK) in $ns_c: SOCKS5 on 127.0.0.1:1080, fast-switching, Wi-Fi wl0, cellular ww0"
setsid ip netns exec "$ns_c" "$demo_bin" --node 10.73.9.1:4433 --token-file "$work/token" --mode fast-switching \
  --port 1080 --user demo --password-file "$work/password" --node-cert "$work/node.pem" \
  --wifi wl0 --cellular ww0 >> "$work/demo.out" 2>&1 &
demo_pid=$!
pids+=("$demo_pid")

# The node's path id for a local address (not path 0), from its statistics.
path_of() {
  node_cmd stats | awk -v ip="$1" '$1 == "path" && $2 != 0 && index($4, ip ":") == 1 { print $2; exit }'
}
links_up() {
  wifi_path=$(path_of 10.73.1.2)
  cell_path=$(path_of 10.73.2.2)
  [ -n "$wifi_path" ] && [ -n "$cell_path" ] &&
    grep -q "link wl0 (wifi): up" "$work/demo.out" &&
    grep -q "link ww0 (mobile): up" "$work/demo.out"
}
if ! wait_for 20 links_up; then
  cat "$work/demo.out" >&2
  fail "the demo host did not bring up both links"
fi

# Wi-Fi: short and clean; cellular: longer, jittery and lossy. Path 0 (the
# control stream) goes out over wl0 by the default route, so it gets Wi-Fi's.
wifi_spec="delay=10,jitter=2,loss=0.001"
cell_spec="delay=35,jitter=10,loss=0.01"
for p in 0 "$wifi_path"; do node_cmd "impair $p ${wifi_spec//,/ }" > /dev/null; done
node_cmd "impair $cell_path ${cell_spec//,/ }" > /dev/null
echo "== impairment at the node: path $wifi_path (wl0) $wifi_spec; path $cell_path (ww0) $cell_spec"

# ---- the download, with the active link going dark half-way ----
# Out-bytes per non-zero path at the node, "id bytes" lines.
out_bytes() {
  node_cmd stats | awk '$1 == "path" && $2 != 0 { for (i = 5; i < NF; i++) if ($i == "out") { split($(i + 1), v, "/"); print $2, v[2] } }'
}
printf 'proxy-user = "demo:%s"\n' "$(cat "$work/password")" > "$work/curl.conf"
chmod 600 "$work/curl.conf"
size=$((size_mib * 1024 * 1024))
half=$((size / 2))
echo "== curl --socks5-hostname 127.0.0.1:1080 http://files.demo:8080/demo.bin ($size_mib MiB)"
before=$(out_bytes)
start_mark=$(wc -l < "$work/demo.out")
# The body reaches got.bin through a copier that holds still after the first
# half until told to go on: the transfer then stands (curl's writes, the
# proxy's window) while the node is told to blackhole, however slowly this
# script runs on a busy machine.
mkfifo "$work/body"
setsid "$PY" -c '
import os, sys, time
src, dst, hold, held, go = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
n = 0
with open(src, "rb", buffering=0) as i, open(dst, "wb", buffering=0) as o:
    while True:
        b = i.read(min(1 << 16, hold - n) if n < hold else 1 << 16)
        if not b:
            break
        view = memoryview(b)
        while view:
            view = view[o.write(view):]
        n += len(b)
        if n == hold:
            open(held, "w").close()
            while not os.path.exists(go):
                time.sleep(0.01)
' "$work/body" "$work/got.bin" "$half" "$work/held" "$work/go" &
copier_pid=$!
pids+=("$copier_pid")
setsid ip netns exec "$ns_c" curl -sS -K "$work/curl.conf" --socks5-hostname 127.0.0.1:1080 --max-time 300 \
  -o "$work/body" -w '%{size_download} %{time_total} %{speed_download}\n' \
  http://files.demo:8080/demo.bin > "$work/curl.out" 2> "$work/curl.err" &
curl_pid=$!
pids+=("$curl_pid")

received() { stat -c %s "$work/got.bin" 2>/dev/null || echo 0; }
# Waits until $1 bytes arrived; false when curl ended first. The count is
# taken apart from the test: a Ctrl-C that cuts it short leaves it empty,
# never a malformed test.
wait_received() {
  local got
  while got=$(received); [ "${got:-0}" -lt "$1" ]; do
    kill -0 "$curl_pid" 2>/dev/null || return 1
    sleep 0.02
  done
}
# True once the copier holds the first half; false when curl ended first.
wait_held() {
  while [ ! -e "$work/held" ]; do
    kill -0 "$curl_pid" 2>/dev/null || return 1
    sleep 0.02
  done
}
dark=""
if wait_received $((size / 8)); then
  # The active link: the path whose byte count at the node grew the most.
  dark=$( (echo "$before" | sed 's/^/b /'; out_bytes | sed 's/^/a /') |
    awk '$1 == "b" { b[$2] = $3 } $1 == "a" { d = $3 - b[$2]; if (d > best) { best = d; id = $2 } } END { print id }')
fi
if [ -n "$dark" ] && wait_held; then
  node_cmd "impair $dark blackhole=1" > /dev/null
  at=$(received)
  touch "$work/go"
  if [ "$dark" = "$wifi_path" ]; then dark_name=wl0; else dark_name=ww0; fi
  echo "== blackholed path $dark ($dark_name) at the node after $((at / 1048576)) MiB"
  # Into the demo host's output (both append), to show where it happened.
  echo "$(date +%T) >>> blackhole path $dark ($dark_name) at the node, $((at / 1048576)) MiB received" >> "$work/demo.out"
else
  dark=""
  echo "== the transfer ended before the half-way mark; nothing was blackholed (try a larger --size)"
fi
touch "$work/go"
curl_rc=0
wait "$curl_pid" || curl_rc=$?
wait "$copier_pid" || true
# One more statistics interval shows where the tail of the transfer went.
sleep 1.2

# ---- a UDP exchange with the echo server through the proxy ----
# By address: a name inside a UDP datagram is resolved on the client's side,
# and echo.demo is only in the node's name table.
udp_result=$(in_c "$PY" -c '
import socket, sys
import socks
pw = open(sys.argv[1]).read().strip()
s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
s.set_proxy(socks.SOCKS5, "127.0.0.1", 1080, rdns=True, username="demo", password=pw)
s.settimeout(3)
try:
    s.sendto(b"zv-demo-echo", ("10.73.9.2", 7))
    data, _ = s.recvfrom(2048)
    print("ok" if data == b"zv-demo-echo" else "wrong reply")
except Exception as e:
    print("not available (%s)" % (str(e) or type(e).__name__))
' "$work/password" 2>&1 | tail -1) || true

# ---- what happened ----
got_sum=$(sha256sum < "$work/got.bin" 2>/dev/null | cut -d' ' -f1 || true)
read -r got_bytes secs speed < "$work/curl.out" 2>/dev/null || true
echo
echo "== demo host: start-up"
head -n "$start_mark" "$work/demo.out" | grep -v -e '^  ' -e ' statistics, per second' | sed 's/^/   /'
echo "== demo host during the transfer: link events and the SDK's per-path records each second"
tail -n +"$((start_mark + 1))" "$work/demo.out" | sed 's/^/   /'
echo "== access node: the session's protection and paths"
node_cmd stats | awk '
  $1 == "conn" {
    for (i = 2; i < NF; i++) if ($i == "cleartext") clear = $(i + 1)
    if (clear == "1") print "   packets in cleartext mode: readable and forgeable on the links"
    else print "   packets sealed (AES-128-GCM) after the handshake"
  }
  $1 == "path" { printf "   path %s %s policy %s in %s out %s\n", $2, $4, $8, $12, $14 }'

echo "== result"
awk -v b="${got_bytes:-0}" -v s="${secs:-0}" -v r="${speed:-0}" 'BEGIN {
  printf "   received %d bytes in %.2f s, %.1f MiB/s (%.0f Mbit/s)\n", b, s, r / 1048576, r * 8 / 1e6 }'
echo "   UDP echo through the proxy: $udp_result"
if [ "$curl_rc" -ne 0 ]; then
  echo "   curl failed (exit $curl_rc): $(cat "$work/curl.err")"
fi
if [ "$got_sum" = "$want_sum" ] && [ "${got_bytes:-0}" = "$size" ]; then
  echo "   file arrived whole: sha256 $got_sum"
  exit 0
fi
echo "   FILE DAMAGED OR INCOMPLETE: sha256 ${got_sum:-none}, expected $want_sum" >&2
exit 1
