// mpq_qlog: qlog-shaped lines (module "qlog"): JSON arrays whose first
// element is a time in microseconds, for connection creation, received
// packets, the handshake, certificates and version negotiation. Each call
// tests the module's level itself and formats nothing below DEBUG. Lines
// carry the connection's CID. Received packets show their header bytes
// only, never the payload. Engine-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct mpq_cid;
struct mpq_packet_in;
struct mpq_str;
struct sockaddr;

// Most header bytes a PACKET_RX line shows in hex.
#define MPQ_QLOG_RAW_MAX 31

// Nothing unless both addresses are given and both are IPv4 or both IPv6.
void mpq_qlog_create_connection(const struct mpq_cid *cid, const struct sockaddr *local_sa,
                                const struct sockaddr *peer_sa);
// packet_in after its header was parsed; data and size: the datagram as
// received. The raw member shows the first min(MPQ_QLOG_RAW_MAX,
// pi_header_sz) bytes and "..." when the datagram is longer than that.
void mpq_qlog_packet_rx(const struct mpq_cid *cid, const struct mpq_packet_in *packet_in,
                        const unsigned char *data, size_t size);
void mpq_qlog_hsk_completed(const struct mpq_cid *cid);
void mpq_qlog_sess_resume(const struct mpq_cid *cid);
// One line per certificate, in hex.
void mpq_qlog_check_certs(const struct mpq_cid *cid, const struct mpq_str *certs, size_t count);
// kind: "proposed", "supports" or "agreed"; anything else, or a missing kind
// or version name, logs nothing.
void mpq_qlog_version_negotiation(const struct mpq_cid *cid, const char *kind,
                                  const char *ver_name);

// The ,"frames":[...] member of a PACKET_RX line for the types in mask, in
// type order; empty for no types. An object that does not fit ends the
// array; the closing bracket is added when two bytes are left. Returns the
// length written.
size_t mpq_qlog_frames_str(char *buf, size_t bufsz, uint32_t frame_types);
