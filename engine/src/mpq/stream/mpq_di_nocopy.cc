/*
 * Keeps a stream's incoming data as a list of received frame records sorted by offset, without
 * copying their bytes. insert_frame classifies each new frame against the read offset, the
 * recorded FIN and its neighbours. It then links the frame in and updates the frame, hole and byte
 * counts that check_efficiency uses to set DI_SWITCH_IMPL. The reader works through get_frame,
 * next_frame and frame_done, and frame_done takes a frame only after all its bytes are read.
 * switch_impl moves every frame into a new block store and frees this one.
 */
#include "mpq/stream/mpq_di_nocopy.h"

#include <sys/queue.h>

#include <cassert>
#include <cstdlib>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/stream/mpq_data_in_if.h"
#include "mpq/stream/mpq_di_hash.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_stream_frame.h"

// NCDI_FIN_SET means ncdi_fin_off holds the stream's final offset; NCDI_FIN_REACHED means a frame
// carrying the FIN has been consumed through frame_done.
#define NCDI_FIN_SET (1u << 0)
#define NCDI_FIN_REACHED (1u << 1)

TAILQ_HEAD(stream_frames_tailq, stream_frame);

struct nocopy_data_in {
    struct data_in ncdi_data_in;  // first: the stores are cast to it
    struct stream_frames_tailq ncdi_frames_in;
    struct mpq_conn_public *ncdi_conn_pub;
    // Sum of df_size over the listed frames, including bytes already read from a partly read head
    // frame.
    uint64_t ncdi_byteage;
    uint64_t ncdi_fin_off;
    uint64_t ncdi_stream_id;
    unsigned ncdi_n_frames;
    // Gaps between adjacent listed frames only; the space between the read offset and the first
    // frame is never counted.
    unsigned ncdi_n_holes;
    // Number of consecutive successful inserts that walked back over at least half the list.
    unsigned ncdi_cons_far;
    unsigned ncdi_flags;
};

// Valid only because ncdi_data_in is the first member of nocopy_data_in.
#define NCDI(di) ((struct nocopy_data_in *)(di))

#define LOG(level, ...)                                                                       \
    MPQ_LOG3(MPQLM_DI, level, ncdi->ncdi_conn_pub ? &ncdi->ncdi_conn_pub->cp_cid : NULL, \
             ncdi->ncdi_stream_id, __VA_ARGS__)

namespace {
// Declared ahead so mpq_data_in_nocopy_new can point at the table defined at the end of the file.
extern const struct data_in_iface di_if_nocopy;
}

struct data_in *mpq_data_in_nocopy_new(struct mpq_conn_public *conn_pub, uint64_t stream_id) {
    struct nocopy_data_in *ncdi = (struct nocopy_data_in *)calloc(1, sizeof(*ncdi));
    if (!ncdi) return NULL;
    ncdi->ncdi_data_in.di_if = &di_if_nocopy;
    TAILQ_INIT(&ncdi->ncdi_frames_in);
    ncdi->ncdi_conn_pub = conn_pub;
    ncdi->ncdi_stream_id = stream_id;
    return &ncdi->ncdi_data_in;
}

static struct mpq_mm *ncdi_mm(const struct nocopy_data_in *ncdi) {
    return ncdi->ncdi_conn_pub ? ncdi->ncdi_conn_pub->mm : NULL;
}

// Releases every frame still listed, then frees the store; without a connection the pools passed
// on are NULL.
static void nocopy_destroy(struct data_in *data_in) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    struct stream_frame *frame;
    while ((frame = TAILQ_FIRST(&ncdi->ncdi_frames_in))) {
        TAILQ_REMOVE(&ncdi->ncdi_frames_in, frame, next_frame);
        mpq_data_in_release_frame(ncdi_mm(ncdi), frame);
    }
    free(ncdi);
}

static int nocopy_empty(struct data_in *data_in) {
    return TAILQ_EMPTY(&NCDI(data_in)->ncdi_frames_in);
}

static uint64_t frame_end(const struct stream_frame *frame) {
    return frame->data_frame.df_offset + frame->data_frame.df_size;
}

