#include "conn/sport.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>

#include "conn/mpq_out_spec.h"
#include "mpq/support/mpq_logger.h"
#include "platform/zv_sockopt.h"
#include "utils/net_utils.h"

#define SPORT_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

// Receive areas: room for the largest datagram, 17 pages apart so that the
// datagrams of a batch do not all start in the same cache sets. More areas
// than a batch and the datagrams carried into it can use at once.
enum : size_t {
    SPORT_AREA = 65536 + 4096,
    SPORT_RING = 192,
};
static_assert(SPORT_BATCH_MAX + SPORT_RECV_CALL <= SPORT_RING, "a batch reuses no live area");
// Segmented sends: at most this many datagrams and bytes in one.
enum { SPORT_GSO_SEGS = 40, SPORT_GSO_BYTES = 64000 };

sport *sport_new(uint8_t is_dgram, zv_quic_ctx *engine, const struct sockaddr_storage *peer) {
    auto *port = static_cast<sport *>(calloc(1, sizeof(sport)));
    if (!port) return nullptr;
    port->fd = -1;
    port->is_dgram = is_dgram;
    port->engine = engine;
    if (peer) memcpy(&port->peer_addr, peer, sizeof(port->peer_addr));
    return port;
}

void free_packets_in(packets_in *batch) {
    if (!batch) return;
    if (batch->areas) munmap(batch->areas, batch->areas_sz);
    free(batch->segment);
    free(batch->vecs);
    free(batch->local_addresses);
    free(batch->peer_addresses);
    free(batch->ctlmsg_data);
    free(batch);
}

packets_in *allocate_packets_in(int fd) {
    int reported = 0;
    socklen_t len = sizeof(reported);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reported, &len) != 0) {
        SPORT_LOG(MPQ_LOG_ERROR, "getsockopt failed: %s", strerror(errno));
        return nullptr;
    }
    // Linux doubles the size asked for and caps it; size the batch from what
    // was asked so it is the same on every system.
    unsigned size = SPORT_BUF_SIZE;
    unsigned n = size / SPORT_PACKET_SLOT;
    SPORT_LOG(MPQ_LOG_INFO, "socket buffer size: %d bytes; max # packets is set to %u", (int)size,
              n);
    auto *b = static_cast<packets_in *>(calloc(1, sizeof(packets_in)));
    if (!b) return nullptr;
    b->n_alloc = n;
    b->data_sz = (size_t)size + SPORT_MAX_DATAGRAM;
    // Only the pages datagrams are written to take memory.
    b->areas_sz = SPORT_RING * SPORT_AREA;
    void *areas = mmap(nullptr, b->areas_sz, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    b->areas = areas == MAP_FAILED ? nullptr : static_cast<unsigned char *>(areas);
    b->vecs = static_cast<struct iovec *>(calloc(n, sizeof(struct iovec)));
    b->segment = static_cast<uint16_t *>(calloc(n, sizeof(uint16_t)));
    b->local_addresses =
        static_cast<struct sockaddr_storage *>(calloc(n, sizeof(struct sockaddr_storage)));
    b->peer_addresses =
        static_cast<struct sockaddr_storage *>(calloc(n, sizeof(struct sockaddr_storage)));
    b->ctlmsg_data = static_cast<unsigned char(*)[SPORT_CTL_SIZE]>(calloc(n, SPORT_CTL_SIZE));
    if (!b->areas || !b->vecs || !b->segment || !b->local_addresses || !b->peer_addresses ||
        !b->ctlmsg_data || n < SPORT_BATCH_MAX + SPORT_RECV_CALL) {
        free_packets_in(b);
        errno = ENOMEM;
        return nullptr;
    }
    return b;
}

int add_to_event_loop(sport *port, struct event_base *base) {
    if (!base) return -1;
    port->ev = event_new(base, port->fd, EV_READ | EV_PERSIST, read_handler, port);
    if (!port->ev) return -1;
    if (event_add(port->ev, nullptr) != 0) {
        event_free(port->ev);
        port->ev = nullptr;
        return -1;
    }
    return 0;
}

static void close_keep_errno(int fd) {
    int err = errno;
    close(fd);
    errno = err;
}

