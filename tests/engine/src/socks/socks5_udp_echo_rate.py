"""PySocks UDP through the proxy: sends numbered datagrams to a UDP echo
server at a steady rate and counts the echoes that come back. Arguments:
proxy port, echo address, echo port, count, rate per second. Prints
"sent N returned M", then the numbers that did not come back and the
longest round trip, to tell lost echoes from late ones; exits 0."""
import socket
import sys
import time

import socks


def main():
    proxy_port, host, port, count, rate = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                           int(sys.argv[4]), float(sys.argv[5]))
    udp = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port)
    udp.settimeout(0.001)
    returned = set()
    sent_at = {}
    slowest = 0.0
    start = time.monotonic()

    def take(until):
        nonlocal slowest
        while time.monotonic() < until:
            try:
                data, _ = udp.recvfrom(65536)
            except (socket.timeout, BlockingIOError):
                continue
            if data.startswith(b"echo "):
                i = int(data[5:21])
                returned.add(i)
                if i in sent_at:
                    slowest = max(slowest, time.monotonic() - sent_at[i])

    for i in range(count):
        sent_at[i] = time.monotonic()
        udp.sendto(b"echo %016d" % i + b"." * 200, (host, port))
        take(start + (i + 1) / rate)
    take(time.monotonic() + 2.0)  # late echoes still count
    missing = [str(i) for i in range(count) if i not in returned]
    print("sent %d returned %d missing [%s] slowest %.3f s" %
          (count, len(returned), ",".join(missing), slowest))
    return 0


if __name__ == "__main__":
    sys.exit(main())
