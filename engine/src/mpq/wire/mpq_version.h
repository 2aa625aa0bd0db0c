// mpq_version: the table of protocol versions (index, name, 4-byte wire tag)
// and the lookups between them. Index 0 is the system's own version DODUZI,
// the one the client always connects with. Constant tables: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum mpq_version {
    MPQ_VER_DODUZI = 0,
    MPQ_VER_Q039,
    MPQ_VER_Q043,
    MPQ_VER_Q046,
    MPQ_VER_Q050,
    MPQ_VER_ID27,
    MPQ_VER_ID29,
    MPQ_VER_I001,
    MPQ_VER_I002,
    MPQ_VER_RESVED,
    N_MPQ_VERSIONS
};

// Versions of the gQUIC layout with the multipath frames: indices 0-2.
#define MPQ_GQUIC_BE_VERSIONS (1u << MPQ_VER_DODUZI | 1u << MPQ_VER_Q039 | 1u << MPQ_VER_Q043)
#define MPQ_IS_GQUIC_BE(ver) ((unsigned)(ver) <= MPQ_VER_Q043)

extern const char *const mpq_ver2str[N_MPQ_VERSIONS];
extern const char *const mpq_ver2altstr[N_MPQ_VERSIONS];  // NULL when none
// Wire bytes of each version's tag.
extern const unsigned char mpq_ver_tags[N_MPQ_VERSIONS][4];

// The tag as a 32-bit value whose memory bytes are the wire bytes; 0 for an
// unknown index.
uint32_t mpq_ver2tag(unsigned version);
// Index of the version with this tag (memory bytes = wire bytes), -1 when none.
int mpq_tag2ver(uint32_t ver_tag);
// A 4-character text starting with 'Q' is looked up as a tag; otherwise the
// first name or alternative name equal to it without regard to case. -1 when
// none.
int mpq_str2ver(const char *str, size_t len);
// Tags of the versions in mask, in index order: bytes written, or -1 when a
// tag does not fit or mask names an unknown index.
int mpq_gen_ver_tags(unsigned char *buf, size_t bufsz, unsigned version_mask);
// Quick lookup of the later versions by tag bytes: Q046 3, Q050 4, 5-9 for
// the IETF-style tags (any xAxAxAxA tag gives 9), 11 for 00 00 00 00, else 10.
int mpq_tag2ver_fast(const unsigned char *tag);
