// Local SOCKS5 server on the engine loop.
#pragma once

struct message_loop;
struct zv_socks_server;

// Starts listening on ip:port; on failure reports 109 with its text and
// returns none.
zv_socks_server *start_proxy_server(message_loop *loop, const char *ip, int port,
                                    const char *user, const char *password);
void stop_proxy_server(zv_socks_server *server);
