// mpq_di_hash: the block store for badly ordered or overlapping stream data.
// It copies the bytes into 4096-byte blocks kept in a hash by block offset,
// with a bitmap of the bytes present, and lets the packets go at once. When
// it runs empty it asks to be replaced by a frame list (DI_SWITCH_IMPL).
// Owned by one stream; engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/stream/mpq_data_in_if.h"

struct mpq_conn_public;

#define DB_DATA_SIZE 3616
#define N_DB_SETS 57

// An empty block store with buckets sized for byteage bytes, or NULL.
struct data_in *mpq_data_in_hash_new(struct mpq_conn_public *, uint64_t stream_id,
                                     uint64_t byteage);

// Copies the unread part of a data frame into a block store.
enum ins_frame mpq_data_in_hash_insert_data_frame(struct data_in *, const struct data_frame *,
                                                  uint64_t read_offset);

// Number of buckets, for tests and the memory log line.
unsigned mpq_data_in_hash_n_buckets(const struct data_in *);
