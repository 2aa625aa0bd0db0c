// mpq_settings: every tunable value of the QUIC engine, its defaults and its
// validation. The engine client fills a record with the defaults, changes
// what its profile asks for and hands it to the engine, which checks it once
// and keeps its own copy; everything else reads that copy. Plain data: any
// thread may fill or check a record it owns.
#pragma once

#include <cstddef>
#include <cstdint>

// A four-letter tag whose memory bytes are the letters in order.
#define MPQ_TAG(a, b, c, d)                                                                \
    ((uint32_t)(uint8_t)(a) | (uint32_t)(uint8_t)(b) << 8 | (uint32_t)(uint8_t)(c) << 16 | \
     (uint32_t)(uint8_t)(d) << 24)

// Packets after the handshake are sealed unless a host asks for cleartext
// mode: in it the session, the access token included, crosses the network
// readable and open to forgery.
#define MPQ_DF_CLEARTEXT 0
#define MPQ_DF_VERSIONS 0x1DFu  // indices 0-4 and 6-8
#define MPQ_DF_CFCW (15u * 1024 * 1024)
#define MPQ_DF_SFCW (6u * 1024 * 1024)
#define MPQ_DF_MAX_CFCW 0
#define MPQ_DF_MAX_SFCW 0
#define MPQ_DF_MAX_STREAMS_IN 100
#define MPQ_DF_HANDSHAKE_TO 10000000ull
#define MPQ_DF_IDLE_CONN_TO 600000000ull
#define MPQ_DF_SILENT_CLOSE 1
#define MPQ_DF_UA "MPQ"
#define MPQ_DF_PDMD MPQ_TAG('X', '5', '0', '9')
#define MPQ_DF_AEAD MPQ_TAG('A', 'E', 'S', 'G')
#define MPQ_DF_KEXS MPQ_TAG('C', '2', '5', '5')
#define MPQ_DF_SUPPORT_PUSH 1
#define MPQ_DF_ZERO_CID 1
#define MPQ_DF_NO_STOP_WAITING 0
#define MPQ_DF_HONOR_PRST 0
#define MPQ_DF_PROGRESS_CHECK 1000
#define MPQ_DF_RW_ONCE 0
#define MPQ_DF_PROC_TIME_LIMIT 0
#define MPQ_DF_PACE_PACKETS 1
#define MPQ_DF_CLOCK_GRANULARITY 1000
#define MPQ_DF_CC_ALGO 2  // BBR
#define MPQ_DF_CC_RTT_THRESH 1500
#define MPQ_DF_NOPROGRESS_TIMEOUT 0
#define MPQ_DF_IDLE_TIMEOUT 600
#define MPQ_DF_PING_PERIOD 100
#define MPQ_DF_PATH0_SILENCE 600
#define MPQ_DF_SCID_LEN 8
#define MPQ_DF_TOKEN_LIFETIME 10
#define MPQ_DF_QL_BITS 2
#define MPQ_DF_SPIN 1
#define MPQ_DF_MTU_PROBE_TIMER 1000
#define MPQ_DF_SKIP_PACER_SCHEDULE 0
#define MPQ_DF_DELAY_ONCLOSE 0
#define MPQ_DF_MAX_BATCH_SIZE 0
#define MPQ_DF_MAX_DELAYED_STREAMS 1000
#define MPQ_DF_DELAYED_STREAM_WAIT 30000  // milliseconds

#define MPQ_MIN_FCW 16384
#define MPQ_MAX_IDLE_TIMEOUT 600  // seconds
#define MPQ_MAX_SCID_LEN 40
#define MPQ_MAX_CC_ALGO 3
#define MPQ_MIN_MTU_PROBE_TIMER 1000  // milliseconds, unless 0
#define MPQ_MAX_BATCH_SIZE 1024
// Version indices of the version table run 0-9: bits from here up are unknown.
#define MPQ_VERSION_BITS_END 10

// Fields nobody reads (tunables of features this engine does not carry) are
// left out.
struct mpq_engine_settings {
    uint32_t cfg_cleartext;          // NENC in the hello; no protection once forward-secure
    uint32_t cfg_versions;           // bit n = version index n
    uint32_t cfg_conn_window;        // initial connection window, bytes
    uint32_t cfg_stream_window;      // initial stream window, bytes
    uint32_t cfg_max_conn_window;    // growth ceiling; 0 = never grows
    uint32_t cfg_max_stream_window;  // growth ceiling; 0 = never grows
    uint32_t cfg_max_streams_in;
    uint64_t cfg_handshake_timeout;  // microseconds
    uint64_t cfg_idle_conn_timeout;  // microseconds
    uint32_t cfg_silent_close;
    const char *cfg_user_agent;  // UAID; left out of the hello when empty
    uint32_t cfg_proof_demand;   // MPQ_TAG value
    uint32_t cfg_aead;           // MPQ_TAG value
    uint32_t cfg_key_exchange;   // MPQ_TAG value
    uint32_t cfg_support_push;
    uint32_t cfg_zero_cid;
    uint32_t cfg_no_stop_waiting;
    uint32_t cfg_honor_public_reset;
    uint32_t cfg_progress_check;  // callbacks without progress; 0 = no check
    uint32_t cfg_rw_once;
    uint32_t cfg_proc_time_limit;  // microseconds; 0 = none
    uint32_t cfg_pace_packets;
    uint32_t cfg_clock_granularity;   // microseconds
    uint32_t cfg_cc_algo;             // 1 Cubic, 2 BBR, 3 adaptive
    uint32_t cfg_cc_rtt_threshold;    // microseconds
    uint32_t cfg_noprogress_timeout;  // seconds; 0 = off
    uint32_t cfg_idle_timeout;        // seconds
    uint32_t cfg_ping_period;         // milliseconds
    // Milliseconds path 0 may leave its packets unanswered, on top of four
    // of its smoothed RTTs, before it counts as dark while another path is
    // answered; 0 = path 0 never counts as dark.
    uint32_t cfg_path0_silence;
    uint32_t cfg_scid_len;
    uint32_t cfg_token_lifetime;  // seconds; 0 means 10
    int32_t cfg_ql_bits;
    int32_t cfg_spin;
    uint32_t cfg_mtu_probe_timer;  // milliseconds; 0 or >= 1000
    uint32_t cfg_skip_pacer_schedule;
    uint32_t cfg_delay_onclose;
    uint32_t cfg_max_batch_size;  // 0 = engine default
    // Streams asked for while the peer's stream limit is reached wait, in
    // order, for one to close: at most this many (0: none waits, the caller
    // gets no stream at once), each for at most cfg_delayed_stream_wait
    // milliseconds (the engine client gives up on it then).
    uint32_t cfg_max_delayed_streams;
    uint32_t cfg_delayed_stream_wait;
};

// Fills the defaults. flags: engine flags; the client passes 0.
void mpq_engine_init_settings(struct mpq_engine_settings *settings, unsigned flags);

// 0 when the record is usable; else -1 with the first problem written into
// err_buf (cut to err_buf_sz, NUL-terminated unless err_buf_sz is 0).
int mpq_engine_check_settings(const struct mpq_engine_settings *settings, unsigned flags,
                              char *err_buf, size_t err_buf_sz);
