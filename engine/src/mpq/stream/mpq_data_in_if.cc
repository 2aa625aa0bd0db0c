/*
 * Shares two release helpers among the stores: one drops a frame's reference on its incoming
 * packet, the other also returns the frame record to its pool. Also provides the error store, one
 * static object whose operations reject or ignore everything. A stream can park on it when it must
 * no longer keep data. Inserts into it always fail and reads find nothing. Its destroy does
 * nothing, so handing out the same object to every caller needs no ownership.
 */
#include "mpq/stream/mpq_data_in_if.h"

#include <cassert>

#include "mpq/support/mpq_malo.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_stream_frame.h"

void mpq_data_in_release_packet(struct mpq_mm *mm, struct stream_frame *frame) {
    struct mpq_packet_in *packet_in = frame->packet_in;
    // Cleared first, so the frame keeps no pointer to the packet and a second release does
    // nothing.
    frame->packet_in = NULL;
    if (!packet_in) return;
    assert(packet_in->pi_refcnt > 0);
    // The count test repeats the assert for builds without asserts, so a zero count is not
    // wrapped. With no mm the count drops but the packet is not returned to the pools.
    if (packet_in->pi_refcnt > 0 && --packet_in->pi_refcnt == 0 && mm)
        mpq_mm_put_packet_in(mm, packet_in);
}

void mpq_data_in_release_frame(struct mpq_mm *mm, struct stream_frame *frame) {
    // The packet reference goes before the record that holds it.
    mpq_data_in_release_packet(mm, frame);
    mpq_malo_put(frame);
}

static void error_destroy(struct data_in *) {}
static int error_empty(struct data_in *) {
    return 1;
}
static enum ins_frame error_insert_frame(struct data_in *, struct stream_frame *, uint64_t) {
    return INS_FRAME_ERR;
}
static struct data_frame *error_get_frame(struct data_in *, uint64_t) {
    return NULL;
}
static void error_frame_done(struct data_in *, struct data_frame *) {}
static struct data_in *error_switch_impl(struct data_in *, uint64_t) {
    // The error store is never asked to switch, since its flags never carry DI_SWITCH_IMPL.
    assert(0);
    return NULL;
}
static size_t error_mem_used(struct data_in *) {
    return 0;
}
static void error_dump_state(struct data_in *) {}
static uint64_t error_readable_bytes(struct data_in *, uint64_t) {
    return 0;
}

// di_keeps_frames is 0, so the stream frees rejected records itself. There is no di_next_frame.
static const struct data_in_iface di_if_error = {
    error_destroy,     error_empty,    error_insert_frame, error_get_frame,      error_frame_done,
    error_switch_impl, error_mem_used, error_dump_state,   error_readable_bytes, 0,
    nullptr,
};

// Never written: its flags stay 0, so it never asks to switch.
static struct data_in s_error_data_in = {&di_if_error, 0};

struct data_in *mpq_data_in_error_new(void) {
    return &s_error_data_in;
}
