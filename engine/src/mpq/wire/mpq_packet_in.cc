/*
 * Reports facts about a received packet record: the memory it holds, the version tags in its
 * header and its long-header source CID. Each function reads only the record's fields and the
 * bytes of pi_data.
 */
#include "mpq/wire/mpq_packet_in.h"

#include <cstring>

size_t mpq_packet_in_mem_used(const struct mpq_packet_in *packet_in) {
    size_t size = sizeof(*packet_in);
    if (packet_in->pi_flags & PI_OWN_DATA) size += packet_in->pi_data_sz;
    return size;
}

int mpq_packet_in_ver_first(const struct mpq_packet_in *packet_in, struct ver_iter *vi,
                            uint32_t *ver_tag) {
    vi->packet_in = packet_in;
    vi->off = packet_in->pi_ver_off;
    return mpq_packet_in_ver_next(vi, ver_tag);
}

int mpq_packet_in_ver_next(struct ver_iter *vi, uint32_t *ver_tag) {
    const struct mpq_packet_in *packet_in = vi->packet_in;
    // An offset of 0 means the packet has no version list. Otherwise each tag must end within the
    // header: with pi_ver_off 9 and pi_header_sz 17, tags are read at 9 and 13, and then 17 + 4 >
    // 17 ends the walk.
    if (vi->off == 0 || vi->off + 4u > packet_in->pi_header_sz) return 0;
    memcpy(ver_tag, packet_in->pi_data + vi->off, 4);
    vi->off += 4;
    return 1;
}

void mpq_scid_from_packet_in(const struct mpq_packet_in *packet_in, struct mpq_cid *scid) {
    memset(scid, 0, sizeof(*scid));
    // A length above MPQ_MAX_CID_LEN yields an empty CID, so the copy below never overruns idbuf.
    scid->len = packet_in->pi_scid_len <= MPQ_MAX_CID_LEN ? packet_in->pi_scid_len : 0;
    memcpy(scid->idbuf, packet_in->pi_data + packet_in->pi_scid_off, scid->len);
}
