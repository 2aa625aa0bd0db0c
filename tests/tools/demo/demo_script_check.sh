#!/bin/sh
# Runs scripts/demo.sh on the binaries of one build folder where this machine
# allows it (root, network namespaces), else exits 77 (skipped). Passes when
# the file arrived whole and the download moved to the other link after the
# blackhole.
build=$1
if [ "$(id -u)" -ne 0 ]; then echo "skipped: scripts/demo.sh needs root"; exit 77; fi
probe=zvdemo-probe$$
if ! ip netns add "$probe" 2>/dev/null; then
  echo "skipped: cannot create a network namespace"
  exit 77
fi
ip netns del "$probe"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$(dirname "$0")/../../../scripts/demo.sh" --size 32 --build "$build" > "$out" 2>&1
rc=$?
cat "$out"
[ "$rc" -eq 0 ] || { echo "FAILED: scripts/demo.sh exited $rc"; exit 1; }
for want in "file arrived whole" "== blackholed path" "path switch: traffic moved from"; do
  grep -q -- "$want" "$out" || { echo "FAILED: no \"$want\" in the output"; exit 1; }
done
