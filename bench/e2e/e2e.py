"""End-to-end benchmarks over veth links in network namespaces of their own.

  bulk      bulk TCP through the SOCKS5 proxy over one link: throughput and
            CPU time per GiB of the host process and of the node, with the
            engine's packets sealed (its default) and, in a column beside,
            in cleartext mode, next to the same fetch through socat (plain
            TCP relay, 1 MiB buffers) and microsocks (SOCKS5 over TCP), all
            relays on the same link. The
            node's CPU share (its CPU time over the fetch's time) tells
            whether the node limited the run: at 90% or more the figure is
            marked node-bound. Retransmissions of the node and UDP receive
            buffer drops in each namespace show losses on the way. The
            HTTP source runs in a third namespace one veth behind the node,
            as a server on the network would. The two host processes (one
            per protection) take turns, fetch by fetch. With four CPUs or
            more, the hosts and the node each get one (the hosts share
            theirs, the relays share the node's), the source and curl one
            each of the others.
  scale     N concurrent downloads through the SOCKS5 proxy over one link,
            for N = 1, 8, 32, 128 and 300 (the node allows 100 streams, so
            the larger counts wait for streams): total MB/s and CPU s/GiB of
            the host process and of the node, next to the same downloads
            through socat and microsocks; the host's peak RSS at each N and
            the ratios to socat; then the host's RSS after 1,000 short
            connections next to its RSS after the warm-up. Same namespaces,
            source and pinning as bulk; one curl runs the N transfers. Each
            figure is the median of --scale-reps rounds of all the counts.
  failover  fast-switching mode over two links: the longest gap in received
            bytes when the active path is blackholed mid-download, and when
            path 0 goes dark with it (a link that carries nothing, path 0
            following it by the default route), next to the round-trip time
            of the surviving link.
  redundant redundant mode: UDP echo loss and 99th-percentile round-trip time
            with 2% loss on every path, next to the same links and loss with
            each datagram on one path (bonding mode).
  vpn       provider-message round trips through the tunnel host; and
            packets/s of 1400-byte UDP (one way, and echoed) through the
            tunnel the tunnel host made, carried by the demo extension
            (tools/vpn-ext), next to the same relay (`vpn-ext relay` at both
            ends) on TUN devices made by hand; a ratio near 1 shows the SDK
            is off the packet path.
  measure   the measurement service probing two links and the redundant path
            through the proxy at 100 and 1000 ms: send-gap error at the probe
            server, CPU per 1000 probes and RTT error against the server's
            injected delay, next to a bare timerfd loop sending the same
            datagrams over the same links; resident memory growth with a
            silent probe address next to an answering one.
  measure-advice
            advice latency from a fault to the host callback through
            ZvAccClient in SOCKS5 mode: a slow master from the start
            (onStartZvAcc), a silenced acceleration path (onAccException -6)
            and a lost link (onStopZvAcc 1), each next to a bare loop in the
            same process noticing the same fault under the same thresholds
            (timerfd probing; for the lost link an rtnetlink listener plus
            delayRemindTime), and next to the bound the settings give.
  soak      a device's life over two links for --soak-minutes per mode
            (--soak-modes, fast switching and redundant by default): loops
            of transfers by name through the proxy, each byte checked: four
            of 32 MiB fetches, two of 64 MiB raw uploads into a sink and two
            of 32 MiB HTTP POSTs, all at full speed; a UDP echo stream at 50
            datagrams/s; and every 20 to 40 s a fault drawn from the printed
            seed (--seed): a 2 s blackhole of one link's paths or of both
            (path 0 included about half the time), a link taken down for 2
            to 6 s and brought back with its route restored, both links
            down, ten flaps of one link, overlapping flaps of both links,
            and sends refused (nftables) on one link or on both. The links
            carry their own impairment throughout (--soak-wifi,
            --soak-cellular; the node delays each way, so a delay of 12 ms
            is a round trip of about 24 ms). Per minute: transfers whole by
            kind, reset, short without an error, with a wrong byte, frozen
            (nothing moved for --soak-frozen-s while other transfers moved:
            printed with the host's stream of it), the longest gap in any
            transfer, UDP echoes returned, and the host's RSS, descriptors
            and threads; at the end the totals and reconnections. The host
            logs at --soak-log-level (debug by default) into pieces of
            256 MiB of which the newest --soak-log-keep-mib stay; on a
            frozen transfer or any other failure the pieces are kept in
            /tmp. Fails on a wrong byte, a frozen transfer, one short
            without an error, a stall of more than 30 s, a minute with no
            whole transfer or no echo back, or growth of memory,
            descriptors or threads.

Needs root. Namespaces "zvbc<pid>" (client), "zvbn<pid>" (node) and, for
bulk, "zvbo<pid>" (the HTTP source) on 10.75.x.x, each with its own
resolv.conf pointing at nothing outside; all of it is removed on exit, also
on SIGINT or SIGTERM.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "e2e_peers.py")
PY = "/usr/bin/python3"
SERVICE = "10.75.9.1"
HTTP_PORT, UDP_PORT, SINK_PORT = 8080, 7007, 8082
LINKS = [  # client side, node side
    ("wl0", "10.75.1.2", "p0", "10.75.1.1"),
    ("ww0", "10.75.2.2", "p1", "10.75.2.1"),
]
ORIGIN_LINK = ("10.75.8.1", "10.75.8.2")  # node side, origin side
GIB = float(1 << 30)
NODE_BOUND = 0.9  # node CPU share from which a bulk figure is the node's, not the host's
TICK = os.sysconf("SC_CLK_TCK")


class Interrupted(Exception):
    pass


def on_signal(sig, _frame):
    raise Interrupted("signal %d" % sig)


def run(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout.strip()))
    return r.stdout


def cpu_seconds(pid):
    """utime + stime of the process and of its reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / TICK


class Bed:
    """The two namespaces with `links` veth pairs, and the processes in them.
    With `origin`, the HTTP source runs in a third namespace behind the node,
    one veth away, as a server on the network would; otherwise on the node's
    loopback, at the node's own address."""

    def __init__(self, links, build, tmp, offloads=True, origin=False):
        pid = os.getpid()
        self.offloads_on = offloads
        self.client, self.node = "zvbc%d" % pid, "zvbn%d" % pid
        self.origin = "zvbo%d" % pid if origin else None
        # Where the HTTP source runs, and its address.
        self.service = self.origin or self.node
        self.http_addr = ORIGIN_LINK[1] if origin else SERVICE
        self.build, self.tmp = build, tmp
        self.procs = []
        self.made = []
        # CPUs for curl: off the measured processes' own.
        self.curl_cpus = None
        try:
            self._make(links)
        except BaseException:
            self.close()
            raise

    def _make(self, links):
        for ns in (self.client, self.node) + ((self.origin,) if self.origin else ()):
            os.makedirs("/etc/netns/" + ns, exist_ok=True)
            self.made.append(ns)
            with open("/etc/netns/%s/resolv.conf" % ns, "w") as f:
                f.write("nameserver 127.0.0.1\n")
            run("ip netns add " + ns)
        c, n = "ip -n %s " % self.client, "ip -n %s " % self.node
        run(c + "link set lo up")
        run(n + "link set lo up")
        run(n + "addr add %s/32 dev lo" % SERVICE)
        if self.origin:
            o = "ip -n %s " % self.origin
            run(o + "link set lo up")
            run(n + "link add o0 type veth peer name o1 netns %s" % self.origin)
            run(n + "addr add %s/24 dev o0" % ORIGIN_LINK[0])
            run(o + "addr add %s/24 dev o1" % ORIGIN_LINK[1])
            run(n + "link set o0 up")
            run(o + "link set o1 up")
        for i, (cdev, caddr, ndev, naddr) in enumerate(LINKS[:links]):
            run(c + "link add %s type veth peer name %s netns %s" % (cdev, ndev, self.node))
            run(c + "addr add %s/24 dev %s" % (caddr, cdev))
            run(n + "addr add %s/24 dev %s" % (naddr, ndev))
            run(c + "link set %s up" % cdev)
            run(n + "link set %s up" % ndev)
            run(c + "route add %s/32 via %s dev %s metric %d" % (SERVICE, naddr, cdev, 10 * i))
            for ns, dev in ((self.client, cdev), (self.node, ndev)):
                # GRO on: the veth hands coalesced datagrams to a socket
                # that asks for them, as a real interface does.
                if self.offloads_on:
                    run("ip netns exec %s ethtool -K %s gro on" % (ns, dev), check=False)
                    continue
                # Without segmentation offload every datagram crosses the
                # link as sent; each feature is tried alone, as far as the
                # veth lets it go.
                for feat in ("tx-udp-segmentation", "generic-segmentation-offload",
                             "generic-receive-offload", "rx-udp-gro-forwarding", "rx-gro-list"):
                    run("ip netns exec %s ethtool -K %s %s off" % (ns, dev, feat), check=False)
        run("ip netns exec %s sysctl -qw net.ipv4.conf.all.rp_filter=0 "
            "net.ipv4.conf.default.rp_filter=0" % self.client)

    def offloads(self, dev="wl0"):
        out = run("ip netns exec %s ethtool -k %s" % (self.client, dev), check=False)
        keep = ("tx-udp-segmentation", "generic-segmentation-offload", "generic-receive-offload")
        return ", ".join(l.strip() for l in out.splitlines() if l.strip().startswith(keep))

    def spawn(self, ns, argv, log):
        p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdin=subprocess.DEVNULL,
                             stdout=open(log, "w"), stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def close(self):
        # A second Ctrl-C must not cut the clean-up short.
        old = [signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM)]
        try:
            self._close()
        finally:
            signal.signal(signal.SIGINT, old[0])
            signal.signal(signal.SIGTERM, old[1])

    def _close(self):
        for p in list(self.procs):
            try:
                self.stop(p)
            except Exception:
                pass
        for ns in self.made:
            run("ip netns del " + ns, check=False)
            for f in ("resolv.conf",):
                try:
                    os.unlink("/etc/netns/%s/%s" % (ns, f))
                except OSError:
                    pass
            try:
                os.rmdir("/etc/netns/" + ns)
            except OSError:
                pass
        self.made = []


