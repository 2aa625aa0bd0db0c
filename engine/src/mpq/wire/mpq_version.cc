/*
 * Maps between version indices, their names and their 4-byte wire tags, through three tables
 * indexed by enum mpq_version. Tags are compared as raw bytes, so a uint32_t tag holds the wire
 * bytes in memory order whatever the host's byte order.
 */
#include "mpq/wire/mpq_version.h"

#include <strings.h>

#include <cstring>

const char *const mpq_ver2str[N_MPQ_VERSIONS] = {
    "DODUZI",   "Q039",     "Q043",     "Q046",     "Q050",
    "FF00001B", "FF00001D", "00000001", "6B3343CF", "FAFAFAFA",
};

const char *const mpq_ver2altstr[N_MPQ_VERSIONS] = {
    NULL, NULL, NULL, NULL, NULL, "h3-27", "h3-29", "h3", "h3-v2", "RESERVED",
};

const unsigned char mpq_ver_tags[N_MPQ_VERSIONS][4] = {
    {0xBC, 0x02, 0x00, 0x00}, {'Q', '0', '3', '9'},     {'Q', '0', '4', '3'},
    {'Q', '0', '4', '6'},     {'Q', '0', '5', '0'},     {0xFF, 0x00, 0x00, 0x1B},
    {0xFF, 0x00, 0x00, 0x1D}, {0x00, 0x00, 0x00, 0x01}, {0x6B, 0x33, 0x43, 0xCF},
    {0xFA, 0xFA, 0xFA, 0xFA},
};

uint32_t mpq_ver2tag(unsigned version) {
    if (version >= N_MPQ_VERSIONS) return 0;
    uint32_t tag;
    memcpy(&tag, mpq_ver_tags[version], 4);
    return tag;
}

int mpq_tag2ver(uint32_t ver_tag) {
    for (unsigned v = 0; v < N_MPQ_VERSIONS; ++v)
        if (memcmp(&ver_tag, mpq_ver_tags[v], 4) == 0) return (int)v;
    return -1;
}

int mpq_str2ver(const char *str, size_t len) {
    // "Q050" is found through its tag; any other text, such as "q050" or "h3-29", through the
    // names, with the length compared first so a mere prefix does not match.
    if (len == 4 && str[0] == 'Q') {
        uint32_t tag;
        memcpy(&tag, str, 4);
        return mpq_tag2ver(tag);
    }
    for (unsigned v = 0; v < N_MPQ_VERSIONS; ++v) {
        const char *names[2] = {mpq_ver2str[v], mpq_ver2altstr[v]};
        for (const char *name : names)
            if (name && strlen(name) == len && strncasecmp(name, str, len) == 0) return (int)v;
    }
    return -1;
}

int mpq_gen_ver_tags(unsigned char *buf, size_t bufsz, unsigned version_mask) {
    if (version_mask >> N_MPQ_VERSIONS) return -1;
    size_t off = 0;
    for (unsigned v = 0; v < N_MPQ_VERSIONS; ++v) {
        if (!(version_mask & (1u << v))) continue;
        // Example: mask 0x11 writes the DODUZI and Q050 tags, 8 bytes in all; on -1, buf may
        // already hold earlier tags.
        if (off + 4 > bufsz) return -1;
        memcpy(buf + off, mpq_ver_tags[v], 4);
        off += 4;
    }
    return (int)off;
}

int mpq_tag2ver_fast(const unsigned char *tag) {
    // A tag whose four low nibbles are all 0xA counts as the reserved index, before the scan from
    // Q046 to I002.
    if ((tag[0] & 0xF) == 0xA && (tag[1] & 0xF) == 0xA && (tag[2] & 0xF) == 0xA &&
        (tag[3] & 0xF) == 0xA)
        return MPQ_VER_RESVED;
    for (unsigned v = MPQ_VER_Q046; v < MPQ_VER_RESVED; ++v)
        if (memcmp(tag, mpq_ver_tags[v], 4) == 0) return (int)v;
    static const unsigned char zero[4] = {0, 0, 0, 0};
    if (memcmp(tag, zero, 4) == 0) return 11;
    return 10;
}
