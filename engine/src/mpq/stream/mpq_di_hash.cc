/*
 * Stores a stream's incoming bytes by copying them into page-sized blocks. Each block holds
 * DB_DATA_SIZE bytes from an aligned offset, plus a bitmap of the bytes that arrived. Blocks sit
 * in a power-of-two table of buckets chosen by block index, and the table doubles before it passes
 * half full. Insertion copies the bytes and releases the packet. get_frame hands out, in one
 * embedded frame record, the run of contiguous bytes from the read position inside one block.
 * frame_done frees that block once nothing after the run remains. When the store empties without a
 * FIN it asks the stream to switch back to the frame list.
 */
#include "mpq/stream/mpq_di_hash.h"

#include <sys/queue.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/stream/mpq_di_nocopy.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_stream_frame.h"

// One aligned stretch of the stream; bit i of db_set tells whether byte db_off + i arrived, and
// only bytes with set bits are ever read.
struct data_block {
    TAILQ_ENTRY(data_block) db_next;
    uint64_t db_off;  // a multiple of DB_DATA_SIZE
    // Bitmap of the bytes present, 64 bytes per word.
    uint64_t db_set[N_DB_SETS];
    unsigned char db_data[DB_DATA_SIZE];
};
// The fields plus the data must fill exactly 4096 bytes, which fixes DB_DATA_SIZE and N_DB_SETS
// together.
static_assert(sizeof(struct data_block) == 4096, "a block is one page");

TAILQ_HEAD(dblock_head, data_block);

// Set once a FIN frame is accepted; hdi_fin_off is then the stream's final size.
#define HDI_FIN (1u << 0)

struct hash_data_in {
    struct data_in hdi_data_in;  // first: the stores are cast to it
    struct mpq_conn_public *hdi_conn_pub;
    uint64_t hdi_fin_off;
    struct dblock_head *hdi_buckets;
    struct data_block *hdi_last_block;  // block of hdi_data_frame
    // The only frame record this store hands out. Each get_frame call overwrites it, so only one
    // frame from it is valid at a time.
    struct data_frame hdi_data_frame;
    uint64_t hdi_stream_id;
    // Number of blocks held, across all buckets.
    unsigned hdi_count;
    // log2 of the bucket count.
    unsigned hdi_nbits;
    unsigned hdi_flags;
};

#define HDI(di) ((struct hash_data_in *)(di))

#define LOG(level, ...)                                                                    \
    MPQ_LOG3(MPQLM_DI, level, hdi->hdi_conn_pub ? &hdi->hdi_conn_pub->cp_cid : NULL, \
             hdi->hdi_stream_id, __VA_ARGS__)

namespace {
extern const struct data_in_iface di_if_hash;
}

static unsigned n_buckets(const struct hash_data_in *hdi) {
    return 1u << hdi->hdi_nbits;
}

// The low nbits bits of the block index; with nbits 3, block index 11 lands in bucket 3.
static unsigned bucket_of(unsigned nbits, uint64_t block_off) {
    return (unsigned)((block_off / DB_DATA_SIZE) & ((1ull << nbits) - 1));
}

struct data_in *mpq_data_in_hash_new(struct mpq_conn_public *conn_pub, uint64_t stream_id,
                                     uint64_t byteage) {
    // The table starts with about four times as many buckets as the expected blocks. For byteage
    // of 5 blocks, n = 5 has 3 bits, so nbits = 5 and there are 32 buckets. Less than one block
    // gives 8 buckets.
    unsigned nbits = 3;
    if (byteage >= DB_DATA_SIZE) {
        unsigned b = 0;
        for (uint64_t n = byteage / DB_DATA_SIZE; n; n >>= 1) ++b;
        nbits = b + 2;
    }
    // calloc leaves the count, flags, FIN offset and last block at zero.
    struct hash_data_in *hdi = (struct hash_data_in *)calloc(1, sizeof(*hdi));
    if (!hdi) return NULL;
    hdi->hdi_buckets = (struct dblock_head *)malloc(sizeof(struct dblock_head) << nbits);
    if (!hdi->hdi_buckets) {
        free(hdi);
        return NULL;
    }
    for (unsigned i = 0; i < 1u << nbits; ++i) TAILQ_INIT(&hdi->hdi_buckets[i]);
    hdi->hdi_data_in.di_if = &di_if_hash;
    hdi->hdi_conn_pub = conn_pub;
    hdi->hdi_stream_id = stream_id;
    hdi->hdi_nbits = nbits;
    return &hdi->hdi_data_in;
}

unsigned mpq_data_in_hash_n_buckets(const struct data_in *data_in) {
    return n_buckets(HDI(data_in));
}

