"""The ends of the end-to-end benchmarks' traffic.

serve  an HTTP source ("GET /N" answers N zero bytes; "POST /sink" takes a
       body of the pattern and answers how many bytes were right), a raw
       sink (a line "N\n", then N bytes of the pattern, answered "OK N\n"
       or "BAD AT k\n") and a UDP echo server, behind the access node.
fetch  a SOCKS5 CONNECT client that reads from the source for a while and
       writes the time of every read to a file (the failover gap).
echo   a SOCKS5 UDP ASSOCIATE client that sends numbered echo requests at a
       fixed pace and prints the loss rate and round-trip percentiles.
xfer   one transfer through the proxy (a GET, a POST or a raw upload), every
       byte checked, printing JSON lines: its local port first, then the
       bytes moved every half second, then how it ended.
rtt    the median round trip of UDP echoes sent straight over one device.
The SOCKS5 exchanges are written out here (no authentication) so each read
and each datagram is timed where it happens.
"""
import argparse
import json
import socket
import socketserver
import statistics
import struct
import sys
import threading
import time

CHUNK = 1 << 20
# Uploads carry this pattern (a prime period): a byte lost, doubled or moved
# shifts what follows and no longer matches.
PERIOD = 251
PATTERN = bytes(range(PERIOD)) * (CHUNK // PERIOD + 2)


def pattern_at(offset, n):
    """n <= CHUNK bytes of the pattern from stream offset `offset`."""
    k = offset % PERIOD
    return PATTERN[k:k + n]


def check_pattern(offset, data):
    """The index in `data` of the first wrong byte, or -1."""
    view = memoryview(data)
    done = 0
    while done < len(view):
        n = min(CHUNK, len(view) - done)
        if view[done:done + n] != pattern_at(offset + done, n):
            want = pattern_at(offset + done, n)
            for i in range(n):
                if view[done + i] != want[i]:
                    return done + i
        done += n
    return -1


def receive_checked(rfile, n):
    """Reads n bytes of the pattern: (bytes right before the first wrong
    one or the end, whether a wrong byte came)."""
    got = 0
    while got < n:
        b = rfile.read1(min(CHUNK, n - got)) if hasattr(rfile, "read1") else rfile.recv(min(CHUNK, n - got))
        if not b:
            return got, False
        bad = check_pattern(got, b)
        if bad >= 0:
            return got + bad, True
        got += len(b)
    return got, False


class HttpSource(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").split()
        length = None
        while True:
            h = self.rfile.readline()
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        try:
            n = 0 if line[0] == "POST" else int(line[1].lstrip("/"))
        except (IndexError, ValueError):
            self.wfile.write(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        if line[0] == "POST":
            self.wfile.write(self._post(length))
            return
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n\r\n" % n)
        zeros = memoryview(bytes(CHUNK))
        try:
            while n > 0:
                k = min(n, CHUNK)
                self.connection.sendall(zeros[:k])
                n -= k
        except OSError:
            pass  # the reader went away: a timed fetch ends this way


    def _post(self, length):
        """The body, checked: 200 with the count when whole and right."""
        if length is None:
            return b"HTTP/1.0 411 Length Required\r\nContent-Length: 0\r\n\r\n"
        got, wrong = receive_checked(self.rfile, length)
        status = b"200 OK" if got == length and not wrong else b"422 Wrong Body"
        text = b"%d %s" % (got, b"wrong" if wrong else b"right")
        return b"HTTP/1.0 %s\r\nContent-Length: %d\r\n\r\n%s" % (status, len(text), text)


class RawSink(socketserver.StreamRequestHandler):
    """A line with the byte count, then the bytes of the pattern; answers
    "OK N" once all came right, or where the first wrong byte was."""

    def handle(self):
        try:
            n = int(self.rfile.readline())
        except ValueError:
            return
        got, wrong = receive_checked(self.rfile, n)
        try:
            if wrong:
                self.wfile.write(b"BAD AT %d\n" % got)
            elif got == n:
                self.wfile.write(b"OK %d\n" % got)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many connections open at once (the scale benchmark's bursts of a few
    # hundred) wait in the listen queue, not in SYN retries.
    request_queue_size = 1024


def serve(a):
    tcp = Server((a.addr, a.http_port), HttpSource)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    if a.sink_port:
        sink = Server((a.addr, a.sink_port), RawSink)
        threading.Thread(target=sink.serve_forever, daemon=True).start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((a.addr, a.udp_port))
    print("serving", flush=True)
    while True:
        data, peer = udp.recvfrom(65535)
        udp.sendto(data, peer)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise ConnectionError("proxy closed the connection")
        out += b
    return out


def socks_request(s, cmd, host, port):
    """Greeting without authentication, then one request; the bound address."""
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise ConnectionError("proxy refused the greeting")
    s.sendall(b"\x05" + bytes([cmd]) + b"\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
    head = recv_exact(s, 4)
    if head[1] != 0:
        raise ConnectionError("proxy answered REP %d" % head[1])
    if head[3] == 1:
        addr = socket.inet_ntoa(recv_exact(s, 4))
    elif head[3] == 3:
        addr = recv_exact(s, recv_exact(s, 1)[0]).decode()
    else:
        addr = socket.inet_ntop(socket.AF_INET6, recv_exact(s, 16))
    return addr, struct.unpack("!H", recv_exact(s, 2))[0]


def split_hostport(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def fetch(a):
    s = socket.create_connection(split_hostport(a.socks), timeout=10)
    host, port = split_hostport(a.target)
    socks_request(s, 1, host, port)
    s.sendall(b"GET /%d HTTP/1.0\r\nHost: %s\r\n\r\n" % (a.bytes, host.encode()))
    end = time.time() + a.seconds
    times, total = [], 0
    buf = bytearray(1 << 16)
    s.settimeout(1.0)
    while time.time() < end:
        try:
            n = s.recv_into(buf)
        except socket.timeout:
            continue
        if n == 0:
            break
        total += n
        times.append(time.time())
    s.close()
    with open(a.out, "w") as f:
        json.dump({"bytes": total, "times": times}, f)


def xfer(a):
    """One checked transfer through the proxy, reported as JSON lines (see
    the module's text). The end: whole, wrong (a wrong byte), reset (the
    proxy's connection failed), short (it ended cleanly with bytes missing)
    or gave-up (no end within --seconds)."""
    lock = threading.Lock()
    state = {"bytes": 0, "done": False}

    def say(obj):
        with lock:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

    def ticker():
        last = -1
        while not state["done"]:
            time.sleep(0.5)
            if state["bytes"] != last and not state["done"]:
                last = state["bytes"]
                say({"bytes": last})

    host, port = split_hostport(a.target)
    end = "reset"
    try:
        s = socket.create_connection(split_hostport(a.socks), timeout=30)
        s.settimeout(a.seconds)
        say({"port": s.getsockname()[1]})
        socks_request_name(s, host, port)
        threading.Thread(target=ticker, daemon=True).start()
        if a.kind == "get":
            end = xfer_get(s, host, a.bytes, state)
        else:
            end = xfer_upload(s, host, a.kind, a.bytes, state)
    except socket.timeout:
        end = "gave-up"
    except (OSError, ConnectionError) as e:
        end = "reset"
        state["error"] = str(e)
    state["done"] = True
    say({"end": end, "bytes": state["bytes"], "error": state.get("error", "")})


def socks_request_name(s, host, port):
    """CONNECT by name (the node resolves it), no authentication."""
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise ConnectionError("proxy refused the greeting")
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", port))
    head = recv_exact(s, 4)
    if head[1] != 0:
        raise ConnectionError("proxy answered REP %d" % head[1])
    recv_exact(s, {1: 4, 4: 16}.get(head[3], 0) or recv_exact(s, 1)[0])
    recv_exact(s, 2)


def xfer_get(s, host, n, state):
    s.sendall(b"GET /%d HTTP/1.0\r\nHost: %s\r\n\r\n" % (n, host.encode()))
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(4096)
        if not b:
            return "short"
        head += b
    body = head.split(b"\r\n\r\n", 1)[1]
    got = len(body)
    if body.count(0) != len(body):
        return "wrong"
    state["bytes"] = got
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    while got < n:
        k = s.recv_into(buf)
        if k == 0:
            return "short"
        if view[:k].tobytes().count(0) != k:
            return "wrong"
        got += k
        state["bytes"] = got
    return "whole"


def xfer_upload(s, host, kind, n, state):
    if kind == "post":
        s.sendall(b"POST /sink HTTP/1.0\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" % (
            host.encode(), n))
    else:
        s.sendall(b"%d\n" % n)
    sent = 0
    while sent < n:
        k = min(CHUNK, n - sent)
        s.sendall(pattern_at(sent, k))
        sent += k
        state["bytes"] = sent
    answer = b""
    while True:
        b = s.recv(4096)
        if not b:
            break
        answer += b
    if kind == "post":
        ok = answer.startswith(b"HTTP/1.0 200") and answer.endswith(b"%d right" % n)
        wrong = answer.endswith(b"wrong")
    else:
        ok = answer == b"OK %d\n" % n
        wrong = answer.startswith(b"BAD")
    return "whole" if ok else "wrong" if wrong else "short"


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, int(q * len(sorted_values)))
    return sorted_values[i]


def echo(a):
    """Numbered datagrams at a steady rate, counting the echoes. An
    association the proxy ends (its connection to the node was replaced)
    is asked for again, as an application would, and the count goes on."""
    host, port = split_hostport(a.target)
    header = b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port)
    payload_pad = bytes(max(0, a.size - 12))
    sent_at = {}
    rtts = {}
    assoc = {"ctl": None, "u": None, "ends": 0, "retry_at": 0.0}

    def associate():
        ctl = socket.create_connection(split_hostport(a.socks), timeout=10)
        try:
            # The datagrams will come from this address; port 0 lets the proxy
            # take the port of the first datagram.
            relay_host, relay_port = socks_request(ctl, 3, "0.0.0.0", 0)
        except (OSError, ConnectionError):
            ctl.close()
            raise
        if relay_host == "0.0.0.0":
            relay_host = split_hostport(a.socks)[0]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((ctl.getsockname()[0], 0))
        u.connect((relay_host, relay_port))
        u.settimeout(0.2)
        assoc["ctl"], assoc["u"] = ctl, u

    def drop():
        for k in ("ctl", "u"):
            if assoc[k] is not None:
                assoc[k].close()
                assoc[k] = None
        assoc["ends"] += 1

    def receive():
        while not stop.is_set():
            u = assoc["u"]
            if u is None:
                time.sleep(0.02)
                continue
            try:
                d = u.recv(65535)
            except socket.timeout:
                continue
            except OSError:  # the relay went away: the sender asks again
                time.sleep(0.02)
                continue
            now = time.monotonic()
            if len(d) < 10 + 12 or d[3] != 1:
                continue
            seq, = struct.unpack("!Q", d[10:18])
            if seq in sent_at and seq not in rtts:
                rtts[seq] = now - sent_at[seq]

    associate()
    stop = threading.Event()
    t = threading.Thread(target=receive)
    t.start()
    start = time.monotonic()
    try:
        for seq in range(a.count):
            due = start + seq * a.interval_ms / 1000.0
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent_at[seq] = time.monotonic()
            try:
                if assoc["u"] is None:
                    if time.monotonic() < assoc["retry_at"]:
                        continue
                    assoc["retry_at"] = time.monotonic() + 0.5  # refused: not at every datagram
                    associate()
                assoc["u"].send(header + struct.pack("!QI", seq, 0) + payload_pad)
            except (OSError, ConnectionError):
                if assoc["u"] is not None:
                    drop()
        time.sleep(a.wait_ms / 1000.0)
    finally:
        stop.set()
        t.join()
        if assoc["u"] is not None:
            drop()
    values = sorted(rtts.values())
    print(json.dumps({
        "sent": a.count,
        "received": len(rtts),
        "loss": 1.0 - len(rtts) / a.count,
        "associations_ended": assoc["ends"] - 1,
        "rtt_p50_ms": percentile(values, 0.50) * 1000,
        "rtt_p99_ms": percentile(values, 0.99) * 1000,
    }))


def rtt(a):
    """Median round trip of small UDP echoes over one device."""
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, a.dev.encode())
    u.connect(split_hostport(a.target))
    u.settimeout(1.0)
    samples = []
    for seq in range(a.count):
        t = time.monotonic()
        u.send(struct.pack("!Q", seq))
        try:
            while struct.unpack("!Q", u.recv(64)[:8])[0] != seq:
                pass
        except socket.timeout:
            continue
        samples.append(time.monotonic() - t)
        time.sleep(0.01)
    print(json.dumps({"rtt_ms": statistics.median(samples) * 1000 if samples else float("nan")}))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--addr", required=True)
    s.add_argument("--http-port", type=int, default=8080)
    s.add_argument("--udp-port", type=int, default=7007)
    s.add_argument("--sink-port", type=int, default=0, help="the raw sink's port (0: none)")
    f = sub.add_parser("fetch")
    f.add_argument("--socks", required=True)
    f.add_argument("--target", required=True, help="HOST:PORT of the HTTP source")
    f.add_argument("--bytes", type=int, default=1 << 40)
    f.add_argument("--seconds", type=float, required=True)
    f.add_argument("--out", required=True)
    e = sub.add_parser("echo")
    e.add_argument("--socks", required=True)
    e.add_argument("--target", required=True, help="HOST:PORT of the UDP echo server")
    e.add_argument("--count", type=int, default=2000)
    e.add_argument("--interval-ms", type=float, default=5)
    e.add_argument("--size", type=int, default=100)
    e.add_argument("--wait-ms", type=float, default=1500)
    x = sub.add_parser("xfer")
    x.add_argument("--socks", required=True)
    x.add_argument("--target", required=True, help="NAME:PORT of the source or the sink")
    x.add_argument("--kind", choices=["get", "post", "raw"], required=True)
    x.add_argument("--bytes", type=int, required=True)
    x.add_argument("--seconds", type=float, default=600, help="no byte for this long: give up")
    r = sub.add_parser("rtt")
    r.add_argument("--dev", required=True)
    r.add_argument("--target", required=True, help="HOST:PORT of the UDP echo server")
    r.add_argument("--count", type=int, default=50)
    a = p.parse_args()
    {"serve": serve, "fetch": fetch, "echo": echo, "xfer": xfer, "rtt": rtt}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
