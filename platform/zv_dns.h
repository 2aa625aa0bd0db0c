// zv_dns: one DNS A query in the standard wire format (RFC 1035), for a
// query sent from a socket the caller bound to an interface. The query is
// built by the system's resolver library; answers are read here, and only
// from the server asked and with the query's id. Any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

enum { ZV_DNS_PACKET_MAX = 512 };

// Builds a recursive A query for host into buf. Its length, or -1.
int zv_dns_build_query_a(const char *host, unsigned char *buf, int size);
// The id of a built query or an answer (first two bytes), -1 when too short.
int zv_dns_message_id(const unsigned char *msg, int len);
// Waits up to timeout_ms for the answer to query id from server (address and
// port) on fd, skipping datagrams from elsewhere or with another id. Its
// length, or -1 with errno (EAGAIN when the time ran out).
int zv_dns_recv_answer(int fd, const struct sockaddr_in *server, uint16_t id, unsigned char *buf,
                       int size, int timeout_ms);
// The first A record of the answer section. 1 found, 0 none, -1 when the
// message is not a well-formed response with that id.
int zv_dns_answer_a(const unsigned char *msg, int len, uint16_t id, struct in_addr *out);
