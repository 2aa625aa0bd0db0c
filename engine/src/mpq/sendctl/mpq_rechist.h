// Receive history of one path: the packet numbers received on it, as a
// strictly descending list of ranges that never touch. The connection owns
// one per path id, records each regular packet in it, trims it on
// STOP_WAITING and hands it to the ACK-frame writer, which walks the ranges
// with mpq_rechist_first / mpq_rechist_next. The history owns one heap block
// (range slots, then the slot bitmap). Engine-loop thread only.
#pragma once

#include <cstdint>

// One range of packet numbers, both ends included; what the ACK-frame writer
// reads.
struct mpq_packno_range {
    uint64_t low;
    uint64_t high;
};

// A range slot: numbers re_low .. re_low + re_count - 1.
struct mpq_rechist_elem {
    uint64_t re_low;
    uint32_t re_count;
    uint32_t re_next;  // slot of the next lower range; UINT32_MAX ends the list
};

#define RH_CUTOFF_SET (1u << 0)

struct mpq_rechist {
    struct mpq_rechist_elem *rh_elems;  // rh_n_alloc slots, then rh_masks
    uint64_t *rh_masks;                 // bit i set = slot i in use
    uint64_t rh_cutoff;                 // numbers below it are not recorded
    uint64_t rh_largest_recv;           // receive time of the highest number
    uint32_t rh_n_masks;
    uint32_t rh_n_alloc;
    uint32_t rh_n_used;
    uint32_t rh_head;        // slot of the highest range
    uint32_t rh_max_ranges;  // 0 = no limit
    uint32_t rh_flags;
    struct {
        struct mpq_packno_range range;
        uint32_t next;
    } rh_iter;
};

enum mpq_rechist_status {
    RECHIST_OK = 0,
    RECHIST_DUP = 1,
    RECHIST_ERR = 2,
};

// ietf 0 (gQUIC) starts the cutoff at 1; max_ranges 0 = no limit, 1 acts as 2.
void mpq_rechist_init(struct mpq_rechist *rh, int ietf, uint32_t max_ranges);
// Frees the block and zeroes the record; harmless on a zeroed record.
void mpq_rechist_cleanup(struct mpq_rechist *rh);

// Records packet number packno received at now (microseconds). A full
// history gives up its lowest range. RECHIST_ERR when memory runs out (the
// history is unchanged) or when packno lies below the cutoff of an empty
// history.
enum mpq_rechist_status mpq_rechist_received(struct mpq_rechist *rh, uint64_t packno, uint64_t now);

// Raises the cutoff to `cutoff` and drops every number below it. A lower
// cutoff than the current one changes nothing.
void mpq_rechist_stop_wait(struct mpq_rechist *rh, uint64_t cutoff);

// The highest recorded number, 0 when empty.
uint64_t mpq_rechist_largest_packno(const struct mpq_rechist *rh);
// The cutoff once a stop-wait has set it, else 0.
uint64_t mpq_rechist_cutoff(const struct mpq_rechist *rh);
uint64_t mpq_rechist_largest_recv(const struct mpq_rechist *rh);

// Highest range first, NULL when empty / after the lowest. The pointer is
// into rh->rh_iter and valid until the next call.
const struct mpq_packno_range *mpq_rechist_first(struct mpq_rechist *rh);
const struct mpq_packno_range *mpq_rechist_next(struct mpq_rechist *rh);
