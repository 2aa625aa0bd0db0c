"""Many SOCKS5 clients at once, for the proxy's descriptor limit. Arguments:
proxy port, number of clients. Every client connects and sends its
greeting; then "open" is printed. On a line "go" from stdin, each client
that gets the method choice closes at once (freeing the proxy's
descriptor for the next); "greeted G of N" is printed when all have it or
after 60 s, and every client is closed."""
import resource
import select
import socket
import sys
import time


def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    clients = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))  # the listen queue takes it
        s.sendall(b"\x05\x01\x00")
        s.setblocking(False)
        clients.append(s)
    print("open", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    waiting = {s.fileno(): s for s in clients}
    got = {fd: b"" for fd in waiting}
    greeted = 0
    end = time.monotonic() + 60
    poller = select.poll()
    for fd in waiting:
        poller.register(fd, select.POLLIN)
    while waiting and time.monotonic() < end:
        for fd, _ in poller.poll(1000):
            s = waiting[fd]
            try:
                data = s.recv(2)
            except BlockingIOError:
                continue
            got[fd] += data
            if data and len(got[fd]) < 2:
                continue
            if got[fd] == b"\x05\x00":
                greeted += 1
            poller.unregister(fd)
            del waiting[fd]
            s.close()
    for s in waiting.values():
        s.close()
    print("greeted %d of %d" % (greeted, n), flush=True)


if __name__ == "__main__":
    main()
