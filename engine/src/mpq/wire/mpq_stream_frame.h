// stream_frame: one received STREAM frame, filled by the STREAM reader. Its
// data stays in the incoming packet's buffer, which the record keeps a
// reference on (pi_refcnt) while it waits in a stream's incoming-data store.
// Records come from the engine's stream-frame pool. Engine-loop thread.
#pragma once

#include <sys/queue.h>

#include <cstdint>

struct mpq_packet_in;

struct data_frame {
    const unsigned char *df_data;
    uint64_t df_offset;    // stream offset of df_data[0]
    uint16_t df_read_off;  // bytes already read
    uint16_t df_size;
    uint8_t df_fin;
};

struct stream_frame {
    TAILQ_ENTRY(stream_frame) next_frame;
    struct mpq_packet_in *packet_in;
    struct data_frame data_frame;
    uint32_t stream_id;
};
