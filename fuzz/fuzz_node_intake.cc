// The access node's packet intake. The input is a list of records, each a
// 2-byte length, a mode byte and its bytes: mode 0 hands the bytes in as a
// datagram; any other mode takes them as [path id][packet number][frames]
// and wraps the frames in a client packet with null protection, so the
// node's frame reading, handshake, stream opening headers, datagram
// reassembly and path frames are reached. The node opens no sockets here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "node/node.h"

static Node *node() {
    static PeerIdentity *id = [] {
        mpq_handshake_init(0);
        return PeerIdentity::make(1024).release();
    }();
    static Node n(NodeConfig(), id);
    return &n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Node *n = node();
    uint64_t now = 1000000;
    while (size >= 3) {
        size_t len = (size_t)(data[0] << 8 | data[1]);
        const uint8_t mode = data[2];
        data += 3;
        size -= 3;
        if (len > size) len = size;
        if (mode == 0 || len < 2) {
            n->intake_for_test(data, len, now);
        } else {
            unsigned char hdr[11] = {0x08, 1, 2, 3, 4, 5, 6, 7, 8, data[0], data[1]};
            unsigned char pkt[1600];
            const long m = mpq_gquic_null_seal("Client", hdr, sizeof(hdr), data + 2, len - 2, pkt,
                                               sizeof(pkt));
            if (m > 0) n->intake_for_test(pkt, (size_t)m, now);
        }
        data += len;
        size -= len;
        now += 10000;
    }
    n->clear_for_test();
    return 0;
}