def wait_for(path, pattern, seconds, proc=None):
    end = time.time() + seconds
    while time.time() < end:
        with open(path) as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(path) as f:
        raise RuntimeError("no %r in %s:\n%s" % (pattern, path, f.read()[-2000:]))


class Node:
    def __init__(self, bed, args):
        self.bed = bed
        tok = os.path.join(bed.tmp, "tokens")
        with open(tok, "w") as f:
            f.write("tok-bench\n")
        names = os.path.join(bed.tmp, "names")
        with open(names, "w") as f:
            f.write("source.bench %s\n" % SERVICE)
        self.sock = os.path.join(bed.tmp, "node%d.sock" % len(bed.procs))
        self.log = os.path.join(bed.tmp, "node%d.log" % len(bed.procs))
        self.p = bed.spawn(bed.node, [os.path.join(bed.build, "tools/node/access_node"),
                                      "--listen", SERVICE + ":0", "--tokens", tok, "--names", names,
                                      "--control-socket", self.sock] + args, self.log)
        self.port = int(wait_for(self.log, r"listening [\d.]+:(\d+)", 10, self.p).group(1))
        wait_for(self.log, r"control ", 10, self.p)

    def command(self, line):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.sock)
        s.sendall(line.encode() + b"\n")
        s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
        s.close()
        return out.decode()

    def paths(self):
        """path id -> {addr, state, policy, rtt_us, out_packets} of the only connection."""
        res = {}
        for m in re.finditer(r"path (\d+) addr (\S+) state (\d+) policy (\d+) rtt_us (\d+) "
                             r"in (\d+)/\d+ out (\d+)/", self.command("stats")):
            res[int(m.group(1))] = {"addr": m.group(2), "state": int(m.group(3)),
                                    "policy": int(m.group(4)), "rtt_us": int(m.group(5)),
                                    "in": int(m.group(6)), "out": int(m.group(7))}
        return res