int sport_init_client(sport *port, sport_packet_in_fn packet_in, sport_service_fn service,
                      sport_cant_fn cant_send, sport_cant_fn cant_read, sport_bind_fn bind_step,
                      const char *ifname, uint8_t path_id, struct sockaddr_storage *local,
                      struct event_base *base) {
    int family = port->peer_addr.ss_family;
    socklen_t local_len;
    if (family == AF_INET) {
        local_len = sizeof(struct sockaddr_in);
    } else if (family == AF_INET6) {
        local_len = sizeof(struct sockaddr_in6);
    } else {
        SPORT_LOG(MPQ_LOG_ERROR, "peer address family %d is not supported", family);
        errno = EINVAL;
        return -1;
    }
    memset(&port->local_addr, 0, sizeof(port->local_addr));
    int fd = socket(family, port->is_dgram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) {
        SPORT_LOG(MPQ_LOG_ERROR, "socket: %s", strerror(errno));
        return -1;
    }
    if (bind_step) {
        int rc = bind_step(port->engine, ifname, local, fd);
        if (rc < 0) {
            SPORT_LOG(MPQ_LOG_ERROR, "binding path %u to %s failed: %d", path_id,
                      ifname ? ifname : "null", rc);
            close(fd);
            errno = rc > -1000 ? -rc : EADDRNOTAVAIL;
            return -1;
        }
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        SPORT_LOG(MPQ_LOG_ERROR, "fcntl(O_NONBLOCK): %s", strerror(errno));
        close_keep_errno(fd);
        return -1;
    }
    port->sndbuf_sz = SPORT_BUF_SIZE;
    port->rcvbuf_sz = SPORT_RCVBUF_SIZE;
    port->flags |= SPORT_SET_SNDBUF | SPORT_SET_RCVBUF;
    int sz = (int)port->sndbuf_sz;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz)) != 0) {
        SPORT_LOG(MPQ_LOG_ERROR, "setsockopt(SO_SNDBUF, %d): %s", sz, strerror(errno));
        close_keep_errno(fd);
        return -1;
    }
    sz = (int)port->rcvbuf_sz;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz)) != 0) {
        SPORT_LOG(MPQ_LOG_ERROR, "setsockopt(SO_RCVBUF, %d): %s", sz, strerror(errno));
        close_keep_errno(fd);
        return -1;
    }
    // The destination of each datagram tells the local address of an
    // unbound socket.
    if (zv_sock_enable_pktinfo(fd, family) != 0)
        SPORT_LOG(MPQ_LOG_WARN, "setsockopt(IP_PKTINFO) failed, ignored: %s", strerror(errno));
#if defined(UDP_GRO) && defined(UDP_SEGMENT)
    // Coalesced receives and segmented sends where the kernel has them.
    int one = 1, seg = 0;
    socklen_t seg_len = sizeof(seg);
    if (port->is_dgram && setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) != 0)
        SPORT_LOG(MPQ_LOG_DEBUG, "setsockopt(UDP_GRO): %s", strerror(errno));
    port->gso = port->is_dgram && getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seg_len) == 0;
