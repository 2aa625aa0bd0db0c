"""PySocks against the proxy: a CONNECT to a TCP echo server and a UDP
ASSOCIATE exchange with a UDP echo server, both on 127.0.0.1 behind the
access node. Arguments: proxy port, TCP echo port, UDP echo port. Exits 0
when every byte came back as sent, else prints what differed and exits 1."""
import os
import socket
import sys

import socks


def main():
    proxy_port, tcp_port, udp_port = (int(a) for a in sys.argv[1:4])
    failures = []

    tcp = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port)
    tcp.settimeout(10)
    tcp.connect(("127.0.0.1", tcp_port))
    sent = os.urandom(200000)
    tcp.sendall(sent)
    tcp.shutdown(socket.SHUT_WR)
    got = bytearray()
    while True:
        chunk = tcp.recv(65536)
        if not chunk:
            break
        got += chunk
    tcp.close()
    if bytes(got) != sent:
        failures.append("CONNECT: %d bytes sent, %d came back%s" % (
            len(sent), len(got), "" if len(got) != len(sent) else " (differing)"))

    udp = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port)
    udp.settimeout(5)
    for size in (1, 1400, 9000):
        payload = os.urandom(size)
        udp.sendto(payload, ("127.0.0.1", udp_port))
        try:
            data, source = udp.recvfrom(65536)
        except socket.timeout:
            failures.append("UDP %d bytes: no answer" % size)
            continue
        if data != payload or source != ("127.0.0.1", udp_port):
            failures.append("UDP %d bytes: %d bytes back from %s" % (size, len(data), source))
    udp.close()

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
