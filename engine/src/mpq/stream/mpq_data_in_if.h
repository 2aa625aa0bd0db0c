// mpq_data_in_if: the incoming-data store of a stream, reached through a
// table of operations so that the stream can change the store's kind while it
// lives: the frame list (mpq_di_nocopy.h), the block store (mpq_di_hash.h) and
// the shared error store below, which rejects everything. Each stream owns
// its store; stores are used on the engine-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct data_frame;
struct mpq_mm;
struct stream_frame;

enum ins_frame {
    INS_FRAME_OK,       // stored
    INS_FRAME_ERR,      // contradicts the stream's FIN, or memory ran out
    INS_FRAME_DUP,      // nothing new: drop the frame
    INS_FRAME_OVERLAP,  // the frame list cannot place it: switch kinds and insert again
};

struct data_in;

struct data_in_iface {
    void (*di_destroy)(struct data_in *);
    int (*di_empty)(struct data_in *);
    enum ins_frame (*di_insert_frame)(struct data_in *, struct stream_frame *,
                                      uint64_t read_offset);
    // The data_frame holding the byte at read_offset, or NULL.
    struct data_frame *(*di_get_frame)(struct data_in *, uint64_t read_offset);
    // The frame from di_get_frame was read to its end.
    void (*di_frame_done)(struct data_in *, struct data_frame *);
    // A store of the other kind holding the same data, or NULL. The old store
    // is destroyed in both cases.
    struct data_in *(*di_switch_impl)(struct data_in *, uint64_t read_offset);
    size_t (*di_mem_used)(struct data_in *);
    void (*di_dump_state)(struct data_in *);
    // Bytes readable without a gap from read_offset.
    uint64_t (*di_readable_bytes)(struct data_in *, uint64_t read_offset);
    // 1: an accepted frame record belongs to the store from then on; 0: the
    // stream frees the record itself.
    int di_keeps_frames;
    // The frame that goes on where `df` (a frame of this store) ends, or
    // NULL; a store without it hands out one frame at a time.
    struct data_frame *(*di_next_frame)(struct data_in *, struct data_frame *df);
};

#define DI_SWITCH_IMPL (1u << 0)  // the store asks the stream to change its kind

// Common head of every store.
struct data_in {
    const struct data_in_iface *di_if;
    unsigned di_flags;
};

// The shared error store.
struct data_in *mpq_data_in_error_new(void);

// Drops the frame's reference on its incoming packet (the packet goes back to
// the pools at zero) and returns the record to its pool.
void mpq_data_in_release_frame(struct mpq_mm *, struct stream_frame *);
// Only the packet reference; the record stays with its owner.
void mpq_data_in_release_packet(struct mpq_mm *, struct stream_frame *);