#endif
    socklen_t len = local_len;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&port->local_addr), &len) != 0) {
        SPORT_LOG(MPQ_LOG_ERROR, "getsockname: %s", strerror(errno));
        close_keep_errno(fd);
        return -1;
    }
    port->packs_in = allocate_packets_in(fd);
    if (!port->packs_in) {
        close_keep_errno(fd);
        return -1;
    }
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<const sockaddr_in *>(&port->local_addr);
        SPORT_LOG(MPQ_LOG_DEBUG, "local address: %s:%d", inet_ntoaddr(&sin->sin_addr),
                  ntohs(sin->sin_port));
    }
    port->fd = fd;
    port->service_cb = service;
    port->path_id = path_id;
    port->packet_in_cb = packet_in;
    port->cant_send_cb = cant_send;
    port->cant_read_cb = cant_read;
    if (local) {
        memcpy(local, &port->local_addr, local_len);
        if (family == AF_INET || family == AF_INET6)
            SPORT_LOG(MPQ_LOG_DEBUG, "IP: %s, Port: %d\n",
                      addr2ip(reinterpret_cast<const sockaddr *>(local)),
                      add2port(reinterpret_cast<const sockaddr *>(local)));
        else
            SPORT_LOG(MPQ_LOG_ERROR, "Unknown address family\n");
    }
    if (add_to_event_loop(port, base) != 0) {
        SPORT_LOG(MPQ_LOG_ERROR, "cannot register path %u with the event loop", path_id);
        // The port keeps the socket; sport_destroy closes it.
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Stops events and closes the socket; the record stays readable.
static void sport_close(sport *port) {
    if (port->ev) {
        event_del(port->ev);
        event_free(port->ev);
        port->ev = nullptr;
    }
    if (port->fd >= 0) close(port->fd);
    port->fd = -1;
}

void sport_destroy(sport *port) {
    if (!port) return;
    sport_close(port);
    if (port->n_users > 0) {
        port->destroy_pending = 1;
        return;
    }
    free_packets_in(port->packs_in);
    free(port);
}

// A loop that calls out of the port holds it across the calls.
static void sport_hold(sport *port) { port->n_users++; }

static void sport_release(sport *port) {
    if (--port->n_users == 0 && port->destroy_pending) sport_destroy(port);
}

enum read_result { READ_ONE, READ_NOTHING, READ_NOROOM };

// The segment size of a coalesced (GRO) datagram, 0 when it is one datagram.
static uint16_t gro_segment(struct msghdr *msg) {
#ifdef UDP_GRO
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof(size));
            return size > 0 && size <= (int)SPORT_MAX_DATAGRAM ? (uint16_t)size : 0;
        }
    }
#else
    (void)msg;
#endif
    return 0;
}

// Takes one received datagram (of one recvmmsg slot) into the batch's next
// slot; its bytes stay in the area they were read into. False when it is
// dropped.
static bool keep_packet(sport *port, packets_in *b, struct msghdr *msg, unsigned from, size_t len) {
    if (msg->msg_flags & MSG_TRUNC) {
        SPORT_LOG(MPQ_LOG_INFO, "packet truncated - drop it");
        return false;
    }
    if (msg->msg_flags & MSG_CTRUNC) {
        SPORT_LOG(MPQ_LOG_WARN, "packet's auxilicary data truncated - drop it");
        return false;
    }
    const unsigned i = b->n;
    memcpy(&b->local_addresses[i], &port->local_addr, sizeof(port->local_addr));
    zv_sock_pktinfo_dst(msg, &b->local_addresses[i]);
    if (from != i)
        memcpy(&b->peer_addresses[i], &b->peer_addresses[from], sizeof(b->peer_addresses[i]));
    b->vecs[i].iov_base = msg->msg_iov[0].iov_base;
    b->vecs[i].iov_len = len;
    b->segment[i] = gro_segment(msg);
    if (b->segment[i] >= len) b->segment[i] = 0;
    b->data_off += len;
    b->n++;
    return true;
}

// Ends the batch at the datagram after which fewer than 65,535 bytes of its
// room are left; the datagrams after that one are carried into the next.
static void cut_batch(packets_in *b) {
    size_t bytes = 0;
    for (unsigned i = 0; i < b->n; i++) {
        bytes += b->vecs[i].iov_len;
        if (b->data_sz - bytes < SPORT_MAX_DATAGRAM) {
            b->carry = b->n - (i + 1);
            b->n = i + 1;
            break;
        }
    }
    b->data_off = bytes;
}

// Starts a batch with the datagrams the last one carried.
static void start_batch(packets_in *b) {
    const unsigned from = b->n, carry = b->carry;
    if (carry && from) {
        memmove(&b->vecs[0], &b->vecs[from], carry * sizeof(b->vecs[0]));
        memmove(&b->segment[0], &b->segment[from], carry * sizeof(b->segment[0]));
        memmove(&b->local_addresses[0], &b->local_addresses[from],
                carry * sizeof(b->local_addresses[0]));
        memmove(&b->peer_addresses[0], &b->peer_addresses[from],
                carry * sizeof(b->peer_addresses[0]));
    }
    b->n = carry;
    b->carry = 0;
    cut_batch(b);
}

