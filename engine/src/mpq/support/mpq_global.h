// Library-wide start-up and shut-down of the QUIC code: the clock's timebase
// and the handshake's crypto globals. Called once by the library's
// constructor and destructor, before any engine exists and after the last.
#pragma once

#define MPQ_GLOBAL_CLIENT 1

// flags: MPQ_GLOBAL_CLIENT. 0, or -1 when the crypto globals fail.
int mpq_global_init(int flags);
void mpq_global_cleanup(void);
