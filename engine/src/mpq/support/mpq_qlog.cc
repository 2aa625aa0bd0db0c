/*
 * Formats qlog-shaped JSON array lines and passes them to the logger under the qlog module at
 * DEBUG, each stamped with either the engine clock or a packet's receive time. Each entry point
 * first tests QLOG_ON and returns before building any text when the level is lower. Addresses go
 * through addr_text, frame masks through mpq_qlog_frames_str and binary data through
 * mpq_hex_encode. All text is built in stack buffers except the certificate hex, which uses one
 * heap buffer that grows as needed and is reused across the loop.
 */
#include "mpq/support/mpq_qlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpq/support/mpq_ev_log.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/support/mpq_str.h"
#include "mpq/support/mpq_time.h"
#include "mpq/support/mpq_util.h"

// Size of the frames member buffer in mpq_qlog_packet_rx; when a mask names more types than fit,
// mpq_qlog_frames_str ends the array early.
#define FRAMES_STR_SZ 922

#define QLOG_ON() MPQ_LOG_ENABLED(MPQLM_QLOG, MPQ_LOG_DEBUG)
#define QLOG(cid, ...) mpq_logger_log2(MPQ_LOG_DEBUG, MPQLM_QLOG, (cid), __VA_ARGS__)

typedef unsigned long long ull;

// Text and port of an IPv4 or IPv6 address; -1 for another family.
static int addr_text(const struct sockaddr *sa, char *buf, size_t bufsz, unsigned *port) {
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)sa;
        *port = ntohs(in->sin_port);
        return inet_ntop(AF_INET, &in->sin_addr, buf, (socklen_t)bufsz) ? 0 : -1;
    }
    if (sa->sa_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)sa;
        *port = ntohs(in6->sin6_port);
        return inet_ntop(AF_INET6, &in6->sin6_addr, buf, (socklen_t)bufsz) ? 0 : -1;
    }
    return -1;
}

void mpq_qlog_create_connection(const struct mpq_cid *cid, const struct sockaddr *local_sa,
                                const struct sockaddr *peer_sa) {
    // Mixed families log nothing, because the single ip_version member is taken from the local
    // address alone.
    if (!QLOG_ON() || !local_sa || !peer_sa || local_sa->sa_family != peer_sa->sa_family) return;
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    unsigned src_port, dst_port;
    if (addr_text(local_sa, src, sizeof(src), &src_port) != 0 ||
        addr_text(peer_sa, dst, sizeof(dst), &dst_port) != 0)
        return;
    // Anything other than AF_INET must be AF_INET6 here, since addr_text has already failed for
    // every other family.
    const unsigned ip_version = local_sa->sa_family == AF_INET ? 4 : 6;
    QLOG(cid,
         "[%llu,\"CONNECTIVITY\",\"NEW_CONNECTION\",\"LINE\",{\"ip_version\":\"%u\","
         "\"srcip\":\"%s\",\"dstip\":\"%s\",\"srcport\":\"%u\",\"dstport\":\"%u\"}]",
         (ull)mpq_time_now(), ip_version, src, dst, src_port, dst_port);
}

// Example: a mask with bits 1 and 2 set writes
// ,"frames":[{"frame_type":"STREAM"},{"frame_type":"ACK"}]. A zero mask leaves an empty string, so
// the member drops out of the PACKET_RX line.
size_t mpq_qlog_frames_str(char *buf, size_t bufsz, uint32_t frame_types) {
    if (bufsz == 0) return 0;
    buf[0] = 0;
    if (frame_types == 0) return 0;
    static const char prefix_name[] = "QUIC_FRAME_";
    int n = snprintf(buf, bufsz, ",\"frames\":[");
    // When even the opening text does not fit, the result is empty rather than a half-written
    // member.
    if (n < 0 || (size_t)n >= bufsz) {
        buf[0] = 0;
        return 0;
    }
    size_t off = (size_t)n;
    int first = 1;
    for (unsigned t = 0; t < N_QUIC_FRAMES; ++t) {
        if (!(frame_types & (1u << t))) continue;
        // Adding sizeof(prefix_name) - 1, which is 11, skips the "QUIC_FRAME_" prefix, so
        // QUIC_FRAME_ACK prints as ACK.
        n = snprintf(buf + off, bufsz - off, "%s{\"frame_type\":\"%s\"}", first ? "" : ",",
                     frame_type_2_str[t] + sizeof(prefix_name) - 1);
        if (n < 0 || (size_t)n >= bufsz - off) {
            // Cuts off the object that did not fit, so the buffer ends after the last whole
            // object.
            buf[off] = 0;
            break;
        }
        off += (size_t)n;
        first = 0;
    }
    // The bracket needs two bytes, one for ']' and one for the NUL; with less room left the array
    // stays unclosed.
    if (bufsz - off >= 2) {
        buf[off++] = ']';
        buf[off] = 0;
    }
    return off;
}

