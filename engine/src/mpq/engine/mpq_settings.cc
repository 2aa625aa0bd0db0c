/*
 * Fills a settings record with the built-in defaults and checks a filled record against fixed
 * bounds before the engine takes it. Initialisation zeroes the whole record first, so any field
 * given no default here starts at 0. The check tests fields in a fixed order, stops at the first
 * bad one, writes its message and returns -1; a record passing every test returns 0.
 */
#include "mpq/engine/mpq_settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void mpq_engine_init_settings(struct mpq_engine_settings *settings, unsigned flags) {
    (void)flags;
    memset(settings, 0, sizeof(*settings));
    settings->cfg_cleartext = MPQ_DF_CLEARTEXT;
    settings->cfg_versions = MPQ_DF_VERSIONS;
    settings->cfg_conn_window = MPQ_DF_CFCW;
    settings->cfg_stream_window = MPQ_DF_SFCW;
    settings->cfg_max_conn_window = MPQ_DF_MAX_CFCW;
    settings->cfg_max_stream_window = MPQ_DF_MAX_SFCW;
    settings->cfg_max_streams_in = MPQ_DF_MAX_STREAMS_IN;
    settings->cfg_handshake_timeout = MPQ_DF_HANDSHAKE_TO;
    settings->cfg_idle_conn_timeout = MPQ_DF_IDLE_CONN_TO;
    settings->cfg_silent_close = MPQ_DF_SILENT_CLOSE;
    settings->cfg_user_agent = MPQ_DF_UA;
    settings->cfg_proof_demand = MPQ_DF_PDMD;
    settings->cfg_aead = MPQ_DF_AEAD;
    settings->cfg_key_exchange = MPQ_DF_KEXS;
    settings->cfg_support_push = MPQ_DF_SUPPORT_PUSH;
    settings->cfg_zero_cid = MPQ_DF_ZERO_CID;
    settings->cfg_no_stop_waiting = MPQ_DF_NO_STOP_WAITING;
    settings->cfg_honor_public_reset = MPQ_DF_HONOR_PRST;
    settings->cfg_progress_check = MPQ_DF_PROGRESS_CHECK;
    settings->cfg_rw_once = MPQ_DF_RW_ONCE;
    settings->cfg_proc_time_limit = MPQ_DF_PROC_TIME_LIMIT;
    settings->cfg_pace_packets = MPQ_DF_PACE_PACKETS;
    settings->cfg_clock_granularity = MPQ_DF_CLOCK_GRANULARITY;
    settings->cfg_cc_algo = MPQ_DF_CC_ALGO;
    settings->cfg_cc_rtt_threshold = MPQ_DF_CC_RTT_THRESH;
    settings->cfg_noprogress_timeout = MPQ_DF_NOPROGRESS_TIMEOUT;
    settings->cfg_idle_timeout = MPQ_DF_IDLE_TIMEOUT;
    settings->cfg_ping_period = MPQ_DF_PING_PERIOD;
    settings->cfg_path0_silence = MPQ_DF_PATH0_SILENCE;
    settings->cfg_scid_len = MPQ_DF_SCID_LEN;
    settings->cfg_token_lifetime = MPQ_DF_TOKEN_LIFETIME;
    settings->cfg_ql_bits = MPQ_DF_QL_BITS;
    settings->cfg_spin = MPQ_DF_SPIN;
    settings->cfg_mtu_probe_timer = MPQ_DF_MTU_PROBE_TIMER;
    settings->cfg_skip_pacer_schedule = MPQ_DF_SKIP_PACER_SCHEDULE;
    settings->cfg_delay_onclose = MPQ_DF_DELAY_ONCLOSE;
    settings->cfg_max_batch_size = MPQ_DF_MAX_BATCH_SIZE;
    settings->cfg_max_delayed_streams = MPQ_DF_MAX_DELAYED_STREAMS;
    settings->cfg_delayed_stream_wait = MPQ_DF_DELAYED_STREAM_WAIT;
}

// The message is formatted only when a buffer of nonzero size is given; vsnprintf cuts it to
// err_buf_sz and NUL-terminates it. Returning -1 lets each check return this call directly.
__attribute__((format(printf, 3, 4))) static int fail(char *err_buf, size_t err_buf_sz,
                                                      const char *fmt, ...) {
    if (err_buf && err_buf_sz) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err_buf, err_buf_sz, fmt, ap);
        va_end(ap);
    }
    return -1;
}

int mpq_engine_check_settings(const struct mpq_engine_settings *settings, unsigned flags,
                              char *err_buf, size_t err_buf_sz) {
    (void)flags;
    // A mask of version bits 0 up to MPQ_VERSION_BITS_END - 1: with 10 that is 0x3FF, so the
    // default 0x1DF passes both version checks below.
    const uint32_t known = (1u << MPQ_VERSION_BITS_END) - 1;

    // Both initial windows must be at least MPQ_MIN_FCW bytes; the growth ceilings are not tested.
    if (settings->cfg_conn_window < MPQ_MIN_FCW || settings->cfg_stream_window < MPQ_MIN_FCW)
        return fail(err_buf, err_buf_sz, "flow control window set too low");
    // An empty set and a set with bits outside the mask fail with different messages: 0x400 alone
    // has no known bit, so it reports no supported versions rather than an unsupported one.
    if (!(settings->cfg_versions & known))
        return fail(err_buf, err_buf_sz, "No supported QUIC versions specified");
    if (settings->cfg_versions & ~known)
        return fail(err_buf, err_buf_sz, "one or more unsupported QUIC version is specified");
    // Compared in seconds; the default 600 equals the limit and passes.
    if (settings->cfg_idle_timeout > MPQ_MAX_IDLE_TIMEOUT)
        return fail(err_buf, err_buf_sz, "The maximum value of idle timeout is 600 seconds");
    // Lengths 0 through 40 pass; 41 fails.
    if (settings->cfg_scid_len > MPQ_MAX_SCID_LEN)
        return fail(err_buf, err_buf_sz,
                    "Source connection ID cannot be %u bytes long; it must be between 0 and %u.",
                    settings->cfg_scid_len, MPQ_MAX_SCID_LEN);
    // Only the upper bound is tested, so 0 passes as well.
    if (settings->cfg_cc_algo > MPQ_MAX_CC_ALGO)
        return fail(err_buf, err_buf_sz, "Invalid congestion control algorithm value %u",
                    settings->cfg_cc_algo);
    // These two fields are signed, so negative values must be rejected explicitly.
    if (settings->cfg_ql_bits < 0 || settings->cfg_ql_bits > 2)
        return fail(err_buf, err_buf_sz, "Invalid QL bits value %d ", settings->cfg_ql_bits);
    if (settings->cfg_spin != 0 && settings->cfg_spin != 1)
        return fail(err_buf, err_buf_sz, "Invalid spin value %d", settings->cfg_spin);
    // 0 switches the probe timer off and skips the lower bound; 1 to 999 fail and 1000 passes.
    if (settings->cfg_mtu_probe_timer && settings->cfg_mtu_probe_timer < MPQ_MIN_MTU_PROBE_TIMER)
        return fail(err_buf, err_buf_sz, "mtu probe timer is too small: %u ms",
                    settings->cfg_mtu_probe_timer);
    // 0, the default, passes and stands for the engine default; 1025 and above fail.
    if (settings->cfg_max_batch_size > MPQ_MAX_BATCH_SIZE)
        return fail(err_buf, err_buf_sz, "max batch size is greater than the allowed maximum of %u",
                    (unsigned)MPQ_MAX_BATCH_SIZE);
    return 0;
}
