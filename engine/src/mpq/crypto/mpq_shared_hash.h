// mpq_shared_hash: the in-process shared hash, a small key/value store with
// optional expiry behind the shared-hash interface (stock_shi). The engine
// makes one when its creator supplies no interface, and frees it at the end.
// Keys and values are copied in; a lookup hands out the stored value, valid
// until the entry is deleted or expires. Engine-loop thread.
#pragma once

#include <ctime>

#include "mpq/engine/mpq_engine_public.h"

struct mpq_stock_shared_hash;

// NULL when memory runs out.
struct mpq_stock_shared_hash *mpq_stock_shared_hash_new(void);
// Frees every entry, the table and the store.
void mpq_stock_shared_hash_destroy(struct mpq_stock_shared_hash *hash);

// The store's clock in seconds since the epoch (time() unless set); expiry is
// measured against it.
void mpq_stock_shared_hash_set_clock(struct mpq_stock_shared_hash *hash, time_t (*now)(void));

// insert(key, key_sz, value, value_sz, expiry): 0, or -1 when memory runs out
// (store unchanged); an equal key already present is kept and found first.
// expiry is in seconds since the epoch, 0 for never.
// delete(key, key_sz): 0, or -1 when absent; removes the oldest such entry.
// lookup(key, key_sz, &value, &value_sz): 1 and the stored value, 0 absent.
// Each call first drops the expired entries at the head of the expiry list.
extern const struct mpq_shi stock_shi;
