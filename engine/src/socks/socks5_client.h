// Records of the SOCKS5 server and its clients, shared by the server
// (socks5_server.cc) and the UDP ASSOCIATE relay (socks5_udp.cc). Engine loop
// thread only, except the stop fields of socks_proxy.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "socks/socks5_proto.h"
#include "socks/socks5_resolver.h"
#include "utils/message_loop.h"
#include "utils/zv_list.h"

struct event;

enum : uint64_t { SOCKS_NO_ID = UINT64_MAX };

struct socks_proxy {
    uint8_t method = SOCKS_METHOD_NONE;
    std::string username;  // never logged
    std::string password;  // never logged
    zv_list clients{};     // TCP messages of live clients, newest first
    std::mutex stop_mutex;
    std::condition_variable stop_cond;
    bool released = false;  // under stop_mutex: the loop let go of everything
    std::vector<uint8_t> udp_recv_buf = std::vector<uint8_t>(65535);
    std::vector<uint8_t> udp_send_buf = std::vector<uint8_t>(65535);
    message_body_t *listen_message = nullptr;
    message_loop *loop = nullptr;
    std::shared_ptr<bool> alive;  // false once the loop released the server
    std::unique_ptr<socks_resolver> resolver;
    uint64_t next_serial = 0;
    // Accepting paused at the descriptor limit: the listener is off the loop
    // until a client is released or the retry timer runs.
    bool accept_paused = false;
    struct event *accept_retry = nullptr;
    uint64_t paused_since_us = 0;
    uint64_t accepts_failed = 0;  // accept calls that failed during the pause
    uint64_t accepted_paused = 0;  // clients taken during the pause
};

struct socks_client {
    int fd = -1;
    struct sockaddr_storage peer_addr {};
    uint64_t stream_id = SOCKS_NO_ID;
    struct sockaddr_storage quic_addr {};
    message_body_t *udp_message = nullptr;
    uint64_t datagram_id = SOCKS_NO_ID;
    struct sockaddr_storage udp_peer_addr {};
    uint16_t udp_want_port = 0;          // the client's UDP source port, 0: any (network order)
    message_body_t *udp_end = nullptr;   // releases the client outside a flow callback
    struct udp_named {                   // a datagram waiting for its name's address
        std::string name;
        std::string payload;
        uint16_t port;                   // network order
    };
    std::deque<udp_named> udp_waiting;   // in the order the resolver answers
    socks_proxy *proxy = nullptr;
    message_body_t *message = nullptr;

    uint64_t serial = 0;         // names the client to answers that may outlive it
    std::string in;              // received, not yet taken by a negotiation step
    socks_request req{};         // the request being answered
    bool resolving = false;      // waiting for a name's address
    bool awaiting_stream = false;       // CONNECT not yet answered: its stream is not made yet
    struct event *write_ev = nullptr;   // waits for the socket to take more of the stream
    message_body_t *kick = nullptr;     // starts the relay outside stream callbacks
    bool reading = true;         // the socket's read event is on
    bool client_eof = false;     // the client finished sending
    bool stream_eof = false;     // the stream ended with its last byte (FIN)
    // The CONNECT was answered with success: the client expects the stream's
    // bytes to their end, so a connection ended before the stream's end is
    // reset, never closed cleanly as a complete transfer would be.
    bool relaying = false;
};

// UDP ASSOCIATE for a client whose request named addr:port (network
// order): sets up the association and fills the reply code and BND fields.
// 0 when the client goes on, -1 when it is closed after the reply.
int udp_associate(socks_client *c, uint32_t addr, uint16_t port, uint8_t *rep,
                  uint32_t *bnd_addr, uint16_t *bnd_port);
// The resolver's answer for the oldest datagram of the association waiting
// for its name (0: no address, the datagram is dropped).
void udp_resolved(socks_client *c, uint32_t addr);
// Closes the flow and drops a pending deferred release; called when the
// client is released (the server removes the UDP message itself).
void udp_release(socks_client *c);
