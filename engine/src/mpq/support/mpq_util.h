// Text helpers for log lines of the QUIC code: hex strings, hex dumps, socket
// addresses, and a zero test. Every writer takes its output size, never
// writes past it and NUL-terminates when the size is not 0. Engine-loop
// thread; mpq_get_bin_str returns a static buffer and is not reentrant.
#pragma once

#include <cstddef>

struct sockaddr;

// 1 when all len bytes are zero, else 0.
int mpq_is_zero(const void *buf, size_t len);

// "(shown/len)=0x" and upper-case hex of the first min(most, 512, len) bytes,
// then "..." when bytes were left out. Returns a static buffer.
const char *mpq_get_bin_str(const void *buf, size_t len, size_t most);

// Lower-case hex, cut where the output ends. Returns characters written + 1.
size_t mpq_hex_encode(const void *data, size_t len, char *out, size_t out_size);

// Upper-case hex; when input is left over, the last character written is
// replaced by '!'. Returns the position of the terminating NUL.
size_t mpq_hexstr(const void *data, size_t len, char *out, size_t out_size);

// 75-byte lines of offset, 16 bytes in hex and as characters; only whole
// lines are written. Returns the bytes written before the NUL.
size_t mpq_hexdump(const void *data, size_t len, char *out, size_t out_size);

// "address:port" for IPv4 and IPv6, "<invalid family N>:0" otherwise.
// Returns the length of the text.
size_t mpq_sockaddr2str(const struct sockaddr *sa, char *out, size_t out_size);
