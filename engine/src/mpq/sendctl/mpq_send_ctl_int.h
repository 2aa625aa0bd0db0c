// Helpers the send controller's sources share (mpq_send_ctl.cc and the
// buffered queues in mpq_bpq.cc). Not for other callers.
#pragma once

#include "mpq/sendctl/mpq_send_ctl.h"

struct parse_funcs;

const struct parse_funcs *send_ctl_pf(const struct mpq_send_ctl *);
const struct mpq_cid *send_ctl_cid(const struct mpq_send_ctl *);
unsigned send_ctl_mtu(const struct mpq_send_ctl *);
uint64_t send_ctl_get_cwnd(const struct mpq_send_ctl *);
// po_sent_sz once known, else the size the packet will take on the wire.
unsigned send_ctl_packet_size(const struct mpq_send_ctl *, const struct mpq_packet_out *);
struct mpq_packet_out *send_ctl_allocate_packet(struct mpq_send_ctl *, enum packno_bits,
                                                unsigned need_at_least, enum packnum_space,
                                                const struct network_path *);
uint64_t send_ctl_next_packno(struct mpq_send_ctl *);
void send_ctl_destroy_packet(struct mpq_send_ctl *, struct mpq_packet_out *);
void send_ctl_destroy_chain(struct mpq_send_ctl *, struct mpq_packet_out *,
                            struct mpq_packet_out **next);
// Re-packs packet_out into packets inserted before it in q (each gets
// `flag`); 0 on success, -1 for unexpected counts, -2 when resizing failed.
int send_ctl_split_packet(struct mpq_send_ctl *, struct mpq_packets_tailq *q,
                          struct mpq_packet_out *packet_out, enum packno_bits bits, uint32_t flag,
                          unsigned *count);
enum buf_packet_type send_ctl_lookup_bpt(struct mpq_send_ctl *, const struct mpq_stream *);

#define SC_LOG(level, ...) MPQ_LOG2(MPQLM_SENDCTL, level, send_ctl_cid(ctl), __VA_ARGS__)
