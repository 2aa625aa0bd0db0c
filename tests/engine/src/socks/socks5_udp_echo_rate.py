"""PySocks UDP through the proxy: sends numbered datagrams to a UDP echo
server at a steady rate and counts the echoes that come back. Arguments:
proxy port, echo address, echo port, count, rate per second. Prints
"sent N returned M"; exits 0."""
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
    start = time.monotonic()

    def take(until):
        while time.monotonic() < until:
            try:
                data, _ = udp.recvfrom(65536)
            except (socket.timeout, BlockingIOError):
                continue
            if data.startswith(b"echo "):
                returned.add(int(data[5:21]))

    for i in range(count):
        udp.sendto(b"echo %016d" % i + b"." * 200, (host, port))
        take(start + (i + 1) / rate)
    take(time.monotonic() + 1.0)  # late echoes still count
    print("sent %d returned %d" % (count, len(returned)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
