// The SOCKS5 server needs a running engine, which this build cannot start
// yet; starting it therefore always fails cleanly.
#include "socks/socks5_server.h"

#include "zv_api_internal.h"

struct zv_socks_server {};

zv_socks_server *start_proxy_server(message_loop *, const char *, int, const char *,
                                    const char *) {
    zv_report_error(ZV_ERR_SOCKS5, "socket create error");
    return nullptr;
}

void stop_proxy_server(zv_socks_server *server) { delete server; }
