/*
 * Sets up the timers and then the handshake globals, and releases the handshake globals at
 * cleanup.
 */
#include "mpq/support/mpq_global.h"

#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/support/mpq_time.h"

int mpq_global_init(int flags) {
    mpq_init_timers();
    return mpq_handshake_init(flags) == 0 ? 0 : -1;
}

void mpq_global_cleanup(void) { mpq_handshake_cleanup(); }
