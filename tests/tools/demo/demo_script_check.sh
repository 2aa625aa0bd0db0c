#!/bin/sh
# Runs scripts/demo.sh on the binaries of one build folder where this machine
# allows it (root, network namespaces), else exits 77 (skipped). Passes when
# the file arrived whole and the download moved to the other link after the
# blackhole, and when a Ctrl-C at any of several moments (SIGINT to the
# script's process group, as a terminal sends it) makes it print one
# "interrupted" line and nothing else, exit with 130 and leave no namespace.
build=$1
if [ "$(id -u)" -ne 0 ]; then echo "skipped: scripts/demo.sh needs root"; exit 77; fi
probe=zvdemo-probe$$
if ! ip netns add "$probe" 2>/dev/null; then
  echo "skipped: cannot create a network namespace"
  exit 77
fi
ip netns del "$probe"
demo="$(dirname "$0")/../../../scripts/demo.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Large enough that the half after the blackhole fills at least one whole
# statistics second on the other link, where the switch shows.
"$demo" --size 96 --build "$build" > "$out" 2>&1
rc=$?
cat "$out"
[ "$rc" -eq 0 ] || { echo "FAILED: scripts/demo.sh exited $rc"; exit 1; }
for want in "file arrived whole" "== blackholed path" "path switch: traffic moved from"; do
  grep -q -- "$want" "$out" || { echo "FAILED: no \"$want\" in the output"; exit 1; }
done

# Ctrl-C after a line of the script's output, plus a pause: while it waits
# for the links, several times in the middle of the download, and while the
# file still comes. During the download the script polls the size of the
# file received; a stat slowed down (first on PATH) makes a Ctrl-C land in
# the middle of a poll, where one cut short used to print a shell error.
/usr/bin/python3 - "$demo" "$build" <<'EOF'
import os, signal, subprocess, sys, tempfile, time

demo, build = sys.argv[1], sys.argv[2]
moments = [("== zv_demo", 0.3), ("== curl", 0.1), ("== curl", 0.35), ("== curl", 0.6),
           ("== blackholed path", 0.1)]
shim = tempfile.mkdtemp(prefix="zvdemo-shim.")
with open(os.path.join(shim, "stat"), "w") as f:
    f.write('#!/bin/sh\nsleep 0.1\nexec /usr/bin/stat "$@"\n')
os.chmod(os.path.join(shim, "stat"), 0o755)
env = dict(os.environ, PATH=shim + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
failed = 0
for marker, pause in moments:
    p = subprocess.Popen([demo, "--size", "64", "--build", build], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True, env=env)
    os.set_blocking(p.stdout.fileno(), False)
    out = b""
    end = time.time() + 90
    while marker.encode() not in out and p.poll() is None and time.time() < end:
        out += p.stdout.read() or b""
        time.sleep(0.005)
    seen = marker.encode() in out
    time.sleep(pause)
    out += p.stdout.read() or b""
    os.killpg(p.pid, signal.SIGINT)
    os.set_blocking(p.stdout.fileno(), True)
    after = p.stdout.read()
    rc = p.wait()
    left = [l for l in subprocess.run(["ip", "netns", "list"], capture_output=True,
                                      text=True).stdout.splitlines() if str(p.pid) in l]
    # A line the script was printing when the signal came may end first.
    if not out.endswith(b"\n") and b"\n" in after:
        after = after[after.index(b"\n") + 1:]
    good = seen and after == b"demo.sh: interrupted\n" and rc == 130 and not left
    print("Ctrl-C %.2f s after %r: exit %d, then %r%s -> %s" % (
        pause, marker, rc, after.decode(errors="replace"),
        ", namespaces left: %s" % left if left else "", "ok" if good else "FAILED"))
    failed += not good
os.unlink(os.path.join(shim, "stat"))
os.rmdir(shim)
sys.exit(1 if failed else 0)
EOF
