// mpq_handshake: the client's steps of the gQUIC crypto handshake on an
// mpq_enc_session: building the client hello (with this system's NENC and
// MODE tags) and reading the server's REJ, SREJ, SHLO and the SCFG inside
// them, checking the server proof, and deriving keys when the messages allow
// it. Works on whole messages in caller buffers; mpq_hsk_adapter moves them
// over the handshake stream. Engine-loop thread.
//
// The operations are declared with the record in mpq_enc_sess.h
// (mpq_enc_session_gen_chlo, mpq_enc_session_handle_chlo_reply); this header
// adds what the handshake exposes for its callers and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_tag_msg.h"

// Smallest buffer a client hello is built in, and the size every hello
// is padded up to.
#define MPQ_MIN_CHLO_SIZE 1024

// The MODE value for a scheduling mode of the C interface: "Redundant" (255),
// "FastSwitching" (6), else NULL (no MODE entry).
const char *mpq_chlo_mode_value(uint32_t scheduler_mode);

// Decompresses the chain, checks the proof over the last client hello and the
// SCFG, applies the trust setting and the verify callback of the engine.
// certs / *count as for mpq_decompress_certs. 0 or the failure.
int handle_chlo_reply_verify_prof(struct mpq_enc_session *enc_session, struct mpq_str *certs,
                                  size_t *count, const struct mpq_str *cached, size_t cached_count);
