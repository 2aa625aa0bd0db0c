// sport: the UDP service port of one path. Reads incoming datagrams in
// batches with their addresses (coalesced ones, where the kernel offers UDP
// GRO, are split again) and hands them to the engine client; sends the
// engine's outgoing packets in order, consecutive packets of one port in one
// sendmmsg call, runs of equal size as one segmented datagram where the
// socket takes UDP GSO. Created and destroyed by the path connection record
// (zv_conn) on the engine loop's thread; every callback runs there too. Logs
// under "path_m".
//
// A callback may destroy the port it came from (a path closed from inside
// the read or the send loop): the port then stops reading and sending at
// once and is freed when the outermost loop using it returns.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "conn/engine_hooks.h"

struct event;
struct event_base;
struct mpq_out_spec;

enum : uint32_t {
    SPORT_BUF_SIZE = 0x80000,  // asked for the send buffer; sizes a receive batch
    // Asked for the receive buffer: a burst the engine thread cannot take at
    // once (it is off its core) waits in the kernel instead of being dropped.
    SPORT_RCVBUF_SIZE = 0x400000,
    SPORT_PACKET_SLOT = 1370,  // bytes per receive slot when sizing a batch
    SPORT_MAX_DATAGRAM = 65535,
    SPORT_BATCH_MAX = 100,  // datagrams taken per batch
    SPORT_RECV_CALL = 64,   // datagrams asked of one recvmmsg call
    SPORT_CTL_SIZE = 64,    // packet info and the GRO segment size
};

enum : uint32_t {
    SPORT_SET_SNDBUF = 0x2,
    SPORT_SET_RCVBUF = 0x4,
};

// Receive batch: per-slot records and a ring of receive areas, allocated
// once. Every area has room for a whole 65,535-byte datagram but only the
// pages a datagram touches are ever backed by memory, so a datagram is read
// where it stays and is never packed again; data_sz bytes of datagrams make
// a batch full (its room).
struct packets_in {
    unsigned n_alloc;  // slots
    unsigned n;        // slots used by the current batch
    unsigned carry;    // datagrams read after the batch was full: the next batch's first
    size_t data_sz;
    size_t data_off;  // bytes used by the current batch
    unsigned char *areas;  // the ring: SPORT_RING areas of SPORT_AREA bytes
    size_t areas_sz;
    unsigned next_area;
    struct iovec *vecs;
    uint16_t *segment;  // GRO segment size of a slot's datagrams; 0: one datagram
    struct sockaddr_storage *local_addresses;
    struct sockaddr_storage *peer_addresses;
    unsigned char (*ctlmsg_data)[SPORT_CTL_SIZE];
};

// Bind step: binds fd to the interface and the local address; negative on
// failure. Part of the path manager (zv_interface_bind).
typedef int (*sport_bind_fn)(void *ignored, const char *ifname,
                             const struct sockaddr_storage *local, int fd);

struct sport {
    int fd;
    uint8_t path_id;
    uint8_t is_dgram;
    struct event *ev;
    struct sockaddr_storage peer_addr;
    struct sockaddr_storage local_addr;
    packets_in *packs_in;
    uint32_t flags;
    uint32_t sndbuf_sz;
    uint32_t rcvbuf_sz;
    zv_quic_ctx *engine;
    sport_packet_in_fn packet_in_cb;
    sport_cant_fn cant_send_cb;
    sport_cant_fn cant_read_cb;
    sport_service_fn service_cb;
    uint64_t n_read_events;
    uint8_t gso;              // the socket takes UDP_SEGMENT: equal-sized runs leave as one
    int32_t n_users;          // read or send loops using the port now
    uint8_t destroy_pending;  // destroyed meanwhile: freed when n_users drops to 0
};

sport *sport_new(uint8_t is_dgram, zv_quic_ctx *engine, const struct sockaddr_storage *peer);
// Opens, binds and registers the socket. local receives the bound address.
// 0, or -1 with errno set (nothing left open).
int sport_init_client(sport *port, sport_packet_in_fn packet_in, sport_service_fn service,
                      sport_cant_fn cant_send, sport_cant_fn cant_read, sport_bind_fn bind_step,
                      const char *ifname, uint8_t path_id, struct sockaddr_storage *local,
                      struct event_base *base);
// Closes and frees the port; from inside one of its callbacks, closes it and
// leaves the freeing to the loop that called out.
void sport_destroy(sport *port);

packets_in *allocate_packets_in(int fd);
void free_packets_in(packets_in *batch);
int add_to_event_loop(sport *port, struct event_base *base);
void read_handler(int fd, short events, void *arg);

// Sends specs in order; each spec's peer_ctx is its port. Returns the specs
// handled, or -1 at a spec without a port. A failed send counts as handled
// and is marked not_sent, and so is a spec whose port an earlier spec's
// cant-send callback destroyed (its path closed); on a full socket buffer,
// or when the cant-send callback asks the packet to wait, the count stops
// before that spec and errno is EAGAIN.
int send_packets_one_by_one(const mpq_out_spec *specs, unsigned count);
// MPQ_PACKET_OUT_LIMIT as a decimal number, 0 when unset.
int packet_out_limit(void);
