"""The ends of the end-to-end benchmarks' traffic.

serve  an HTTP source ("GET /N" answers N zero bytes) and a UDP echo server,
       behind the access node.
fetch  a SOCKS5 CONNECT client that reads from the source for a while and
       writes the time of every read to a file (the failover gap).
echo   a SOCKS5 UDP ASSOCIATE client that sends numbered echo requests at a
       fixed pace and prints the loss rate and round-trip percentiles.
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


class HttpSource(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").split()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        try:
            n = int(line[1].lstrip("/"))
        except (IndexError, ValueError):
            self.wfile.write(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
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


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many connections open at once (the scale benchmark's bursts of a few
    # hundred) wait in the listen queue, not in SYN retries.
    request_queue_size = 1024


def serve(a):
    tcp = Server((a.addr, a.http_port), HttpSource)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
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
    r = sub.add_parser("rtt")
    r.add_argument("--dev", required=True)
    r.add_argument("--target", required=True, help="HOST:PORT of the UDP echo server")
    r.add_argument("--count", type=int, default=50)
    a = p.parse_args()
    {"serve": serve, "fetch": fetch, "echo": echo, "rtt": rtt}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