// Reads datagrams into the batch until the socket is empty (nothing more),
// the batch holds SPORT_BATCH_MAX (read one), or slots or 65,535 bytes of
// room are missing (out of room). Each recvmmsg call asks for up to
// SPORT_RECV_CALL datagrams, each into an area of its own.
static read_result read_packets(sport *port, packets_in *b) {
    struct mmsghdr msgs[SPORT_RECV_CALL];
    struct iovec iov[SPORT_RECV_CALL];
    while (b->n < SPORT_BATCH_MAX) {
        if (b->carry || b->n >= b->n_alloc || b->data_sz - b->data_off < SPORT_MAX_DATAGRAM) {
            SPORT_LOG(MPQ_LOG_DEBUG, "out of room in packets_in");
            return READ_NOROOM;
        }
        const size_t k =
            std::min<size_t>({(size_t)SPORT_RECV_CALL, (size_t)(SPORT_BATCH_MAX - b->n),
                              (size_t)(b->n_alloc - b->n)});
        for (size_t j = 0; j < k; j++) {
            const unsigned slot = b->n + (unsigned)j;
            const size_t area = (b->next_area + j) % SPORT_RING;
            iov[j] = {b->areas + area * SPORT_AREA, SPORT_MAX_DATAGRAM};
            struct msghdr *msg = &msgs[j].msg_hdr;
            memset(msg, 0, sizeof(*msg));
            msg->msg_name = &b->peer_addresses[slot];
            msg->msg_namelen = sizeof(b->peer_addresses[slot]);
            msg->msg_iov = &iov[j];
            msg->msg_iovlen = 1;
            msg->msg_control = b->ctlmsg_data[slot];
            msg->msg_controllen = SPORT_CTL_SIZE;
            msgs[j].msg_len = 0;
        }
        const int got = recvmmsg(port->fd, msgs, (unsigned)k, 0, nullptr);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                SPORT_LOG(MPQ_LOG_ERROR, "recvmsg: %s", strerror(errno));
            return READ_NOTHING;
        }
        b->next_area = (unsigned)((b->next_area + (unsigned)got) % SPORT_RING);
        const unsigned first = b->n;
        for (int j = 0; j < got; j++)
            keep_packet(port, b, &msgs[j].msg_hdr, first + (unsigned)j, msgs[j].msg_len);
        cut_batch(b);
        // Fewer than asked: the socket is empty (or has an error to report
        // to the next call).
        if ((size_t)got < k) return b->carry ? READ_NOROOM : READ_NOTHING;
    }
    return READ_ONE;
}

void read_handler(int, short, void *arg) {
    auto *port = static_cast<sport *>(arg);
    packets_in *b = port->packs_in;
    port->n_read_events++;
    unsigned total = 0, batches = 0;
    read_result rr;
    // The engine may close this path from any callback (a CLOSE_PATH in the
    // batch): then nothing more is read or handed on.
    sport_hold(port);
    do {
        start_batch(b);
        rr = b->carry ? READ_NOROOM : read_packets(port, b);
        batches++;
        unsigned delivered = 0;
        bool refused = false;
        for (unsigned i = 0; i < b->n && port->packet_in_cb && !port->destroy_pending && !refused;
             i++) {
            const auto *data = static_cast<const unsigned char *>(b->vecs[i].iov_base);
            const size_t len = b->vecs[i].iov_len;
            // A coalesced datagram goes on as the datagrams it was made of.
            const size_t seg = b->segment[i] ? b->segment[i] : len;
            for (size_t off = 0; off < len && !port->destroy_pending; off += seg) {
                delivered++;
                int rc = port->packet_in_cb(
                    port->engine, data + off, std::min(seg, len - off),
                    reinterpret_cast<const sockaddr *>(&b->local_addresses[i]),
                    reinterpret_cast<const sockaddr *>(&b->peer_addresses[i]), port, 0);
                if (rc < 0) {
                    refused = true;
                    break;
                }
            }
        }
        total += delivered;
        if (delivered > 0 && !port->destroy_pending) {
            SPORT_LOG(MPQ_LOG_DEBUG, "%s called, need sport conns, packet count is %d", __func__,
                      (int)delivered);
            if (port->service_cb) port->service_cb(port->engine);
        }
    } while (rr == READ_NOROOM && !port->destroy_pending);
    sport_release(port);
    SPORT_LOG(MPQ_LOG_DEBUG, "read %u packet%.*s in %u batch%s", total, total != 1, "s", batches,
              batches != 1 ? "es" : "");
}

