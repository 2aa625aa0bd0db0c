// mpq_di_nocopy: the frame-list store. It keeps the received stream-frame
// records themselves, sorted by offset, pointing into the incoming packets'
// buffers, so nothing is copied; each record holds its packet through
// pi_refcnt. It asks to be replaced by the block store (DI_SWITCH_IMPL) when
// frames arrive badly ordered, leave many holes or carry little data each.
// Owned by one stream; engine-loop thread only.
#pragma once

#include <cstdint>

struct data_in;
struct mpq_conn_public;

// An empty frame list, or NULL. The connection's pools (conn_pub->mm) take
// back released frames and packets.
struct data_in *mpq_data_in_nocopy_new(struct mpq_conn_public *, uint64_t stream_id);