// Places the frame and reports the case letter of the decision.
static enum ins_frame insert(struct nocopy_data_in *ncdi, struct stream_frame *new_frame,
                             uint64_t read_offset, unsigned *n_passed, char *letter) {
    const struct data_frame *df = &new_frame->data_frame;
    const uint64_t off = df->df_offset, end = off + df->df_size;
    const int fin = df->df_fin;
    *n_passed = 0;

#define RETURN(ins, ch) \
    do {                \
        *letter = ch;   \
        return ins;     \
    } while (0)

    // A frame ending before the read offset holds only data already read: a repeat, unless it
    // carries a FIN, which would put the end of the stream behind data already read.
    if (end < read_offset) {
        if (fin)
            RETURN(INS_FRAME_ERR, 'A');
        else
            RETURN(INS_FRAME_DUP, 'B');
    }
    // Once a FIN is recorded, a later FIN must end at the same offset and no frame may extend past
    // it; e.g. with the FIN at 1000, a frame [900,1100) gives 'D'.
    if (ncdi->ncdi_flags & NCDI_FIN_SET) {
        if (fin && end != ncdi->ncdi_fin_off) RETURN(INS_FRAME_ERR, 'C');
        if (ncdi->ncdi_fin_off < end) RETURN(INS_FRAME_ERR, 'D');
        if (read_offset == end) RETURN(INS_FRAME_DUP, 'M');
    } else if (read_offset == end && !fin)
        RETURN(INS_FRAME_DUP, 'L');

    // Data normally arrives in order, so the walk starts at the tail.
    struct stream_frame *prev = TAILQ_LAST(&ncdi->ncdi_frames_in, stream_frames_tailq);
    unsigned n = 0;
    // Walks back from the tail until prev is the last frame whose offset is not above off; n
    // counts the frames stepped over, which check_efficiency takes as a measure of disorder.
    while (prev && off < prev->data_frame.df_offset) {
        prev = TAILQ_PREV(prev, stream_frames_tailq, next_frame);
        ++n;
    }
    struct stream_frame *next = prev ? TAILQ_NEXT(prev, next_frame)
                                     : TAILQ_FIRST(&ncdi->ncdi_frames_in);
    *n_passed = n;

    if (prev) {
        const struct data_frame *pdf = &prev->data_frame;
        // Same offset and size as prev is a repeat, except that a copy adding a FIN the stored
        // frame lacks is reported as an overlap.
        if (pdf->df_offset == off && pdf->df_size == df->df_size) {
            if (!pdf->df_fin && fin)
                RETURN(INS_FRAME_OVERLAP, 'H');
            else
                RETURN(INS_FRAME_DUP, 'I');
        }
        // prev starts at or before off, so any byte of prev past off is an overlap; e.g. prev
        // [0,100) and new [50,150) give 'J'.
        if (off < frame_end(prev)) RETURN(INS_FRAME_OVERLAP, 'J');
    }
    if (next) {
        if (next->data_frame.df_offset < end) RETURN(INS_FRAME_OVERLAP, 'K');
        // With a frame after it, a new frame that starts below the read offset is refused as an
        // overlap.
        if (off < read_offset) RETURN(INS_FRAME_OVERLAP, 'O');
    }
    // With an empty list, a frame ending exactly at the read offset is a repeat unless it is a FIN
    // not yet reached there. Such a nonempty FIN frame is an overlap, while an empty one falls
    // through and is inserted. A frame that merely starts below the read offset is refused ('N').
    if (!prev && !next) {
        if (read_offset == end) {
            const int fin_reached_here =
                (ncdi->ncdi_flags & NCDI_FIN_REACHED) && ncdi->ncdi_fin_off == read_offset;
            if (df->df_size > 0) {
                if (fin && !fin_reached_here)
                    RETURN(INS_FRAME_OVERLAP, 'E');
                else
                    RETURN(INS_FRAME_DUP, 'F');
            }
            if (!(fin && !fin_reached_here)) RETURN(INS_FRAME_DUP, 'G');
        } else if (off < read_offset)
            RETURN(INS_FRAME_OVERLAP, 'N');
    }

    // Holes are gaps between neighbours: recount the ones around the frame.
    const unsigned gap_before = prev && next && frame_end(prev) < next->data_frame.df_offset;
    // E.g. prev [0,100), next at 300, new [150,200): one gap before, two after, so n_holes rises
    // by one; a new [100,300) would give 0 minus 1, closing the hole.
    const unsigned gaps_after = (prev && frame_end(prev) < off) + (next && end < next->data_frame.df_offset);
    if (prev)
        TAILQ_INSERT_AFTER(&ncdi->ncdi_frames_in, prev, new_frame, next_frame);
    else
        TAILQ_INSERT_HEAD(&ncdi->ncdi_frames_in, new_frame, next_frame);
    ncdi->ncdi_n_holes = ncdi->ncdi_n_holes + gaps_after - gap_before;
    // Recording the FIN lets the checks at the top reject later frames that disagree with it.
    if (fin) {
        ncdi->ncdi_flags |= NCDI_FIN_SET;
        ncdi->ncdi_fin_off = end;
        LOG(MPQ_LOG_DEBUG, "FIN set at %llu", (unsigned long long)end);
    }
    ++ncdi->ncdi_n_frames;
    ncdi->ncdi_byteage += df->df_size;
    RETURN(INS_FRAME_OK, 'Z');
#undef RETURN
}