int packet_out_limit(void) {
    const char *v = getenv("MPQ_PACKET_OUT_LIMIT");
    return v ? atoi(v) : 0;
}

// Consecutive specs of one port leave in one sendmmsg call of at most this
// many datagrams.
enum { SEND_BATCH = 64 };

static const struct sockaddr *dest_of(const mpq_out_spec *spec, const sport *port);

static void fill_msghdr(struct msghdr *msg, const mpq_out_spec *spec, const sport *port) {
    const struct sockaddr *dest = dest_of(spec, port);
    memset(msg, 0, sizeof(*msg));
    msg->msg_name = const_cast<struct sockaddr *>(dest);
    msg->msg_namelen =
        dest->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    msg->msg_iov = const_cast<struct iovec *>(spec->iov);
    msg->msg_iovlen = spec->iovlen;
}

static void log_sent(const mpq_out_spec *spec) {
    SPORT_LOG(MPQ_LOG_DEBUG, "sendto message path_id %d packno %llu size %ld", (int)spec->path_id,
              (unsigned long long)spec->packno, spec->iovlen ? (long)spec->iov[0].iov_len : 0L);
}

static const struct sockaddr *dest_of(const mpq_out_spec *spec, const sport *port) {
    return spec->dest_sa ? spec->dest_sa : reinterpret_cast<const sockaddr *>(&port->peer_addr);
}

#if defined(__linux__) && defined(UDP_SEGMENT)
// Whether spec b may follow spec a in one segmented datagram of segment size
// seg: one buffer each, the same destination, not longer than seg.
static bool joins(const mpq_out_spec *a, const mpq_out_spec *b, const sport *port, size_t seg) {
    if (b->iovlen != 1 || b->iov[0].iov_len > seg) return false;
    const struct sockaddr *da = dest_of(a, port), *db = dest_of(b, port);
    if (da == db) return true;
    const size_t len =
        da->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    return da->sa_family == db->sa_family && memcmp(da, db, len) == 0;
}
#endif

