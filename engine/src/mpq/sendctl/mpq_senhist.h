// mpq_senhist: the sent-packet history of one send controller. Packets are
// numbered from 1 in sending order, so the history is the range from 1 to the
// last number sent. Inside the send controller; the connection prints it when
// an ACK frame does not fit what was sent. Engine-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct mpq_senhist {
    uint64_t sh_last_sent;  // 0 while nothing was sent
};

static inline void mpq_senhist_init(struct mpq_senhist *hist) {
    hist->sh_last_sent = 0;
}

static inline void mpq_senhist_add(struct mpq_senhist *hist, uint64_t packno) {
    if (packno > hist->sh_last_sent) hist->sh_last_sent = packno;
}

static inline uint64_t mpq_senhist_largest(const struct mpq_senhist *hist) {
    return hist->sh_last_sent;
}

// Writes "[1-N]", or "[]" before the first packet, cut to size (NUL-terminated
// unless size is 0); returns the length the whole text needs.
size_t mpq_senhist_tostr(const struct mpq_senhist *, char *buf, size_t size);
