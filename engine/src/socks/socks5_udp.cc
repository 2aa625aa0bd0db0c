// UDP ASSOCIATE relay. Not built yet: the request is refused with "command
// not supported" and nothing is set up.
#include "socks/socks5_client.h"

#include "mpq/support/mpq_logger.h"

int udp_associate(socks_client *, uint32_t, uint16_t, uint8_t *rep, uint32_t *, uint16_t *) {
    ZV_LOGM(MPQLM_SOCKS5, MPQ_LOG_DEBUG, "request_cb Command not supported");
    *rep = SOCKS_REP_CMD_UNSUPPORTED;
    return -1;
}

void udp_release(socks_client *) {}