// Sends the run of specs [i, end) that all name `port`: the number that left
// (at least 1), or -1 with errno for the first of them. A kernel that stops
// partway drops the error; the caller sends the rest again, which reports it.
// Where the socket takes UDP GSO, consecutive specs of one size (the last
// one may be shorter) leave as one segmented datagram.
static int send_run(sport *port, const mpq_out_spec *specs, unsigned i, unsigned end) {
#ifdef __linux__
    struct mmsghdr msgs[SEND_BATCH];
    unsigned first[SEND_BATCH + 1];
#ifdef UDP_SEGMENT
    struct iovec iovs[SEND_BATCH];
    union {
        char buf[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } ctl[SEND_BATCH];
#endif
    unsigned m = 0, k = i;
    while (k < end) {
        unsigned run_end = k + 1;
        fill_msghdr(&msgs[m].msg_hdr, &specs[k], port);
        msgs[m].msg_len = 0;
#ifdef UDP_SEGMENT
        if (port->gso && specs[k].iovlen == 1) {
            const size_t seg = specs[k].iov[0].iov_len;
            size_t bytes = seg;
            while (run_end < end && run_end - k < SPORT_GSO_SEGS &&
                   joins(&specs[k], &specs[run_end], port, seg) &&
                   bytes + specs[run_end].iov[0].iov_len <= SPORT_GSO_BYTES) {
                const size_t len = specs[run_end].iov[0].iov_len;
                bytes += len;
                run_end++;
                if (len < seg) break;  // a shorter one ends the run
            }
        }
        if (run_end - k > 1) {
            struct msghdr *h = &msgs[m].msg_hdr;
            for (unsigned j = k; j < run_end; j++) iovs[j - i] = specs[j].iov[0];
            h->msg_iov = &iovs[k - i];
            h->msg_iovlen = run_end - k;
            h->msg_control = ctl[m].buf;
            h->msg_controllen = sizeof(ctl[m].buf);
            struct cmsghdr *cm = CMSG_FIRSTHDR(h);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t seg = (uint16_t)specs[k].iov[0].iov_len;
            memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
        }
#endif
        first[m++] = k;
        k = run_end;
    }
    first[m] = k;
    const int sent = sendmmsg(port->fd, msgs, m, 0);
    if (sent > 0) return (int)(first[sent] - i);
    if (sent < 0 && first[1] - first[0] > 1 && (errno == EIO || errno == EINVAL)) {
        // The route does not take segmented datagrams after all.
        SPORT_LOG(MPQ_LOG_INFO, "segmented send refused: %s; path %u sends one by one",
                  strerror(errno), (unsigned)port->path_id);
        port->gso = 0;
        return send_run(port, specs, i, end);
    }
    return sent;
#else
    (void)end;
    struct msghdr msg;
    fill_msghdr(&msg, &specs[i], port);
    return sendmsg(port->fd, &msg, 0) < 0 ? -1 : 1;
#endif
}

static void mark_not_sent(const mpq_out_spec *spec) {
    const_cast<mpq_out_spec *>(spec)->not_sent = 1;
}

static int send_held(const mpq_out_spec *specs, unsigned n, unsigned count) {
    unsigned i = 0;
    // The paths that must wait: their packets stay, the other paths'
    // packets still leave (a path that could take over is validated by
    // its pings, which must not be held behind the one that cannot send).
    // Every one is remembered for the whole batch: a later packet of a path
    // that went through would leave ahead of the one given back, and the
    // path's numbers would leave out of order.
    std::bitset<256> waiting;
    while (i < n) {
        const mpq_out_spec *spec = &specs[i];
        auto *port = static_cast<sport *>(spec->peer_ctx);
        if (!port) {
            SPORT_LOG(MPQ_LOG_ERROR, "sport is null");
            return -1;
        }
        if (port->destroy_pending || waiting[port->path_id]) {  // its path closed or waits
            mark_not_sent(spec);
            i++;
            continue;
        }
        unsigned end = i + 1;
        while (end < n && end - i < SEND_BATCH && specs[end].peer_ctx == port) end++;
        const int sent = send_run(port, specs, i, end);
        const int err = errno;
        if (sent > 0) {
            for (unsigned k = i; k < i + (unsigned)sent; k++) log_sent(&specs[k]);
            i += (unsigned)sent;
            continue;
        }
        log_sent(spec);
        SPORT_LOG(MPQ_LOG_INFO, "sendto failed: %s path_id %d", strerror(err), (int)spec->path_id);
        // A full socket buffer (Linux also says so with ENOBUFS): stop here
        // so the engine takes this packet and the rest back and waits for
        // the socket to become writable.
        bool full = err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
        errno = full ? EAGAIN : err;
        const int wait = port->cant_send_cb ? port->cant_send_cb(port, port->fd, port->path_id) : 0;
        if (full) {
            errno = EAGAIN;
            return (int)i;
        }
        if (wait) {
            waiting.set(port->path_id);
            mark_not_sent(spec);
            i++;
            continue;
        }
        // Handled, but not sent: the engine gives the packet back. The
        // callback may have closed the port.
        mark_not_sent(spec);
        i++;
    }
    if (n < count || waiting.any()) errno = EAGAIN;
    return (int)i;
}

static void release_ports(const mpq_out_spec *specs, unsigned n) {
    for (unsigned i = 0; i < n; i++) sport_release(static_cast<sport *>(specs[i].peer_ctx));
}

int send_packets_one_by_one(const mpq_out_spec *specs, unsigned count) {
    if (count == 0) return 0;
    int limit = packet_out_limit();
    unsigned n = count;
    if (limit > 0 && (unsigned)limit < count) n = (unsigned)limit;
    // The cant-send callback may close a path whose port later specs still
    // name: every port of the batch stays allocated until the batch is done.
    unsigned held = 0;
    while (held < n && specs[held].peer_ctx)
        sport_hold(static_cast<sport *>(specs[held++].peer_ctx));
    int result = send_held(specs, n, count);
    int err = errno;
    release_ports(specs, held);
    errno = err;
    return result;
}