static void hash_destroy(struct data_in *data_in) {
    struct hash_data_in *hdi = HDI(data_in);
    // The bytes were copied at insert time, so only the blocks and the table are freed; no packet
    // is touched.
    for (unsigned i = 0; i < n_buckets(hdi); ++i) {
        struct data_block *block;
        while ((block = TAILQ_FIRST(&hdi->hdi_buckets[i]))) {
            TAILQ_REMOVE(&hdi->hdi_buckets[i], block, db_next);
            free(block);
        }
    }
    free(hdi->hdi_buckets);
    free(hdi);
}

static struct data_block *find_block(const struct hash_data_in *hdi, uint64_t block_off) {
    struct data_block *block;
    // Linear walk of the one bucket the offset hashes to.
    TAILQ_FOREACH(block, &hdi->hdi_buckets[bucket_of(hdi->hdi_nbits, block_off)], db_next)
    if (block->db_off == block_off) return block;
    return NULL;
}

// Splits every bucket by the next bit, keeping each bucket's order.
static int double_buckets(struct hash_data_in *hdi) {
    // On failure the old table stays as it was and -1 is returned.
    const unsigned old_n = n_buckets(hdi), new_nbits = hdi->hdi_nbits + 1;
    struct dblock_head *buckets =
        (struct dblock_head *)malloc(sizeof(struct dblock_head) << new_nbits);
    if (!buckets) {
        LOG(MPQ_LOG_WARN, "malloc failed: potential trouble ahead");
        return -1;
    }
    for (unsigned i = 0; i < 1u << new_nbits; ++i) TAILQ_INIT(&buckets[i]);
    for (unsigned i = 0; i < old_n; ++i) {
        struct data_block *block;
        while ((block = TAILQ_FIRST(&hdi->hdi_buckets[i]))) {
            TAILQ_REMOVE(&hdi->hdi_buckets[i], block, db_next);
            // With one more bit, a block from bucket i goes to bucket i or i + old_n. Taking
            // blocks from the head and appending them keeps their relative order.
            TAILQ_INSERT_TAIL(&buckets[bucket_of(new_nbits, block->db_off)], block, db_next);
        }
    }
    free(hdi->hdi_buckets);
    hdi->hdi_buckets = buckets;
    hdi->hdi_nbits = new_nbits;
    LOG(MPQ_LOG_DEBUG, "doubling number of buckets to %u", n_buckets(hdi));
    return 0;
}

static struct data_block *get_or_create_block(struct hash_data_in *hdi, uint64_t block_off) {
    struct data_block *block = find_block(hdi, block_off);
    if (block) return block;
    // Doubling happens when the block count reaches half the buckets: with 8 buckets and 4 blocks,
    // a fifth block first doubles to 16. A failed doubling fails the insert.
    if (hdi->hdi_count >= n_buckets(hdi) / 2 && double_buckets(hdi) != 0) return NULL;
    block = (struct data_block *)malloc(sizeof(*block));
    if (!block) return NULL;
    block->db_off = block_off;
    memset(block->db_set, 0, sizeof(block->db_set));
    // The bucket is computed after any doubling, with the current nbits.
    TAILQ_INSERT_TAIL(&hdi->hdi_buckets[bucket_of(hdi->hdi_nbits, block_off)], block, db_next);
    ++hdi->hdi_count;
    return block;
}

static int is_set(const struct data_block *block, unsigned idx) {
    return (block->db_set[idx / 64] >> (idx % 64)) & 1;
}

static void set_bits(struct data_block *block, unsigned from, unsigned n) {
    for (unsigned i = from; i < from + n; ++i) block->db_set[i / 64] |= 1ull << (i % 64);
}

// Any byte present at or after position from of the block.
static int has_bytes_from(const struct data_block *block, unsigned from) {
    // At a word boundary an all-zero word is skipped whole (63 plus the loop's step). An unaligned
    // start is checked bit by bit until the next boundary.
    for (unsigned i = from; i < DB_DATA_SIZE; ++i) {
        if (i % 64 == 0 && block->db_set[i / 64] == 0) {
            i += 63;
            continue;
        }
        if (is_set(block, i)) return 1;
    }
    return 0;
}

// Any byte present at a stream offset of off or beyond.
static int has_bytes_beyond(const struct hash_data_in *hdi, uint64_t off) {
    // Scans every block, so the cost grows with the block count.
    for (unsigned i = 0; i < n_buckets(hdi); ++i) {
        const struct data_block *block;
        TAILQ_FOREACH(block, &hdi->hdi_buckets[i], db_next) {
            if (block->db_off + DB_DATA_SIZE <= off) continue;
            // Position of off inside the block, or 0 when the block starts at or after off.
            const unsigned from = block->db_off >= off ? 0 : (unsigned)(off - block->db_off);
            if (has_bytes_from(block, from)) return 1;
        }
    }
    return 0;
}