void mpq_qlog_packet_rx(const struct mpq_cid *cid, const struct mpq_packet_in *packet_in,
                        const unsigned char *data, size_t size) {
    if (!QLOG_ON()) return;
    // Header bytes only: the payload may be cleartext stream data.
    size_t shown = packet_in->pi_header_sz;
    if (shown > MPQ_QLOG_RAW_MAX) shown = MPQ_QLOG_RAW_MAX;
    // Clamps to the datagram length and shows nothing when data is NULL. Example: a header of 20
    // bytes in a 1200-byte datagram gives 40 hex characters and "...". A 50-byte header is cut to
    // 31 bytes.
    if (shown > size || !data) shown = data ? size : 0;
    // Two hex digits per shown byte plus the NUL, so 31 bytes fill it exactly.
    char raw[2 * MPQ_QLOG_RAW_MAX + 1];
    mpq_hex_encode(data, shown, raw, sizeof(raw));
    char frames[FRAMES_STR_SZ];
    mpq_qlog_frames_str(frames, sizeof(frames), packet_in->pi_frame_types);
    QLOG(cid,
         "[%llu,\"TRANSPORT\",\"PACKET_RX\",\"LINE\",{\"raw\":\"%s%s\",\"header\":{\"type\":"
         "\"%s\",\"payload_length\":\"%d\",\"packet_number\":\"%llu\"}%s}]",
         (ull)packet_in->pi_rx_time, raw, size > shown ? "..." : "",
         mpq_hety_name(packet_in->pi_header_type), (int)packet_in->pi_data_sz,
         (ull)packet_in->pi_packno, frames);
}

void mpq_qlog_hsk_completed(const struct mpq_cid *cid) {
    if (!QLOG_ON()) return;
    QLOG(cid, "[%llu,\"CONNECTIVITY\",\"HANDSHAKE\",\"PACKET_RX\",{\"status\":\"complete\"}]",
         (ull)mpq_time_now());
}

void mpq_qlog_sess_resume(const struct mpq_cid *cid) {
    if (!QLOG_ON()) return;
    QLOG(cid, "[%llu,\"RECOVERY\",\"RTT_UPDATE\",\"PACKET_RX\",{\"zero_rtt\":\"successful\"}]",
         (ull)mpq_time_now());
}

void mpq_qlog_check_certs(const struct mpq_cid *cid, const struct mpq_str *certs, size_t count) {
    if (!QLOG_ON() || !certs) return;
    char *buf = NULL;
    size_t bufsz = 0;
    for (size_t i = 0; i < count; ++i) {
        // Two hex digits per certificate byte plus the NUL. The buffer only grows, so it ends up
        // the size of the largest certificate seen.
        const size_t need = 2 * certs[i].len + 1;
        if (need > bufsz) {
            char *grown = (char *)realloc(buf, need);
            // Out of memory stops logging the remaining certificates; what was already allocated
            // is still freed below.
            if (!grown) break;
            buf = grown;
            bufsz = need;
        }
        mpq_hex_encode(certs[i].str, certs[i].len, buf, bufsz);
        QLOG(cid, "[%llu,\"SECURITY\",\"CHECK_CERT\",\"CERTLOG\",{\"certificate\":\"%s\"}]",
             (ull)mpq_time_now(), buf);
    }
    free(buf);
}

void mpq_qlog_version_negotiation(const struct mpq_cid *cid, const char *kind,
                                  const char *ver_name) {
    if (!QLOG_ON() || !kind || !ver_name) return;
    const char *where;
    // The kind also names the member, so "agreed" logs {"agreed_version":...}. "proposed" uses
    // LINE as the third element; the other two use PACKET_RX.
    if (strcmp(kind, "proposed") == 0)
        where = "LINE";
    else if (strcmp(kind, "supports") == 0 || strcmp(kind, "agreed") == 0)
        where = "PACKET_RX";
    else
        return;
    QLOG(cid, "[%llu,\"CONNECTIVITY\",\"VERNEG\",\"%s\",{\"%s_version\":\"%s\"}]",
         (ull)mpq_time_now(), where, kind, ver_name);
}
