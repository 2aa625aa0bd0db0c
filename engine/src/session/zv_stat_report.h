// zv_stat_report: the periodic statistics report. The control session's timer
// takes a sample of every open path (on the engine loop), and the report turns
// it into the JSON text handed to the host's statistics callback, on the
// statistics loop when there is one. The text's layout is fixed here; the SDK
// layer parses it into per-path records.
#pragma once

#include <cstdint>

#include "conn/path_manager.h"
#include "utils/zv_list.h"

struct message_body_t;

struct zv_path_sample {
    zv_path_stats stats;  // copy of the path's block; rtt in ms, counters of the interval
    char *local_ip;       // owned
    const char *local_zone;
    int32_t local_port;
    char *remote_ip;  // owned
    const char *remote_zone;
    int32_t remote_port;
    char *nic;  // owned
    int32_t state;
};

struct zv_sample {
    uint64_t session_id;
    uint32_t scheduler;
    uint64_t total_recv_bytes;
    uint64_t total_sent_bytes;
    int64_t col_time;  // wall-clock seconds
    zv_list paths;     // zv_path_sample, reverse path-table order
};

// The first eight bytes of a connection id as one integer, machine order.
uint64_t cid_to_uint64(const uint8_t *cid);

// Samples every path of the table that still has a socket, newest-first, and
// clears their interval counters. The table's iterator is left where it was.
// NULL when memory runs out. Engine loop thread.
zv_sample *zv_take_sample(struct mpq_hash *paths, uint64_t session_id, uint32_t scheduler,
                          int64_t col_time);

// The report's JSON text (malloc'd; free it), or NULL.
char *zv_sample_json(const zv_sample *sample);

// Hands the text to the host's statistics callback when one is set. 0.
int sync_stat_callback(zv_sample *sample);
// Takes over the sample: reported on the statistics loop when there is one,
// else at once; released afterwards (also without a callback).
void stat_user_callback(zv_sample *sample);

void free_zv_path_sample(void *path_sample);
void free_sample(zv_sample *sample);
// Message free callback: releases the message's sample.
void free_zv_sample(message_body_t *message);