enum ins_frame mpq_data_in_hash_insert_data_frame(struct data_in *data_in,
                                                  const struct data_frame *df,
                                                  uint64_t read_offset) {
    struct hash_data_in *hdi = HDI(data_in);
    uint64_t off = df->df_offset;
    const uint64_t end = off + df->df_size;
    const unsigned char *data = df->df_data;
    unsigned size = df->df_size;

    // A frame that ends before the read offset brings nothing new. If it carries a FIN, that final
    // size is below bytes already read, so it is an error.
    if (end < read_offset) return df->df_fin ? INS_FRAME_ERR : INS_FRAME_DUP;
    // Once the final size is known, a FIN frame must end exactly there and no frame may end past
    // it.
    if ((hdi->hdi_flags & HDI_FIN) &&
        ((df->df_fin && end != hdi->hdi_fin_off) || hdi->hdi_fin_off < end))
        return INS_FRAME_ERR;

    // Drops the part already read. Example: off 100, size 50, read 120 gives data + 20, off 120,
    // size 30. diff never exceeds the size because end is at least read_offset.
    if (off < read_offset) {
        const uint64_t diff = read_offset - off;
        assert(diff <= df->df_size);
        data += diff;
        off = read_offset;
        size -= (unsigned)diff;
    }

    // The loop runs at least once, so a frame with no bytes left still finds or creates the block
    // holding off.
    do {
        const unsigned pos = (unsigned)(off % DB_DATA_SIZE);
        struct data_block *block = get_or_create_block(hdi, off - pos);
        if (!block) return INS_FRAME_ERR;
        // At most the room left in this block; a frame that starts 10 bytes before a block end
        // puts 10 bytes there and the rest from position 0 of the next block.
        const unsigned n = size < DB_DATA_SIZE - pos ? size : DB_DATA_SIZE - pos;
        if (n) {
            // Bytes already present at the same offsets are overwritten.
            memcpy(block->db_data + pos, data, n);
            set_bits(block, pos, n);
        }
        data += n;
        off += n;
        size -= n;
    } while (size > 0);

    if (df->df_fin) {
        // Nothing may lie at or beyond the final size.
        if (has_bytes_beyond(hdi, end)) return INS_FRAME_ERR;
        hdi->hdi_flags |= HDI_FIN;
        hdi->hdi_fin_off = end;
    }
    return INS_FRAME_OK;
}

static enum ins_frame hash_insert_frame(struct data_in *data_in, struct stream_frame *frame,
                                        uint64_t read_offset) {
    struct hash_data_in *hdi = HDI(data_in);
    const enum ins_frame ins =
        mpq_data_in_hash_insert_data_frame(data_in, &frame->data_frame, read_offset);
    // Copying blocks never leaves a frame that cannot be placed, so this store never returns
    // OVERLAP.
    assert(ins != INS_FRAME_OVERLAP);
    // The bytes are copied: the packet may go now, the record stays the stream's.
    if (ins == INS_FRAME_OK)
        mpq_data_in_release_packet(hdi->hdi_conn_pub ? hdi->hdi_conn_pub->mm : NULL, frame);
    return ins;
}

static int hash_empty(struct data_in *data_in) {
    return HDI(data_in)->hdi_count == 0;
}

// Zero-length frame at the final size: df_read_off equals df_size, so nothing is readable and only
// df_fin tells the reader the stream ended. df_data stays NULL.
static struct data_frame *fin_frame(struct hash_data_in *hdi, uint64_t off, unsigned pos) {
    memset(&hdi->hdi_data_frame, 0, sizeof(hdi->hdi_data_frame));
    hdi->hdi_data_frame.df_offset = off;
    hdi->hdi_data_frame.df_read_off = (uint16_t)pos;
    hdi->hdi_data_frame.df_size = (uint16_t)pos;
    hdi->hdi_data_frame.df_fin = 1;
    return &hdi->hdi_data_frame;
}

static struct data_frame *hash_get_frame(struct data_in *data_in, uint64_t read_offset) {
    struct hash_data_in *hdi = HDI(data_in);
    const unsigned pos = (unsigned)(read_offset % DB_DATA_SIZE);
    const uint64_t block_off = read_offset - pos;
    // The FIN marker is returned only when the read offset is exactly the final size and no byte
    // is present there.
    const int fin_here = (hdi->hdi_flags & HDI_FIN) && read_offset == hdi->hdi_fin_off;
    struct data_block *block = find_block(hdi, block_off);
    // Remembered for frame_done, which acts on the block of the most recent get_frame call.
    hdi->hdi_last_block = block;
    if (!block) return fin_here ? fin_frame(hdi, block_off, 0) : NULL;
    if (!is_set(block, pos)) return fin_here ? fin_frame(hdi, block_off, pos) : NULL;

