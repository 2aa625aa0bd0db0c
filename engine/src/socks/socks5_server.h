// Local SOCKS5 server on the engine loop: accepts local TCP clients,
// negotiates SOCKS5 (optionally with a user name and password) and relays
// each CONNECT over its own QUIC stream to the access node. Names are
// resolved by the access node (LookupIP on the control stream), else by the
// system resolver on a worker thread, never on the loop.
//
// start and stop run on the caller's thread (under g_quic_mutex); every
// other step runs on the loop thread.
#pragma once

struct message_loop;
struct socks_proxy;

// Starts listening on ip:port (dotted IPv4, host-order port); on failure
// reports 109 with its text and returns none.
socks_proxy *start_proxy_server(message_loop *loop, const char *ip, int port, const char *user,
                                const char *password);
// Closes the listener and every client and frees the server once the loop
// has let go of them; none is fine. Never on the loop thread. Always 0.
int stop_proxy_server(socks_proxy *server);
