// Process-wide state of the exported interface (g_profile and the last
// error), shared with the engine parts that report failures through it.
// g_quic_mutex serialises the exported calls; g_error_mutex is taken inside
// it (and alone on the engine loop) and never held while calling out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "utils/zv_string.h"
#include "zv_engine.h"

struct message_loop;
struct zv_quic_ctx;
struct socks_proxy;

struct zv_profile {
    zv_string token;  // alive only during StartMultipathCore
    zv_string host;   // alive only during StartMultipathCore
    int64_t port;
    uint32_t scheduler_mode;  // 0, 255 (redundant) or 6 (fast switching)
    uint8_t skip_pacer_schedule;
    uint8_t cleartext;  // the profile's encryption_mode 1: packets travel unprotected
    uint8_t core_started;
    uint8_t socks_started;
    socks_proxy *socks_server;
    void *metric_service;
    zv_quic_ctx *engine_ctx;
    message_loop *engine_loop;
    std::atomic<zv_log_callback> log_callback;
    std::atomic<zv_status_callback> status_callback;
    uint64_t stat_interval;
    std::atomic<zv_stat_callback> stat_callback;
    message_loop *stat_loop;
    void *metric_context;
    zv_metric_callbacks metric_callbacks;  // copy of the measurement service's callbacks
    void *acc_context;
    void *register_context;
    std::atomic<zv_bind_callback> bind_callback;
    // Handshake time-out of each connection attempt in microseconds; 0 keeps
    // the engine's default (10 s). Internal: tests shorten it.
    std::atomic<uint64_t> handshake_timeout_us;
};

extern zv_profile g_profile;
extern int32_t g_state_return;
extern zv_string g_error_message;
extern std::mutex g_quic_mutex;
extern std::mutex g_error_mutex;
extern std::mutex g_metric_mutex;

// Stores code and text as the last error, hands a copy to the status
// callback and returns the code negated. Caller must not hold g_error_mutex.
int zv_report_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Stores code and text as the last error only; returns the code negated.
int zv_refuse(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Success: code 0 and no text.
void zv_clear_error();

// Starts and the stops that end them. A start belongs to the epoch in
// which it began; every stop moves the epoch on, and a start of an older
// epoch gives up at once with 101 "connect fail: stopped before connected",
// also while it waits for the node. The stop neither takes g_quic_mutex for
// that nor waits for the start.
uint64_t zv_start_epoch();
// Moves the epoch on and wakes a start that waits for the node; true when a
// start was under way.
bool zv_cancel_starts();
bool zv_start_cancelled(uint64_t epoch);
// StartMultipathCore for a start that began in `epoch`.
int zv_start_multipath_core(zv_core_profile core, zv_debug_profile debug, uint64_t epoch);

// Library load and unload (constructor and destructor of the shared library).
void zv_api_library_init();
void zv_api_library_cleanup();