// Sets DI_SWITCH_IMPL past 1000 frames. Above 10 frames it also sets it when five inserts in a row
// each walked past half the list, when six or more holes exist, or when frames average under 64
// bytes; e.g. 20 frames holding 1000 bytes gives 1000/64 = 15 < 20. At 10 frames or fewer the run
// count is reset.
static void check_efficiency(struct nocopy_data_in *ncdi, unsigned n_passed) {
    int alert = 0;
    if (ncdi->ncdi_n_frames <= 10) {
        ncdi->ncdi_cons_far = 0;
        return;
    }
    if (ncdi->ncdi_n_frames > 1000)
        alert = 1;
    else {
        if (n_passed < ncdi->ncdi_n_frames / 2)
            ncdi->ncdi_cons_far = 0;
        else if (++ncdi->ncdi_cons_far > 4)
            alert = 1;
        if (ncdi->ncdi_n_holes >= 6 || ncdi->ncdi_byteage / 64 < ncdi->ncdi_n_frames) alert = 1;
    }
    if (alert) {
        LOG(MPQ_LOG_INFO, "low efficiency: n_frames: %u; n_holes: %u; cons_far: %u; byteage: %llu",
            ncdi->ncdi_n_frames, ncdi->ncdi_n_holes, ncdi->ncdi_cons_far,
            (unsigned long long)ncdi->ncdi_byteage);
        ncdi->ncdi_data_in.di_flags |= DI_SWITCH_IMPL;
    }
}

static enum ins_frame nocopy_insert_frame(struct data_in *data_in, struct stream_frame *new_frame,
                                          uint64_t read_offset) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    // df_fin must be exactly 0 or 1.
    assert(0 == (new_frame->data_frame.df_fin & ~1));
    unsigned n_passed;
    char letter;
    const enum ins_frame ins = insert(ncdi, new_frame, read_offset, &n_passed, &letter);
    LOG(MPQ_LOG_DEBUG, "%s: ins: %d (case '%c')", __func__, (int)ins, letter);
    // Efficiency is judged only after a frame was linked in; repeats, overlaps and errors leave
    // the counters alone.
    if (ins == INS_FRAME_OK) check_efficiency(ncdi, n_passed);
    return ins;
}

static struct data_frame *nocopy_get_frame(struct data_in *data_in, uint64_t read_offset) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    struct stream_frame *frame = TAILQ_FIRST(&ncdi->ncdi_frames_in);
    // Only the head frame is handed out, and only when its unread part, df_offset plus
    // df_read_off, starts exactly at read_offset; otherwise a gap lies ahead of the reader.
    if (frame &&
        frame->data_frame.df_offset + frame->data_frame.df_read_off == read_offset) {
        LOG(MPQ_LOG_DEBUG, "get_frame: frame (off: %llu, size: %u, fin: %d), at read offset %llu",
            (unsigned long long)frame->data_frame.df_offset, frame->data_frame.df_size,
            frame->data_frame.df_fin, (unsigned long long)read_offset);
        return &frame->data_frame;
    }
    LOG(MPQ_LOG_DEBUG, "get_frame: no frame at read offset %llu", (unsigned long long)read_offset);
    return NULL;
}

static void nocopy_frame_done(struct data_in *data_in, struct data_frame *data_frame) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    // Recovers the enclosing record from the embedded data_frame, which must belong to a frame in
    // this list.
    struct stream_frame *frame =
        (struct stream_frame *)((char *)data_frame - offsetof(struct stream_frame, data_frame));
    assert(data_frame->df_read_off == data_frame->df_size);
    struct stream_frame *next = TAILQ_NEXT(frame, next_frame);
    // Removing the head turns the gap after it into the uncounted gap before the new head, so one
    // hole goes away.
    if (next && next->data_frame.df_offset != frame_end(frame) && ncdi->ncdi_n_holes > 0)
        --ncdi->ncdi_n_holes;
    TAILQ_REMOVE(&ncdi->ncdi_frames_in, frame, next_frame);
    --ncdi->ncdi_n_frames;
    ncdi->ncdi_byteage -= data_frame->df_size;
    if (data_frame->df_fin) {
        ncdi->ncdi_flags |= NCDI_FIN_REACHED;
        LOG(MPQ_LOG_DEBUG, "FIN has been reached at offset %llu",
            (unsigned long long)frame_end(frame));
    }
    mpq_data_in_release_frame(ncdi_mm(ncdi), frame);
}