    // Extends the run up to the first missing byte or the block end. Example: bytes 5 to 9 present
    // and 10 missing gives df_read_off 5 and df_size 10.
    unsigned run_end = pos + 1;
    while (run_end < DB_DATA_SIZE && is_set(block, run_end)) ++run_end;
    hdi->hdi_data_frame.df_data = block->db_data;
    // The frame spans the block from its start, so the reader consumes df_data from df_read_off up
    // to df_size.
    hdi->hdi_data_frame.df_offset = block_off;
    hdi->hdi_data_frame.df_read_off = (uint16_t)pos;
    hdi->hdi_data_frame.df_size = (uint16_t)run_end;
    hdi->hdi_data_frame.df_fin =
        (hdi->hdi_flags & HDI_FIN) && block_off + run_end == hdi->hdi_fin_off;
    return &hdi->hdi_data_frame;
}

static void hash_frame_done(struct data_in *data_in, struct data_frame *df) {
    struct hash_data_in *hdi = HDI(data_in);
    struct data_block *block = hdi->hdi_last_block;
    if (!block) {
        assert(df->df_fin && df->df_size == 0);
        return;
    }
    // The block stays while any byte past the consumed run remains, such as a later run beyond a
    // gap. A run that reached the block end leaves nothing after it.
    if (df->df_size < DB_DATA_SIZE && has_bytes_from(block, df->df_size)) return;
    TAILQ_REMOVE(&hdi->hdi_buckets[bucket_of(hdi->hdi_nbits, block->db_off)], block, db_next);
    free(block);
    hdi->hdi_last_block = NULL;
    // With FIN set the store stays as it is even when empty, so the FIN marker remains available.
    if (--hdi->hdi_count == 0 && !(hdi->hdi_flags & HDI_FIN)) {
        LOG(MPQ_LOG_DEBUG, "hash empty, want to switch");
        hdi->hdi_data_in.di_flags |= DI_SWITCH_IMPL;
    }
}

static struct data_in *hash_switch_impl(struct data_in *data_in, uint64_t read_offset) {
    struct hash_data_in *hdi = HDI(data_in);
    (void)read_offset;
    assert(hdi->hdi_count == 0);
    // The frame-list store is created before this one is destroyed. If creation fails, NULL is
    // returned and this store is gone all the same.
    struct data_in *ncdi = mpq_data_in_nocopy_new(hdi->hdi_conn_pub, hdi->hdi_stream_id);
    hash_destroy(data_in);
    return ncdi;
}

static size_t hash_mem_used(struct data_in *data_in) {
    const struct hash_data_in *hdi = HDI(data_in);
    // The record, every block and the bucket heads.
    return sizeof(*hdi) + (size_t)hdi->hdi_count * sizeof(struct data_block) +
           sizeof(struct dblock_head) * n_buckets(hdi);
}

static void hash_dump_state(struct data_in *data_in) {
    struct hash_data_in *hdi = HDI(data_in);
    LOG(MPQ_LOG_DEBUG, "hash state: flags: %X; fin off: %llu; count: %u", hdi->hdi_flags,
        (unsigned long long)hdi->hdi_fin_off, hdi->hdi_count);
    for (unsigned i = 0; i < n_buckets(hdi); ++i) {
        const struct data_block *block;
        TAILQ_FOREACH(block, &hdi->hdi_buckets[i], db_next)
        LOG(MPQ_LOG_DEBUG, "block: off: %llu", (unsigned long long)block->db_off);
    }
}

static uint64_t hash_readable_bytes(struct data_in *data_in, uint64_t read_offset) {
    uint64_t n = 0;
    const struct data_frame *df;
    // Each probe moves hdi_last_block, so calling this between get_frame and frame_done changes
    // which block frame_done acts on. The walk stops at a gap, at the FIN marker or where no block
    // exists, and crosses block ends because a run reaching the end lands on the next block's
    // start.
    while ((df = hash_get_frame(data_in, read_offset)) && df->df_size > df->df_read_off) {
        const unsigned avail = df->df_size - df->df_read_off;
        n += avail;
        read_offset += avail;
    }
    return n;
}

namespace {
// Records stay with the stream (di_keeps_frames 0), and without di_next_frame frames are handed
// out one at a time.
const struct data_in_iface di_if_hash = {
    hash_destroy,     hash_empty,    hash_insert_frame, hash_get_frame,      hash_frame_done,
    hash_switch_impl, hash_mem_used, hash_dump_state,   hash_readable_bytes, 0,
    nullptr,
};
}  // namespace
