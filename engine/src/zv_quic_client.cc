// The multipath transport is not part of this build yet: connecting fails
// with the connection-failure report, as it does when no engine can be made.
#include "zv_quic_client.h"

#include "mpq/support/mpq_logger.h"
#include "zv_api_internal.h"

struct zv_quic_ctx {
    message_loop *loop;
};

zv_quic_ctx *zv_quic_init_and_connect(message_loop *loop, const char *host, int64_t port,
                                      zv_stat_callback) {
    (void)loop;
    ZV_LOGM(MPQLM_ZVQUIC, MPQ_LOG_ERROR, "mpq connect error connect fail (%s:%lld)", host,
            (long long)port);
    zv_report_error(ZV_ERR_CONNECT, "connect fail");
    ZV_LOGM(MPQLM_ZVQUIC, MPQ_LOG_ERROR, "mpq connect fail");
    return nullptr;
}

void zv_quic_destroy(zv_quic_ctx *ctx) { delete ctx; }

bool zv_quic_connection_id(zv_quic_ctx *, mpq_cid *) { return false; }

void update_network_interface(zv_quic_ctx *, interface_record *) {}