static struct data_frame *nocopy_next_frame(struct data_in *, struct data_frame *data_frame) {
    struct stream_frame *frame =
        (struct stream_frame *)((char *)data_frame - offsetof(struct stream_frame, data_frame));
    struct stream_frame *next = TAILQ_NEXT(frame, next_frame);
    // Continues only into a directly adjacent frame and stops after a FIN frame, so a reader
    // following the chain never skips bytes or runs past the end.
    if (!next || data_frame->df_fin || next->data_frame.df_offset != frame_end(frame)) return NULL;
    return &next->data_frame;
}

static struct data_in *nocopy_switch_impl(struct data_in *data_in, uint64_t read_offset) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    // The block store is sized from byteage and takes a copy of each frame's data, after which the
    // frame is released. On an insert error the new store is destroyed and the loop ends, and
    // nocopy_destroy releases what remains. data_in is freed in every case; the result, possibly
    // NULL, replaces it.
    struct data_in *hash =
        mpq_data_in_hash_new(ncdi->ncdi_conn_pub, ncdi->ncdi_stream_id, ncdi->ncdi_byteage);
    struct stream_frame *frame;
    while (hash && (frame = TAILQ_FIRST(&ncdi->ncdi_frames_in))) {
        TAILQ_REMOVE(&ncdi->ncdi_frames_in, frame, next_frame);
        const enum ins_frame ins =
            mpq_data_in_hash_insert_data_frame(hash, &frame->data_frame, read_offset);
        mpq_data_in_release_frame(ncdi_mm(ncdi), frame);
        if (ins == INS_FRAME_ERR) {
            hash->di_if->di_destroy(hash);
            hash = NULL;
        }
    }
    nocopy_destroy(data_in);
    return hash;
}

static size_t nocopy_mem_used(struct data_in *data_in) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    // The store itself plus, for each frame, the memory of the packet it points into.
    size_t size = sizeof(*ncdi);
    const struct stream_frame *frame;
    TAILQ_FOREACH(frame, &ncdi->ncdi_frames_in, next_frame)
    if (frame->packet_in) size += mpq_packet_in_mem_used(frame->packet_in);
    return size;
}

static void nocopy_dump_state(struct data_in *data_in) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    LOG(MPQ_LOG_DEBUG, "nocopy state: frames: %u; holes: %u; cons_far: %u", ncdi->ncdi_n_frames,
        ncdi->ncdi_n_holes, ncdi->ncdi_cons_far);
    const struct stream_frame *frame;
    TAILQ_FOREACH(frame, &ncdi->ncdi_frames_in, next_frame)
    LOG(MPQ_LOG_DEBUG, "frame: off: %llu; read_off: %hu; size: %hu; fin: %d",
        (unsigned long long)frame->data_frame.df_offset, frame->data_frame.df_read_off,
        frame->data_frame.df_size, frame->data_frame.df_fin);
}

// Sums the contiguous run starting at read_offset; e.g. read_offset 100 with frames [100,150),
// [150,200) and [250,300) gives 100, stopping at the gap.
static uint64_t nocopy_readable_bytes(struct data_in *data_in, uint64_t read_offset) {
    struct nocopy_data_in *ncdi = NCDI(data_in);
    uint64_t run_end = read_offset;
    const struct stream_frame *frame;
    TAILQ_FOREACH(frame, &ncdi->ncdi_frames_in, next_frame) {
        if (frame->data_frame.df_offset + frame->data_frame.df_read_off == run_end)
            run_end = frame_end(frame);
        else if (run_end > read_offset)
            break;
    }
    return run_end - read_offset;
}

namespace {
// Entries must follow the field order of data_in_iface.
const struct data_in_iface di_if_nocopy = {
    nocopy_destroy,        nocopy_empty,
    nocopy_insert_frame,   nocopy_get_frame,
    nocopy_frame_done,     nocopy_switch_impl,
    nocopy_mem_used,       nocopy_dump_state,
    nocopy_readable_bytes, 1,
    nocopy_next_frame,
};
}  // namespace