def start_host(bed, node, mode, links, socks_port=1080, cleartext=False, log_level=0,
               chunk_mib=0):
    """The engine's host process; its packets sealed unless cleartext, the
    engine's lines in its log from `log_level` (0: none). With `chunk_mib`
    the log goes into numbered pieces of that size (p.log is the first;
    see SoakLog), so a long debug log can be cut from the front."""
    tok = os.path.join(bed.tmp, "host-token")
    with open(tok, "w") as f:
        f.write("tok-bench\n")
    argv = [os.path.join(bed.build, "bench/e2e/e2e_host"), "--node", "%s:%d" % (SERVICE, node.port),
            "--token-file", tok, "--mode", str(mode), "--socks", "127.0.0.1:%d" % socks_port,
            "--wifi", "wl0"]
    if links > 1:
        argv += ["--cellular", "ww0"]
    if cleartext:
        argv += ["--cleartext"]
    if log_level:
        argv += ["--log-level", str(log_level)]
    log = os.path.join(bed.tmp, "host%d.log" % len(bed.procs))
    if chunk_mib:
        prefix = log + "."
        p = subprocess.Popen(["ip", "netns", "exec", bed.client] + argv, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        bed.procs.append(p)
        splitter = subprocess.Popen(["split", "-b", "%dM" % chunk_mib, "-d", "-a", "5", "-",
                                     prefix], stdin=p.stdout)
        p.stdout.close()  # the splitter's now
        bed.procs.append(splitter)
        p.log, p.prefix = prefix + "00000", prefix
        end = time.time() + 10
        while not os.path.exists(p.log) and time.time() < end:
            time.sleep(0.05)
    else:
        p = bed.spawn(bed.client, argv, log)
        p.log = log
    wait_for(p.log, r"ready", 20, p)
    return p


def start_source(bed):
    log = os.path.join(bed.tmp, "source.log")
    p = bed.spawn(bed.service, [PY, PEERS, "serve", "--addr", bed.http_addr, "--http-port", str(HTTP_PORT),
                             "--udp-port", str(UDP_PORT), "--sink-port", str(SINK_PORT)], log)
    wait_for(log, r"serving", 10, p)
    return p


def curl(bed, proxy, size):
    """Fetches `size` bytes through the proxy option given; (bytes, seconds)."""
    pin = "taskset -c %s " % bed.curl_cpus if bed.curl_cpus else ""
    out = run("ip netns exec %s %scurl -s -S %s -o /dev/null -w '%%{size_download} %%{time_total}' "
              "http://%s:%d/%d" % (bed.client, pin, proxy, bed.http_addr, HTTP_PORT, size))
    got, secs = out.split()
    if int(got) != size:
        raise RuntimeError("fetch through %s got %s of %d bytes" % (proxy, got, size))
    return int(got), float(secs)


def measure(bed, proxy, size, pids):
    """One fetch: throughput (bytes/s), CPU seconds per GiB of each pid and
    the fetch's seconds."""
    before = [cpu_seconds(p) for p in pids]
    got, secs = curl(bed, proxy, size)
    time.sleep(0.3)  # socat's per-connection child is reaped into the parent's figures
    after = [cpu_seconds(p) for p in pids]
    return got / secs, [(a - b) / (got / GIB) for a, b in zip(after, before)], secs


def udp_rcvbuf_errors(ns):
    """Datagrams the namespace's UDP sockets dropped for a full receive buffer."""
    lines = [l.split() for l in run("ip netns exec %s cat /proc/net/snmp" % ns).splitlines()
             if l.startswith("Udp:")]
    return int(dict(zip(lines[0], lines[1]))["RcvbufErrors"])


def retransmissions(node):
    return sum(int(m) for m in re.findall(r" retx (\d+)", node.command("stats")))


def pin(pid, cpus):
    """Pins a process and its threads to CPUs (a number or a list such as
    "2,3"); nothing when cpus is None."""
    if cpus is not None:
        run("taskset -a -p -c %s %d" % (cpus, pid), check=False)


def ratio_table(head, base, rows, digits, ratio_digits):
    """Each (name, value, baseline) row with value / baseline."""
    print("%-30s %12s %12s %10s" % ("", head, base, "ratio"))
    for name, v, b in rows:
        print("%-30s %12.*f %12.*f %10.*f" % (name, digits, v, digits, b, ratio_digits,
                                              v / b if b else float("nan")))


def median_run(runs):
    """The run with the median throughput."""
    return sorted(runs, key=lambda r: r[0])[len(runs) // 2]


def pin_layout(a, bed, host_pids, node, source):
    """The bulk layout: the hosts on --pin's first CPU, the node on its second;
    of the CPUs left, the HTTP source on the first and curl on the last (with
    one to spare, they share it). Returns (cpus, others)."""
    cpus = [int(c) for c in a.pin.split(",")] if a.pin else [None, None]
    for pid in host_pids:
        pin(pid, cpus[0])
    pin(node.p.pid, cpus[1])
    others = sorted(os.sched_getaffinity(0) - set(cpus))
    if a.pin and others:
        bed.curl_cpus = str(others[-1])
        pin(source.pid, others[0])
    return cpus, others


def bench_bulk(a, tmp):
    print("== bulk TCP over one link: %d MiB per fetch, median of %d, engine in mode %d, packets "
          "sealed (AES-128-GCM) and, beside them, in cleartext mode" % (a.bulk_mib, a.reps, a.bulk_mode))
    bed = Bed(1, a.build, tmp, a.offloads, origin=True)
    try:
        print("offloads on wl0: " + bed.offloads())
        source = start_source(bed)
        node = Node(bed, [])
        # Two hosts, one per protection, each with its own proxy port and
        # connection to the node; the runs alternate so both see the same load.
        hosts = {"sealed": start_host(bed, node, a.bulk_mode, 1, 1080),
                 "cleartext": start_host(bed, node, a.bulk_mode, 1, 1081, cleartext=True)}
        proxies = {"sealed": "--socks5 127.0.0.1:1080", "cleartext": "--socks5 127.0.0.1:1081"}
        # The hosts and the node on CPUs of their own, the relays on the
        # node's, so each side of the link gets one core. The HTTP source
        # and curl stay off both: on a shared core they would slow the side
        # they land on and blur its CPU figure.
        cpus, others = pin_layout(a, bed, [h.pid for h in hosts.values()], node, source)
        relay = LINKS[0][3]
        socat = bed.spawn(bed.node, ["socat", "-b", "1048576", "TCP-LISTEN:9001,bind=%s,reuseaddr,fork" % relay,
                                     "TCP:%s:%d" % (bed.http_addr, HTTP_PORT)], os.path.join(tmp, "socat.log"))
        micro = bed.spawn(bed.node, ["microsocks", "-i", relay, "-p", "9002"],
                          os.path.join(tmp, "microsocks.log"))
        time.sleep(0.5)
        for p in (socat, micro):
            pin(p.pid, cpus[1])
        size = a.bulk_mib << 20
        for proxy in proxies.values():
            curl(bed, proxy, 1 << 20)  # warm up the path
        runs = {"sealed": [], "cleartext": [], "socat": [], "microsocks": []}
        for _ in range(a.reps):
            for prot in ("sealed", "cleartext"):
                drops = [udp_rcvbuf_errors(ns) for ns in (bed.client, bed.node)]
                retx = retransmissions(node)
                r = measure(bed, proxies[prot], size, [hosts[prot].pid, node.p.pid])
                drops = [udp_rcvbuf_errors(ns) - d for ns, d in zip((bed.client, bed.node), drops)]
                # The node's CPU share: its CPU time over the fetch's time.
                share = r[1][1] * (size / GIB) / r[2]
                runs[prot].append(r + (share, retransmissions(node) - retx, drops))
                print("  engine %-9s run: %.1f MB/s, host %.2f node %.2f s/GiB, node CPU share %.0f%%%s, "
                      "node retransmissions %d, receive buffer drops client %d node %d"
                      % (prot, r[0] / 1e6, r[1][0], r[1][1], 100 * share,
                         " (node-bound)" if share >= NODE_BOUND else "", runs[prot][-1][4],
                         drops[0], drops[1]))
            runs["socat"].append(measure(bed, "--connect-to ::%s:9001" % relay, size, [socat.pid]))
            runs["microsocks"].append(measure(bed, "--socks5 %s:9002" % relay, size, [micro.pid]))
        e, c, s, m = (median_run(runs[k]) for k in ("sealed", "cleartext", "socat", "microsocks"))
        mb = lambda r: r / 1e6
        nan = float("nan")
        div = lambda x, y: x / y if y else nan
        row = lambda name, vals, fmt="%12.2f": print(
            "%-34s" % name + "".join((fmt % v) if v is not None else "%12s" % "" for v in vals))
        print("%-34s %12s %12s %12s %12s" % ("", "engine", "cleartext", "socat", "microsocks"))
        bound = [r[3] >= NODE_BOUND for r in (e, c)]
        row("throughput MB/s", [mb(e[0]), mb(c[0]), mb(s[0]), mb(m[0])], "%12.1f")
        if any(bound):
            print("  node-bound (does not count): %s" % ", ".join(
                n for n, b in zip(("engine", "cleartext"), bound) if b))
        row("  engine / socat", [div(e[0], s[0]), div(c[0], s[0])], "%12.3f")
        row("  engine / microsocks", [div(e[0], m[0]), div(c[0], m[0])], "%12.3f")
        (eh, en), (ch, cn) = e[1], c[1]
        row("CPU s/GiB (engine: host+node)", [eh + en, ch + cn, s[1][0], m[1][0]])
        row("  host process (SOCKS5 + client)", [eh, ch])
        row("  node", [en, cn])
        for name, ev, cv in (("host+node", eh + en, ch + cn), ("host", eh, ch), ("node", en, cn)):
            row("  %s CPU / socat CPU" % name, [div(ev, s[1][0]), div(cv, s[1][0])])
            row("  %s CPU / microsocks CPU" % name, [div(ev, m[1][0]), div(cv, m[1][0])])
        row("  node CPU / host CPU", [div(en, eh), div(cn, ch)])
        row("node CPU share (median run) %", [100 * e[3], 100 * c[3]], "%12.0f")
        row("node retransmissions (median run)", [e[4], c[4]], "%12d")
        print("%-34s %12s %12s" % ("UDP receive buffer drops client/node", "%d/%d" % tuple(e[5]),
                                   "%d/%d" % tuple(c[5])))
        print("sealed / cleartext: throughput %.3f, host CPU per GiB %.3f, node CPU per GiB %.3f"
              % (div(e[0], c[0]), div(eh, ch), div(en, cn)))
        print("pinned: %s" % ("hosts on CPU %d, node and relays on CPU %d, source on %s, curl on %s"
                              % (cpus[0], cpus[1], others[0] if others else "any",
                                 bed.curl_cpus or "any") if a.pin else "no"))
    finally:
        bed.close()


def proc_status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def curl_many(bed, proxy, count, size, parallel, strict=True):
    """`count` fetches of `size` bytes, `parallel` at once, by one curl;
    (bytes of the whole fetches, seconds, fetches that failed or came
    short). Strict: every fetch must come whole."""
    pin = "taskset -c %s " % bed.curl_cpus if bed.curl_cpus else ""
    url = "http://%s:%d/%d" % (bed.http_addr, HTTP_PORT, size)
    start = time.time()
    out = run("ip netns exec %s %scurl -s -S --no-progress-meter -m 300 --parallel "
              "--parallel-immediate --parallel-max %d %s -w 'got=%%{size_download}\\n' %s"
              % (bed.client, pin, parallel, proxy, " ".join(["-o /dev/null " + url] * count)),
              check=strict)
    secs = time.time() - start
    sizes = [int(v) for v in re.findall(r"got=(\d+)", out)]
    whole = sum(1 for v in sizes if v == size)
    if strict and whole != count:
        raise RuntimeError("%d of %d fetches through %s came short" % (count - whole, count, proxy))
    return whole * size, secs, count - whole


def scale_run(bed, proxy, n, size, pids, host=None):
    """n downloads at once: MB/s, CPU s/GiB of each pid, the host's peak RSS (MB)."""
    if host is not None:
        with open("/proc/%d/clear_refs" % host, "w") as f:
            f.write("5")  # the peak RSS starts again from the current RSS
    before = [cpu_seconds(p) for p in pids]
    got, secs, failed = curl_many(bed, proxy, n, size, n, strict=False)
    time.sleep(0.3)  # socat's per-connection children are reaped into the parent's figures
    after = [cpu_seconds(p) for p in pids]
    peak = proc_status_kb(host, "VmHWM") / 1024.0 if host is not None else 0
    per_gib = [(a - b) / (got / GIB) if got else float("nan") for a, b in zip(after, before)]
    return got / secs / 1e6, per_gib, peak, failed


def scale_median(results):
    """The median of each figure of scale_run's results; the largest peak
    RSS and all the failed fetches."""
    mid = statistics.median
    return (mid([r[0] for r in results]),
            [mid([r[1][i] for r in results]) for i in range(len(results[0][1]))],
            max(r[2] for r in results), sum(r[3] for r in results))


def bench_scale(a, tmp):
    counts = [int(v) for v in a.scale_n.split(",")]
    print("== N downloads at once over one link: %d MiB in all at each N, engine in mode %d, "
          "node's stream limit %d" % (a.scale_mib, a.bulk_mode, 100))
    bed = Bed(1, a.build, tmp, a.offloads, origin=True)
    try:
        source = start_source(bed)
        node = Node(bed, [])
        host = start_host(bed, node, a.bulk_mode, 1)
        cpus, others = pin_layout(a, bed, [host.pid], node, source)
        relay = LINKS[0][3]
        socat = bed.spawn(bed.node, ["socat", "-b", "1048576",
                                     "TCP-LISTEN:9001,bind=%s,reuseaddr,fork,backlog=1024" % relay,
                                     "TCP:%s:%d" % (bed.http_addr, HTTP_PORT)],
                          os.path.join(tmp, "socat.log"))
        micro = bed.spawn(bed.node, ["microsocks", "-i", relay, "-p", "9002"],
                          os.path.join(tmp, "microsocks.log"))
        time.sleep(0.5)
        for p in (socat, micro):
            pin(p.pid, cpus[1])
        engine_proxy = "--socks5 127.0.0.1:1080"
        curl(bed, engine_proxy, 1 << 20)  # warm up the path
        warm_rss = proc_status_kb(host.pid, "VmRSS") / 1024.0
        # Each round runs every N once, so a ratio between two Ns compares
        # runs a few seconds apart; the table takes each figure's median.
        runs = {n: [] for n in counts}
        for rep in range(a.scale_reps):
            for n in counts:
                size = max(1, (a.scale_mib << 20) // n)
                e = scale_run(bed, engine_proxy, n, size, [host.pid, node.p.pid], host.pid)
                s = scale_run(bed, "--connect-to ::%s:9001" % relay, n, size, [socat.pid])
                m = scale_run(bed, "--socks5 %s:9002" % relay, n, size, [micro.pid])
                runs[n].append((e, s, m))
                print("  round %d, N=%d: engine %.1f MB/s (host %.2f, node %.2f s/GiB, peak RSS "
                      "%.1f MB), socat %.1f MB/s (%.2f s/GiB), microsocks %.1f MB/s (%.2f s/GiB); "
                      "failed fetches: engine %d, socat %d, microsocks %d"
                      % (rep + 1, n, e[0], e[1][0], e[1][1], e[2], s[0], s[1][0], m[0], m[1][0],
                         e[3], s[3], m[3]))
        rows = [(n,) + tuple(scale_median([r[i] for r in runs[n]]) for i in range(3))
                for n in counts]
        print("medians of %d rounds:" % a.scale_reps)
        print("%5s | %9s %9s %9s | %9s %9s %9s %9s | %9s | %9s %9s %9s | %9s"
              % ("N", "engine", "socat", "micro", "host", "node", "socat", "micro", "host RSS",
                 "MB/s", "host CPU", "node CPU", "node CPU"))
        print("%5s | %29s | %39s | %9s | %29s | %9s"
              % ("", "total MB/s", "CPU s/GiB", "peak MB", "engine / socat", "/ at N=1"))
        node_first = rows[0][1][1][1] if rows else 0
        for n, e, s, m in rows:
            r = lambda x, y: x / y if y else float("nan")
            print("%5d | %9.1f %9.1f %9.1f | %9.2f %9.2f %9.2f %9.2f | %9.1f | %9.2f %9.2f %9.2f | %9.2f"
                  % (n, e[0], s[0], m[0], e[1][0], e[1][1], s[1][0], m[1][0], e[2],
                     r(e[0], s[0]), r(e[1][0], s[1][0]), r(e[1][1], s[1][0]),
                     r(e[1][1], node_first)))
        # Short connections: whatever a connection leaves behind shows as
        # growth over the warm-up RSS.
        before_short = proc_status_kb(host.pid, "VmRSS") / 1024.0
        done = 0
        while done < a.scale_short:
            k = min(250, a.scale_short - done)
            curl_many(bed, engine_proxy, k, 1024, 20)
            done += k
        time.sleep(0.5)
        print("host RSS after warm-up %.1f MB, after %d short connections %.1f MB "
              "(%.1f MB before them, after the runs above)"
              % (warm_rss, done, proc_status_kb(host.pid, "VmRSS") / 1024.0, before_short))
        print("node stats after: %s" % " ".join(
            m.group(0) for m in re.finditer(r"streams \d+", node.command("stats"))))
        print("pinned: %s" % ("host on CPU %d, node and relays on CPU %d, source on %s, curl on %s"
                              % (cpus[0], cpus[1], others[0] if others else "any",
                                 bed.curl_cpus or "any") if a.pin else "no"))
    finally:
        bed.close()


def active_path(node, seconds=0.5):
    before = node.paths()
    time.sleep(seconds)
    after = node.paths()
    return max(after, key=lambda p: after[p]["out"] - before.get(p, {"out": 0})["out"]), after


def wait_paths(node, count, seconds=15):
    """Waits until `count` paths carried packets both ways."""
    end = time.time() + seconds
    while time.time() < end:
        live = {p: v for p, v in node.paths().items() if v["in"] > 0 and v["out"] > 0}
        if len(live) >= count:
            return live
        time.sleep(0.2)
    raise RuntimeError("paths at the node: %s" % node.paths())


def link_rtt_ms(bed, dev):
    """Median round trip of a UDP echo to the source sent over `dev` (no proxy)."""
    out = run("ip netns exec %s %s %s rtt --dev %s --target %s:%d" % (
        bed.client, PY, PEERS, dev, SERVICE, UDP_PORT))
    return json.loads(out.strip().splitlines()[-1])["rtt_ms"]


def link_of(addr):
    """The client device of a path's address."""
    ip = addr.split(":")[0]
    return next(l[0] for l in LINKS if l[1] == ip)


def failover_once(a, tmp, path0):
    bed = Bed(2, a.build, tmp, a.offloads)
    try:
        start_source(bed)
        node = Node(bed, [])
        start_host(bed, node, 7, 2)
        wait_paths(node, 2)
        out = os.path.join(tmp, "fetch.json")
        fetch = subprocess.Popen(["ip", "netns", "exec", bed.client, PY, PEERS, "fetch", "--socks",
                                  "127.0.0.1:1080", "--target", "%s:%d" % (SERVICE, HTTP_PORT),
                                  "--seconds", str(a.failover_s), "--out", out])
        bed.procs.append(fetch)
        time.sleep(1.5)
        dark, at_dark = active_path(node)
        t_dark = time.time()
        node.command("impair %d blackhole=1" % dark)
        if path0:
            node.command("impair 0 blackhole=1")
        fetch.wait(a.failover_s + 30)
        bed.procs.remove(fetch)
        after = node.paths()
        with open(out) as f:
            times = json.load(f)["times"]
        before = [t2 - t1 for t1, t2 in zip(times, times[1:]) if t2 < t_dark]
        gaps = [t2 - t1 for t1, t2 in zip(times, times[1:]) if t2 >= t_dark]
        if not gaps:
            raise RuntimeError("nothing arrived after the blackhole")
        # The path that carried the download afterwards, and its link's RTT.
        surv = max((p for p in after if p != dark),
                   key=lambda p: after[p]["out"] - at_dark.get(p, {"out": 0})["out"])
        dev = link_of(after[surv]["addr"])
        return {"gap": max(gaps) * 1000, "steady": max(before or [0]) * 1000,
                "dark": "%s%d (%s)" % ("0+" if path0 else "", dark, link_of(at_dark[dark]["addr"])),
                "surv": "%d (%s)" % (surv, dev), "rtt": link_rtt_ms(bed, dev),
                "probe_rtt": after[surv]["rtt_us"] / 1000.0,
                "policy": after[dark]["policy"]}
    finally:
        bed.close()


def bench_failover(a, tmp):
    print("== failover, fast-switching mode over two links, default ping period; %d runs each"
          % a.failover_reps)
    for path0, case in ((False, "the data path"), (True, "path 0 with the data path")):
        print("-- dark: %s" % case)
        print("%-12s %-10s %10s %10s %12s %12s %10s %8s" % (
            "blackholed", "then on", "gap ms", "steady ms", "link RTT ms", "probe RTT ms",
            "gap/RTT", "policy"))
        runs = []
        for _ in range(a.failover_reps):
            r = failover_once(a, tmp, path0)
            runs.append(r)
            print("%-12s %-10s %10.1f %10.1f %12.3f %12.3f %10.0f %8d" % (
                r["dark"], r["surv"], r["gap"], r["steady"], r["rtt"], r["probe_rtt"],
                r["gap"] / r["rtt"], r["policy"]))
        gap = statistics.median(r["gap"] for r in runs)
        rtt = statistics.median(r["rtt"] for r in runs)
        print("median gap %.1f ms, median surviving link RTT %.3f ms (UDP echo, no proxy), "
              "ratio %.0f" % (gap, rtt, gap / rtt))
    print("(gap: longest time between two reads after the blackhole; steady: the same before "
          "it; policy 1: the node suspended the dark path)")


def echo_run(a, tmp, mode):
    """UDP echo through the proxy over two links with 2% loss on every path."""
    bed = Bed(2, a.build, tmp, a.offloads)
    try:
        start_source(bed)
        node = Node(bed, ["--impair", "all:loss=0.02"])
        start_host(bed, node, mode, 2)
        wait_paths(node, 3)
        before = node.paths()
        out = run("ip netns exec %s %s %s echo --socks 127.0.0.1:1080 --target %s:%d --count %d "
                  "--interval-ms %g" % (bed.client, PY, PEERS, SERVICE, UDP_PORT, a.echo_count,
                                        a.echo_interval_ms))
        after = node.paths()
        res = json.loads(out.strip().splitlines()[-1])
        # Packets each path carried during the run, each way: which paths the
        # echoes took.
        res["paths"] = ", ".join("%d %s in %d out %d" % (
            p, v["addr"].split(":")[0], v["in"] - before.get(p, {"in": 0})["in"],
            v["out"] - before.get(p, {"out": 0})["out"]) for p, v in sorted(after.items()))
        return res
    finally:
        bed.close()


def bench_redundant(a, tmp):
    print("== redundant mode, UDP echo through SOCKS5 UDP ASSOCIATE, %d requests every %g ms, "
          "2%% loss on every path" % (a.echo_count, a.echo_interval_ms))
    # Both runs on the same two links with the same loss on every path id.
    # Redundant: the client sends each datagram on both links' paths, the
    # node on every live path (path 0 too). The baseline is the bonding
    # mode, which carries each datagram on the one stream path.
    two = echo_run(a, tmp, 2)
    one = echo_run(a, tmp, 1)
    print("packets per path, redundant: %s" % two["paths"])
    print("packets per path, one path:  %s" % one["paths"])
    print("%-30s %12s %12s %10s" % ("", "redundant", "one path", "ratio"))
    print("%-30s %12.4f %12.4f %10.3f" % ("echo loss rate", two["loss"], one["loss"],
                                        two["loss"] / one["loss"] if one["loss"] else float("nan")))
    for k, name in (("rtt_p50_ms", "RTT p50 ms"), ("rtt_p99_ms", "RTT p99 ms")):
        print("%-30s %12.3f %12.3f %10.3f" % (name, two[k], one[k], two[k] / one[k]))


def bench_vpn(a, tmp):
    print("== provider messages through zv-tunnel-hostd and the test extension, 1 KiB echoed, %d round trips"
          % a.vpn_count)
    ns = "zvvpn%d" % os.getpid()
    d = os.path.join(tmp, "vpn")
    os.makedirs(os.path.join(d, "state"), exist_ok=True)
    reg = os.path.join(d, "registry.json")
    ext = os.path.join(a.build, "tools", "tunnel_hostd", "zv_test_extension")
    with open(reg, "w") as f:
        json.dump({"allowedUids": [0], "providers": {"com.bench.ext": {"executable": ext, "args": []}}}, f)
    os.chmod(reg, 0o644)
    sock = os.path.join(d, "hostd.sock")
    subprocess.run(["ip", "netns", "add", ns], check=True)
    daemon = None
    try:
        daemon = subprocess.Popen(["ip", "netns", "exec", ns,
                                   os.path.join(a.build, "tools", "tunnel_hostd", "zv-tunnel-hostd"),
                                   "--socket", sock, "--registry", reg, "--state", os.path.join(d, "state")],
                                  stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(sock):
                break
            time.sleep(0.01)
        env = dict(os.environ, ZV_DATA_DIR=d)
        out = subprocess.run([os.path.join(a.build, "bench", "e2e", "vpn_rtt"), sock, str(a.vpn_count)],
                             check=True, capture_output=True, text=True, env=env).stdout
        r = json.loads(out.strip().splitlines()[-1])
        ratio_table("tunnel host", "bare socket",
                    [(name, r["vpn_" + k], r["bare_" + k])
                     for k, name in (("p50_us", "round trip p50 us"), ("p99_us", "round trip p99 us"))], 1, 2)
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        subprocess.run(["ip", "netns", "del", ns])
    bench_vpn_packets(a, tmp)
    bench_vpn_startstop(a, tmp)


VPN_FAR_PORT, VPN_BASE_PORT, VPN_SINK_PORT = 5555, 5556, 7100
VPN_DST, BASE_DST = "10.75.200.1", "10.75.201.1"  # behind the far relays, on the node's loopback


def pps_run(bed, pps, dst, echo, seconds):
    """One timed run to dst: packets/s received at the sink (one way) or
    echoed back to the sender."""
    log = os.path.join(bed.tmp, "sink%d.log" % len(bed.procs))
    argv = [pps, "sink", "%s:%d" % (dst, VPN_SINK_PORT)] + (["echo"] if echo else [])
    sink = subprocess.Popen(["ip", "netns", "exec", bed.node] + argv, stdin=subprocess.PIPE,
                            stdout=open(log, "w"), stderr=subprocess.STDOUT)
    bed.procs.append(sink)
    wait_for(log, r"listening", 10, sink)
    to = "%s:%d" % (dst, VPN_SINK_PORT)
    cmd = [pps, "echo", to, "1400", str(seconds), "32"] if echo else [pps, "send", to, "1400", str(seconds)]
    out = subprocess.run(["ip", "netns", "exec", bed.client] + cmd, check=True, capture_output=True,
                         text=True).stdout
    sent = json.loads(out.strip().splitlines()[-1])
    sink.stdin.close()
    sink.wait(10)
    bed.procs.remove(sink)
    got = json.loads(open(log).read().strip().splitlines()[-1])
    if echo:
        return sent["echoed"] / sent["seconds"]
    return got["received"] / got["seconds"] if got["seconds"] else 0.0


def bench_vpn_packets(a, tmp):
    print("== 1400-byte UDP through a TUN device: the tunnel host's, carried by the demo extension, "
          "next to the same relay on TUN devices made by hand; median of %d runs of %g s"
          % (a.reps, a.vpn_pps_s))
    ext = os.path.join(a.build, "tools", "vpn-ext", "vpn-ext")
    pps = os.path.join(a.build, "bench", "e2e", "vpn_pps")
    d = os.path.join(tmp, "vpn-pps")
    os.makedirs(os.path.join(d, "state"), exist_ok=True)
    os.makedirs(os.path.join(d, "app"), mode=0o700, exist_ok=True)
    bed = Bed(1, a.build, tmp, a.offloads)
    try:
        c, n = "ip -n %s " % bed.client, "ip -n %s " % bed.node
        client_ip = LINKS[0][1]
        # The far ends: a relay on a TUN device in the node namespace for each.
        for dev, inner, dst in (("zvfar", "10.0.0.0/30", VPN_DST), ("zvbasen", "10.0.1.0/30", BASE_DST)):
            run(n + "tuntap add %s mode tun" % dev)
            run(n + "link set %s up" % dev)
            run(n + "route add %s dev %s" % (inner, dev))
            run(n + "addr add %s/32 dev lo" % dst)
        run("ip netns exec %s sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"
            % bed.node)
        for dev, port in (("zvfar", VPN_FAR_PORT), ("zvbasen", VPN_BASE_PORT)):
            bed.spawn(bed.node, [ext, "relay", "--tun", dev, "--local", "%s:%d" % (SERVICE, port)],
                      os.path.join(tmp, "relay-%s.log" % dev))
        # Made by hand on the client side: the baseline's TUN device and relay.
        run(c + "tuntap add zvbase mode tun")
        run(c + "addr add 10.0.1.1/30 dev zvbase")
        run(c + "link set zvbase up")
        run(c + "route add %s/32 dev zvbase" % BASE_DST)
        bed.spawn(bed.client, [ext, "relay", "--tun", "zvbase", "--local", "%s:%d" % (client_ip, VPN_BASE_PORT),
                               "--far", "%s:%d" % (SERVICE, VPN_BASE_PORT)], os.path.join(tmp, "relay-base.log"))
        # The tunnel host and the demo extension; the app starts the tunnel.
        reg = os.path.join(d, "registry.json")
        with open(reg, "w") as f:
            json.dump({"allowedUids": [0], "providers": {"com.bench.vpnext": {
                "executable": ext, "args": ["--far", "%s:%d" % (SERVICE, VPN_FAR_PORT)]}}}, f)
        os.chmod(reg, 0o644)
        sock = os.path.join(d, "hostd.sock")
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        bed.spawn(bed.client, [os.path.join(a.build, "tools", "tunnel_hostd", "zv-tunnel-hostd"),
                               "--socket", sock, "--registry", reg, "--state", os.path.join(d, "state"),
                               "--resolv-conf", os.path.join(d, "resolv.conf")], os.path.join(tmp, "hostd.log"))
        for _ in range(500):
            if os.path.exists(sock):
                break
            time.sleep(0.01)
        app_log = os.path.join(tmp, "pps-app.log")
        app = subprocess.Popen([pps, "tunnel", sock, VPN_DST + "/24", SERVICE], stdin=subprocess.PIPE,
                               stdout=open(app_log, "w"), stderr=subprocess.STDOUT,
                               env=dict(os.environ, ZV_DATA_DIR=os.path.join(d, "app")))
        bed.procs.append(app)
        wait_for(app_log, r"ready", 15, app)
        rows = []
        for echo, name in ((False, "one way packets/s"), (True, "echoed packets/s")):
            tun = sorted(pps_run(bed, pps, VPN_DST, echo, a.vpn_pps_s) for _ in range(a.reps))
            base = sorted(pps_run(bed, pps, BASE_DST, echo, a.vpn_pps_s) for _ in range(a.reps))
            rows.append((name, tun[len(tun) // 2], base[len(base) // 2]))
        app.stdin.close()
        app.wait(10)
        bed.procs.remove(app)
        ratio_table("tunnel host", "by hand", rows, 0, 3)
    finally:
        bed.close()


def bench_vpn_startstop(a, tmp):
    print("== VPN start, stop and restart while connected: ZvAccClient against the platform layer alone "
          "(zv-tunnel-hostd, demo extension), medians of %d" % a.vpn_reps)
    ns = "zvvss%d" % os.getpid()
    d = os.path.join(tmp, "vpnss")
    os.makedirs(os.path.join(d, "state"), exist_ok=True)
    os.makedirs(os.path.join(d, "app"), exist_ok=True)
    reg = os.path.join(d, "registry.json")
    with open(reg, "w") as f:
        json.dump({"allowedUids": [0], "providers": {"com.bench.vpnext": {
            "executable": os.path.join(a.build, "tools", "vpn-ext", "vpn-ext"), "args": []}}}, f)
    os.chmod(reg, 0o644)
    resolv = os.path.join(d, "resolv.conf")
    open(resolv, "w").write("nameserver 127.0.0.1\n")
    sock = os.path.join(d, "hostd.sock")
    subprocess.run(["ip", "netns", "add", ns], check=True)
    daemon = None
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        daemon = subprocess.Popen(["ip", "netns", "exec", ns,
                                   os.path.join(a.build, "tools", "tunnel_hostd", "zv-tunnel-hostd"),
                                   "--socket", sock, "--registry", reg, "--state", os.path.join(d, "state"),
                                   "--resolv-conf", resolv], stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(sock):
                break
            time.sleep(0.01)
        env = dict(os.environ, ZV_DATA_DIR=os.path.join(d, "app"), ZV_TUNNEL_HOST_SOCKET=sock)
        out = subprocess.run(["ip", "netns", "exec", ns,
                              os.path.join(a.build, "bench", "e2e", "vpn_startstop"), sock, "com.bench.vpnext",
                              str(a.vpn_reps)], check=True, capture_output=True, text=True, env=env).stdout
        r = json.loads(out.strip().splitlines()[-1])
        ratio_table("SDK", "platform",
                    [(name, r["sdk_" + k], r["bare_" + k])
                     for k, name in (("start_ms", "start to started ms"), ("stop_ms", "stop to disconnected ms"),
                                     ("restart_ms", "restart while connected ms"))], 2, 2)
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        subprocess.run(["ip", "netns", "del", ns])



def default_pin():
    cpus = sorted(os.sched_getaffinity(0))
    return "%d,%d" % (cpus[-1], cpus[-2]) if len(cpus) >= 4 else ""


PROBE_PORT = 7100


class Echo:
    """The probe server (tools/probe-echo) on SERVICE:PROBE_PORT in the node namespace."""

    def __init__(self, bed):
        self.sock = os.path.join(bed.tmp, "echo%d.sock" % len(bed.procs))
        log = os.path.join(bed.tmp, "echo%d.log" % len(bed.procs))
        binary = os.path.join(bed.build, "tools/probe-echo/probe-echo")
        if not os.access(binary, os.X_OK):
            raise RuntimeError("no probe server (needs Go): %s" % binary)
        p = subprocess.Popen(["ip", "netns", "exec", bed.node, binary, "--listen",
                              "%s:%d" % (SERVICE, PROBE_PORT), "--control", self.sock],
                             stdin=subprocess.PIPE, stdout=open(log, "w"), stderr=subprocess.STDOUT)
        bed.procs.append(p)
        wait_for(log, r"listen", 10, p)

    def control(self, req):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.sock)
        s.sendall(json.dumps(req).encode() + b"\n")
        out = b""
        while not out.endswith(b"\n"):
            b = s.recv(1 << 20)
            if not b:
                break
            out += b
        s.close()
        return json.loads(out)


def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def measure_run(a, tmp, kind, interval, seconds, proxied, delay_ms, silent=False):
    bed = Bed(2, a.build, tmp, a.offloads)
    try:
        echo = Echo(bed)
        echo.control({"cmd": "set", "silent": silent, "delay_ms": delay_ms})
        argv = ["ip", "netns", "exec", bed.client, os.path.join(a.build, "bench/e2e/e2e_measure"),
                kind, "--probe", "%s:%d" % (SERVICE, PROBE_PORT), "--interval", str(interval),
                "--seconds", str(seconds), "--link", "1,wl0,10.75.1.2", "--link", "0,ww0,10.75.2.2"]
        if proxied:
            node = Node(bed, [])
            start_host(bed, node, 2, 2)
            wait_paths(node, 3)
            argv += ["--proxy", "127.0.0.1:1080"]
        out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
        res = json.loads(out.strip().splitlines()[-1])
        reqs = echo.control({"cmd": "requests"})["requests"]
        gaps = []
        for name in ("1", "0", "Redundant"):
            t = [r["time_us"] for r in reqs if r["name"] == name]
            gaps += [abs((y - x) / 1000.0 - interval) for x, y in zip(t, t[1:])]
        res["probes"] = len(reqs)
        res["gap_p50"], res["gap_p99"] = pct(gaps, 0.5), pct(gaps, 0.99)
        errs = [r - delay_ms for r in res["rtts"]]
        res["rtt_p50"], res["rtt_p99"] = pct(errs, 0.5), pct(errs, 0.99)
        res["cpu_per_1000"] = res["cpu_s"] / (len(reqs) / 1000.0) if reqs else float("nan")
        return res
    finally:
        bed.close()


def bench_measure(a, tmp):
    delay = 20
    for interval, seconds in ((100, a.measure_s), (1000, a.measure_s * 3)):
        print("== measurement, two links and the proxied redundant path, every %d ms for %d s, "
              "probe server delay %d ms" % (interval, seconds, delay))
        svc = measure_run(a, tmp, "service", interval, seconds, True, delay)
        bare = measure_run(a, tmp, "bare", interval, seconds, True, delay)
        print("%-32s %12s %12s" % ("", "service", "bare loop"))
        print("%-32s %12d %12d" % ("probes at the server", svc["probes"], bare["probes"]))
        for k, name in (("gap_p50", "send-gap error p50 ms"), ("gap_p99", "send-gap error p99 ms"),
                        ("cpu_per_1000", "CPU s per 1000 probes"),
                        ("rtt_p50", "RTT error p50 ms"), ("rtt_p99", "RTT error p99 ms")):
            print("%-32s %12.4f %12.4f" % (name, svc[k], bare[k]))
    print("== measurement memory, two links every 100 ms for %d s" % (a.measure_s * 2))
    silent = measure_run(a, tmp, "service", 100, a.measure_s * 2, False, 0, silent=True)
    answering = measure_run(a, tmp, "service", 100, a.measure_s * 2, False, 0)
    print("%-32s %12s %12s" % ("", "silent", "answering"))
    print("%-32s %12d %12d" % ("RSS growth kB", silent["rss_kb_end"] - silent["rss_kb_start"],
                               answering["rss_kb_end"] - answering["rss_kb_start"]))


def advice_run(a, tmp, kind):
    """One measuring process for one fault kind; its JSON lines."""
    bed = Bed(2, a.build, tmp, a.offloads)
    try:
        echo = Echo(bed)
        argv = [os.path.join(a.build, "bench/e2e/e2e_advice"), kind,
                "--probe", "%s:%d" % (SERVICE, PROBE_PORT), "--echo-ctl", echo.sock,
                "--wifi-ip", LINKS[0][1], "--reps", str(a.advice_reps),
                "--interval", "100", "--time", "1000", "--ping-timeout", "300",
                "--delay-remind", "1000", "--rtt", "90", "--delay", "150"]
        if kind != "slow":
            node = Node(bed, [])
            argv += ["--node", "%s:%d" % (SERVICE, node.port), "--token", "tok-bench"]
        data = os.path.join(tmp, "advice-" + kind)
        os.makedirs(data, exist_ok=True)
        r = subprocess.run(["ip", "netns", "exec", bed.client] + argv, capture_output=True,
                           text=True, env=dict(os.environ, ZV_DATA_DIR=data),
                           timeout=60 + 40 * a.advice_reps)
        runs = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]
        if r.returncode != 0 or len(runs) != a.advice_reps:
            raise RuntimeError("e2e_advice %s: rc %d\n%s" % (kind, r.returncode, r.stderr[-2000:]))
        return runs
    finally:
        bed.close()


def bench_measure_advice(a, tmp):
    print("== measurement advice latency through ZvAccClient (SOCKS5), %d runs each: interval "
          "100 ms, time 1000 ms, pingTimeout 300 ms, delayRemindTime 1000 ms, rtt 90 ms"
          % a.advice_reps)
    cases = (("slow", "slow master from the start -> onStartZvAcc(1)",
              "selection 1500 + time + interval"),
             ("silent", "silent acceleration path -> onAccException(-6)",
              "lossCount 4 x interval + pingTimeout"),
             ("lost", "lost link -> onStopZvAcc(1)", "debounce 500 + delayRemindTime"))
    print("%-56s %10s %10s %10s %8s" % ("fault -> callback", "SDK ms", "bare ms", "bound ms",
                                         "SDK/bare"))
    for kind, name, bound in cases:
        runs = advice_run(a, tmp, kind)
        for r in runs:
            print("  %-54s %10.1f %10.1f %10d" % ("run %d" % r["rep"], r["sdk_ms"], r["bare_ms"],
                                                  r["bound_ms"]))
        sdk = statistics.median(r["sdk_ms"] for r in runs)
        bare = statistics.median(r["bare_ms"] for r in runs)
        print("%-56s %10.1f %10.1f %10d %8.2f" % (name + " (median)", sdk, bare,
                                                 runs[0]["bound_ms"],
                                                 sdk / bare if bare > 0 else float("nan")))
        print("  bound: %s" % bound)
    print("(from the fault to the callback on the host's queue; bare: the same fault noticed by "
          "a bare loop in the same process; -1: not seen)")


SOAK_KINDS = (("get", "fetch", 4, 32 << 20), ("raw", "raw upload", 2, 64 << 20),
              ("post", "POST", 2, 32 << 20))


class SoakTransfers:
    """Loops of transfers through the proxy by name, every byte checked:
    fetches, raw uploads into the sink and HTTP POSTs (SOAK_KINDS: kind,
    name, loops, bytes). Counts per minute how each ended, the longest gap
    in any transfer, and marks a transfer frozen when it moved nothing for
    `frozen_s` while others moved (its connection alive): printed once with
    its stream, and `on_frozen` runs (it keeps the host's log)."""

    ENDS = ("whole", "reset", "short", "wrong", "gave-up")

    def __init__(self, bed, frozen_s, log, on_frozen):
        import threading
        self.bed, self.frozen_s, self.log, self.on_frozen = bed, frozen_s, log, on_frozen
        self.lock = threading.Lock()
        self.counts = {}  # (kind, end) -> count in this minute
        self.frozen = 0
        self.gap = 0.0
        self.last_any = time.time()  # the last time any transfer moved
        self.active = {}  # id -> dict(kind, port, bytes, last, frozen)
        self.next_id = 0
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._loop, args=(k, size), daemon=True)
                        for k, _, loops, size in SOAK_KINDS for _ in range(loops)]
        self.threads.append(threading.Thread(target=self._watch, daemon=True))
        for t in self.threads:
            t.start()

    def _loop(self, kind, size):
        port = SINK_PORT if kind == "raw" else HTTP_PORT
        while not self.stop.is_set():
            p = subprocess.Popen(["ip", "netns", "exec", self.bed.client, PY, PEERS, "xfer",
                                  "--socks", "127.0.0.1:1080", "--kind", kind, "--bytes",
                                  str(size), "--target", "source.bench:%d" % port,
                                  "--seconds", str(self.frozen_s * 6)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            with self.lock:
                tid = self.next_id
                self.next_id += 1
                t = self.active[tid] = {"kind": kind, "port": 0, "bytes": 0, "last": time.time(),
                                        "frozen": False}
            end = "reset"
            for line in p.stdout:
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                now = time.time()
                with self.lock:
                    if "port" in msg:
                        t["port"] = msg["port"]
                    if msg.get("bytes", 0) > t["bytes"]:
                        self.gap = max(self.gap, now - t["last"])
                        t["bytes"], t["last"] = msg["bytes"], now
                        self.last_any = now
                    if "end" in msg:
                        end = msg["end"]
            p.wait()
            with self.lock:
                del self.active[tid]
                if end != "whole":
                    self.gap = max(self.gap, time.time() - t["last"])
                key = (kind, end)
                self.counts[key] = self.counts.get(key, 0) + 1

    def _watch(self):
        while not self.stop.wait(1):
            now = time.time()
            found = []
            with self.lock:
                for t in self.active.values():
                    # Frozen: nothing for frozen_s while another transfer
                    # moved in that time (the connection was alive).
                    if (not t["frozen"] and now - t["last"] > self.frozen_s
                            and self.last_any > t["last"] + self.frozen_s / 2):
                        t["frozen"] = True
                        self.frozen += 1
                        found.append(dict(t))
            for t in found:
                self.on_frozen(t)

    def take(self):
        """This minute's counts by (kind, end), frozen transfers and the
        longest gap; the counts start again."""
        with self.lock:
            r = (self.counts, self.frozen, self.gap)
            self.counts, self.frozen, self.gap = {}, 0, 0.0
            return r

    def close(self):
        self.stop.set()


def soak_link_up(c, dev):
    """A link up again with its route to the service, as a network manager
    puts it back."""
    links = [l[0] for l in LINKS]
    i = links.index(dev)
    run(c + "link set %s up" % dev, check=False)
    run(c + "route replace %s/32 via %s dev %s metric %d onlink" % (
        SERVICE, LINKS[i][3], dev, 10 * i), check=False)


def soak_refuse_sends(bed, devs, on):
    """Sends to the service over `devs` refused by an nftables rule (on), or
    the rule's table removed (off)."""
    nft = "ip netns exec %s nft " % bed.client
    if not on:
        run(nft + "delete table ip zvsoak", check=False)
        return
    run(nft + "add table ip zvsoak", check=False)
    run(nft + "add chain ip zvsoak out '{ type filter hook output priority 0; }'", check=False)
    for dev in devs:
        run(nft + "add rule ip zvsoak out oifname %s ip daddr %s drop" % (dev, SERVICE),
            check=False)


def soak_flaps(c, dev, rng, stop, count, down=(0.2, 0.8), up=(0.5, 1.2)):
    for _ in range(count):
        if stop.is_set():
            break
        run(c + "link set %s down" % dev, check=False)
        stop.wait(rng.uniform(*down))
        soak_link_up(c, dev)
        stop.wait(rng.uniform(*up))


def soak_faults(bed, node, rng, stop, log):
    """A fault every 20 to 40 s until `stop` is set: blackholes at the node,
    a link down for a few seconds, both links down, a burst of ten flaps of
    one link, flaps of both links overlapping, and sends refused by a
    firewall rule on one link or on both at once (when nft is installed)."""
    import random
    import threading
    c = "ip -n %s " % bed.client
    links = [l[0] for l in LINKS]
    kinds = ["blackhole one", "blackhole both", "link down", "links down", "ten flaps",
             "both flap"]
    if shutil.which("nft"):
        kinds += ["send errors", "send errors both"]
    while not stop.wait(rng.uniform(20, 40)):
        kind = rng.choice(kinds)
        paths = node.paths()
        if kind == "link down":
            dev = rng.choice(links)
            down = rng.uniform(2, 6)
            log("%s down for %.1f s" % (dev, down))
            run(c + "link set %s down" % dev, check=False)
            stop.wait(down)
            soak_link_up(c, dev)
            continue
        if kind == "links down":
            down = rng.uniform(2, 5)
            log("both links down for %.1f s" % down)
            for dev in links:
                run(c + "link set %s down" % dev, check=False)
            stop.wait(down)
            for dev in links:
                soak_link_up(c, dev)
            continue
        if kind == "ten flaps":
            dev = rng.choice(links)
            log("%s flaps ten times in 15 s" % dev)
            soak_flaps(c, dev, rng, stop, 10)
            continue
        if kind == "both flap":
            # Each link on its own rhythm, drawn here so the seed fixes it.
            count = rng.randint(5, 12)
            log("both links flap %d times each, overlapping" % count)
            flappers = [threading.Thread(target=soak_flaps, args=(
                c, dev, random.Random(rng.random()), stop, count, (0.3, 1.5), (0.3, 1.5)))
                        for dev in links]
            for t in flappers:
                t.start()
            for t in flappers:
                t.join()
            continue
        if kind in ("send errors", "send errors both"):
            devs = links if kind == "send errors both" else [rng.choice(links)]
            length = rng.uniform(3, 20) if len(devs) > 1 else rng.uniform(5, 20)
            log("sends on %s refused for %.1f s" % (" and ".join(devs), length))
            soak_refuse_sends(bed, devs, True)
            stop.wait(length)
            soak_refuse_sends(bed, devs, False)
            continue
        devs = [rng.choice(links)] if kind == "blackhole one" else links
        with_zero = rng.random() < 0.5
        ids = [p for p, v in paths.items()
               if (p != 0 or with_zero) and v["addr"].split(":")[0] in
               [l[1] for l in LINKS if l[0] in devs]]
        if with_zero and 0 not in ids:
            ids.append(0)
        log("blackhole 2 s: %s (paths %s)" % (", ".join(devs), ids))
        for p in ids:
            node.command("impair %d blackhole=1" % p)
        stop.wait(2)
        for p in ids:  # the link's own impairment stays
            node.command("impair %d blackhole=0" % p)


def soak_link_impairments(node, specs, stop):
    """Keeps each path at its link's impairment (`specs`: link address ->
    node impairment text), as paths come, go and move between links."""
    applied = {}
    while not stop.wait(0.5):
        try:
            paths = node.paths()
        except OSError:
            continue
        for p, v in paths.items():
            spec = specs.get(v["addr"].split(":")[0])
            if spec and applied.get(p) != (v["addr"], spec):
                node.command("impair %d %s" % (p, spec))
                applied[p] = (v["addr"], spec)


def proc_figures(pid):
    """RSS in MB, descriptors and threads of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid)), threads


class SoakLog:
    """The host's log in numbered pieces (start_host with chunk_mib): the
    newest `keep` pieces stay, older ones are counted (reconnections, the
    relay's stream of each client) and removed, unless kept: `keep_now`
    links every piece there is into a folder in /tmp, and the pieces that
    follow too, for `after` more pieces."""

    RELAY = re.compile(r"client [\d.]+:(\d+) relays on stream (\d+)")

    def __init__(self, prefix, keep, kept_dir, after=4):
        import threading
        self.prefix, self.keep, self.kept_dir, self.after = prefix, keep, kept_dir, after
        self.lock = threading.Lock()
        self.reconnections = 0
        self.streams = {}  # client port -> stream id (the latest)
        self.counted = set()
        self.keep_until = -1  # pieces up to this index are kept
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def pieces(self):
        d, base = os.path.split(self.prefix)
        return sorted(os.path.join(d, f) for f in os.listdir(d) if f.startswith(base))

    def _count(self, path):
        conns = 0
        with open(path, errors="replace") as f:
            for line in f:
                if "mpq connect new conn" in line:
                    conns += 1
                elif "relays on stream" in line:
                    m = self.RELAY.search(line)
                    if m:
                        self.streams[int(m.group(1))] = int(m.group(2))
        self.reconnections += conns
        self.counted.add(path)

    def _link(self, path):
        os.makedirs(self.kept_dir, exist_ok=True)
        dst = os.path.join(self.kept_dir, os.path.basename(path))
        if not os.path.exists(dst):
            os.link(path, dst)

    def tidy(self, final=False):
        with self.lock:
            pieces = self.pieces()
            done = pieces if final else pieces[:-1]  # the last one is still written
            for path in done:
                if path not in self.counted:
                    self._count(path)
                if int(path[-5:]) <= self.keep_until:
                    self._link(path)
            if final:
                return
            for path in done[:max(0, len(pieces) - self.keep)]:
                os.unlink(path)

    def stream_of(self, port):
        """The stream a client (by its port) relays on, from the pieces
        counted and those still there."""
        with self.lock:
            if port in self.streams:
                return self.streams[port]
            for path in self.pieces():
                with open(path, errors="replace") as f:
                    for line in f:
                        if "relays on stream" in line and ":%d " % port in line:
                            m = self.RELAY.search(line)
                            if m:
                                return int(m.group(2))
        return None

    def keep_now(self):
        with self.lock:
            pieces = self.pieces()
            for path in pieces:
                self._link(path)
            if pieces:
                self.keep_until = int(pieces[-1][-5:]) + self.after
        return self.kept_dir

    def _run(self):
        while not self.stop.wait(5):
            try:
                self.tidy()
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.tidy(final=True)


def soak_run(a, tmp, mode, rng):
    import threading
    bed = Bed(2, a.build, tmp, a.offloads)
    log_pieces = None
    try:
        start_source(bed)
        node = Node(bed, [])
        host = start_host(bed, node, mode, 2, log_level=a.soak_log_level, chunk_mib=256)
        kept = "/tmp/zv_soak_mode%d_%d" % (mode, os.getpid())
        log_pieces = SoakLog(host.prefix, max(2, a.soak_log_keep_mib // 256), kept + "_host")
        wait_paths(node, 3)
        t0 = time.time()

        def log(text):
            print("  %7.1f s  %s" % (time.time() - t0, text), flush=True)

        def on_frozen(t):
            stream = log_pieces.stream_of(t["port"])
            where = log_pieces.keep_now()
            log("FROZEN: %s from port %d on stream %s at %d bytes, no progress since %.1f s; "
                "host log kept in %s" % (dict((k, n) for k, n, _, _ in SOAK_KINDS)[t["kind"]],
                                         t["port"], stream, t["bytes"], t["last"] - t0, where))

        transfers = SoakTransfers(bed, a.soak_frozen_s, log, on_frozen)
        stop = threading.Event()
        specs = {LINKS[0][1]: a.soak_wifi, LINKS[1][1]: a.soak_cellular}
        print("links: %s %s, %s %s" % (LINKS[0][0], a.soak_wifi, LINKS[1][0], a.soak_cellular))
        impair = threading.Thread(target=soak_link_impairments, args=(node, specs, stop),
                                  daemon=True)
        impair.start()
        faults = threading.Thread(target=soak_faults, args=(bed, node, rng, stop, log), daemon=True)
        faults.start()
        print("%6s %5s %5s %5s %5s %5s %5s %6s %7s %14s %8s %5s %7s" % (
            "minute", "get", "raw", "post", "reset", "short", "wrong", "frozen", "gap s",
            "UDP returned", "RSS MB", "fds", "threads"))
        totals = {"counts": {}, "frozen": 0, "udp_sent": 0, "udp_back": 0, "gap": 0.0}
        figures = []
        problems = []

        def n_of(counts, kind=None, end=None):
            return sum(v for (k, e), v in counts.items()
                       if (kind is None or k == kind) and (end is None or e == end))

        try:
            for minute in range(1, a.soak_minutes + 1):
                out = run("ip netns exec %s %s %s echo --socks 127.0.0.1:1080 --target %s:%d "
                          "--count 2925 --interval-ms 20 --wait-ms 1000" % (
                              bed.client, PY, PEERS, SERVICE, UDP_PORT), check=False)
                try:
                    echo = json.loads(out.strip().splitlines()[-1])
                except (ValueError, IndexError):
                    echo = {"sent": 2925, "received": 0}
                counts, frozen, gap = transfers.take()
                fig = proc_figures(host.pid)
                figures.append(fig)
                short = n_of(counts, end="short") + n_of(counts, end="gave-up")
                wrong = n_of(counts, end="wrong")
                print("%6d %5d %5d %5d %5d %5d %5d %6d %7.1f %8d/%-5d %8.1f %5d %7d" % (
                    minute, n_of(counts, "get", "whole"), n_of(counts, "raw", "whole"),
                    n_of(counts, "post", "whole"), n_of(counts, end="reset"), short, wrong,
                    frozen, gap, echo["received"], echo["sent"], fig[0], fig[1], fig[2]),
                    flush=True)
                for key, v in counts.items():
                    totals["counts"][key] = totals["counts"].get(key, 0) + v
                totals["frozen"] += frozen
                totals["udp_sent"] += echo["sent"]
                totals["udp_back"] += echo["received"]
                totals["gap"] = max(totals["gap"], gap)
                if wrong:
                    problems.append("minute %d: %d transfers with a wrong byte" % (minute, wrong))
                if frozen:
                    problems.append("minute %d: %d transfers frozen" % (minute, frozen))
                if n_of(counts, end="short"):
                    problems.append("minute %d: %d transfers short without an error" % (
                        minute, n_of(counts, end="short")))
                if gap > 30:
                    problems.append("minute %d: a stall of %.1f s" % (minute, gap))
                # Failing transfers end the gap count, so a proxy that takes
                # connections it cannot serve shows here instead.
                if n_of(counts, end="whole") == 0 or echo["received"] == 0:
                    problems.append("minute %d: deaf (%d transfers whole, %d of %d echoes "
                                    "back)" % (minute, n_of(counts, end="whole"),
                                               echo["received"], echo["sent"]))
                if host.poll() is not None:
                    problems.append("the host exited with %s" % host.returncode)
                    break
        finally:
            stop.set()
            transfers.close()
            faults.join(60)
            impair.join(10)
        # Growth: the last minute against the second (the first still warms up).
        if len(figures) >= 3:
            base, last = figures[1], figures[-1]
            if last[0] > base[0] * 1.5 + 10 or last[1] > base[1] + 20 or last[2] > base[2] + 4:
                problems.append("growth: RSS %.1f -> %.1f MB, fds %d -> %d, threads %d -> %d" % (
                    base[0], last[0], base[1], last[1], base[2], last[2]))
        print("paths at the end: %s" % ", ".join(
            "%d %s %.0f ms" % (p, v["addr"].split(":")[0], v["rtt_us"] / 1000.0)
            for p, v in sorted(node.paths().items())))
        if problems:
            log_pieces.keep_now()
        log_pieces.close()
        # Every connection the host made after its first one.
        reconnections = max(0, log_pieces.reconnections - 1)
        c = totals["counts"]
        first = figures[0] if figures else (0.0, 0, 0)
        last = figures[-1] if figures else (0.0, 0, 0)
        print("mode %d totals: whole: fetches %d, raw uploads %d, POSTs %d; reset %d; short "
              "without error %d; gave up %d; wrong %d; frozen %d; longest gap %.1f s; UDP "
              "returned %d of %d (%.1f%%); reconnections %d; RSS %.1f -> %.1f MB; "
              "descriptors %d -> %d; load average %s" % (
                  mode, n_of(c, "get", "whole"), n_of(c, "raw", "whole"), n_of(c, "post", "whole"),
                  n_of(c, end="reset"), n_of(c, end="short"), n_of(c, end="gave-up"),
                  n_of(c, end="wrong"), totals["frozen"], totals["gap"], totals["udp_back"],
                  totals["udp_sent"], 100.0 * totals["udp_back"] / max(1, totals["udp_sent"]),
                  reconnections, first[0], last[0], first[1], last[1],
                  " ".join(open("/proc/loadavg").read().split()[:3])))
        for kind, name, _, _ in SOAK_KINDS:
            print("  %-10s %s" % (name, ", ".join("%s %d" % (e, n_of(c, kind, e))
                                               for e in SoakTransfers.ENDS)))
        if problems:  # the host's own account, for whoever looks into them
            shutil.copy(node.log, kept + "_node.log")
            print("host log kept in %s_host/, node log in %s_node.log" % (kept, kept))
        return problems
    finally:
        if log_pieces:
            log_pieces.stop.set()
        bed.close()


def bench_soak(a, tmp):
    import random
    seed = a.seed if a.seed is not None else random.randrange(1 << 32)
    print("== soak: %d minutes per mode, seed %d" % (a.soak_minutes, seed))
    rng = random.Random(seed)
    problems = []
    for mode in (int(m) for m in a.soak_modes.split(",")):
        print("-- mode %d" % mode)
        problems += ["mode %d: %s" % (mode, p) for p in soak_run(a, tmp, mode, rng)]
    for p in problems:
        print("soak: " + p)
    if problems:
        raise RuntimeError("%d problems (seed %d)" % (len(problems), seed))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build directory with access_node and e2e_host")
    p.add_argument("--only", choices=["bulk", "scale", "failover", "redundant", "vpn", "measure",
                                        "measure-advice", "soak"], action="append")
    p.add_argument("--bulk-mib", type=int, default=1024)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--bulk-mode", type=int, default=1, help="the profile's mode for the bulk fetch")
    p.add_argument("--pin", default=default_pin(),
                   help="HOST,NODE: CPUs for the host process and the node (relays share the "
                        "node's); empty for no pinning")
    p.add_argument("--no-offloads", dest="offloads", action="store_false",
                   help="segmentation and receive offloads (GSO, GRO) off on the veth links")
    p.add_argument("--scale-n", default="1,8,32,128,300",
                   help="download counts of the scale benchmark (curl runs at most 300 at once)")
    p.add_argument("--scale-mib", type=int, default=1024, help="MiB in all at each count")
    p.add_argument("--scale-reps", type=int, default=3, help="rounds of all the counts")
    p.add_argument("--scale-short", type=int, default=1000, help="short connections after")
    p.add_argument("--failover-s", type=float, default=5)
    p.add_argument("--failover-reps", type=int, default=3)
    p.add_argument("--echo-count", type=int, default=4000)
    p.add_argument("--echo-interval-ms", type=float, default=5)
    p.add_argument("--vpn-count", type=int, default=2000)
    p.add_argument("--vpn-pps-s", type=float, default=3, help="seconds per packet-rate run")
    p.add_argument("--vpn-reps", type=int, default=10, help="start/stop rounds of the vpn benchmark")
    p.add_argument("--measure-s", type=int, default=10)
    p.add_argument("--advice-reps", type=int, default=3)
    p.add_argument("--soak-minutes", type=int, default=10, help="minutes of the soak per mode")
    p.add_argument("--soak-modes", default="7,2", help="the profile's modes the soak runs in")
    p.add_argument("--seed", type=int, help="seed of the soak's faults (default: a random one)")
    p.add_argument("--soak-wifi", default="delay=12 loss=0.001",
                   help="the node's impairment of the Wi-Fi link's paths in the soak, each way")
    p.add_argument("--soak-cellular", default="delay=40",
                   help="the node's impairment of the cellular link's paths in the soak, each way")
    p.add_argument("--soak-frozen-s", type=float, default=60,
                   help="seconds without progress that make a soak transfer frozen while others "
                        "move")
    p.add_argument("--soak-log-level", type=int, default=5,
                   help="the host's log level in the soak (5: debug, 4: info)")
    p.add_argument("--soak-log-keep-mib", type=int, default=4096,
                   help="MiB of the newest host log the soak keeps while it runs")
    a = p.parse_args()
    if a.scale_reps < 1:
        p.error("--scale-reps must be at least 1")
    a.build = os.path.abspath(a.build)
    if os.geteuid() != 0:
        print("end-to-end benchmarks skipped: they need root to create network namespaces")
        return 0
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    print("load average before: %s" % open("/proc/loadavg").read().split()[:3])
    status = 0
    with tempfile.TemporaryDirectory(prefix="zv_e2e_") as tmp:
        for name, fn in (("bulk", bench_bulk), ("scale", bench_scale), ("failover", bench_failover),
                         ("redundant", bench_redundant),
                         ("vpn", bench_vpn), ("measure", bench_measure),
                         ("measure-advice", bench_measure_advice), ("soak", bench_soak)):
            if a.only and name not in a.only:
                continue
            if name == "soak" and not a.only:  # long: run only when asked for
                continue
            try:
                fn(a, tmp)
            except Interrupted:
                print("interrupted; namespaces removed")
                return 130
            except Exception as e:  # one benchmark's failure does not stop the others
                print("%s failed: %s" % (name, e))
                status = 1
    print("load average after: %s" % open("/proc/loadavg").read().split()[:3])
    return status


if __name__ == "__main__":
    sys.exit(main())
