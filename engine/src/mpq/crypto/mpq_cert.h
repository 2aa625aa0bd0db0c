// mpq_cert: the server's certificate chain and proof on the client side.
// Rebuilds the chain from gQUIC's compressed form (entry list, then a zlib
// stream whose preset dictionary is the certificates the client holds plus
// common_cert_sub_strings), checks the proof signature with the leaf's key,
// optionally holds the leaf to a trust setting and hands the chain to a
// verify callback, and keeps the accepted chain (c_cert_item) so the next
// client hello can name it in XLCT and CCRT.
//
// Called by the client handshake; the handshake record owns the c_cert_item
// and the certificate strings. Engine-loop thread only.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "mpq/support/mpq_str.h"

#define MPQ_COMMON_CERT_SUB_STRINGS_LEN 1484
// Largest decompressed chain accepted.
#define MPQ_CERT_MAX_UNCOMPRESSED 0x20000
// Bounds of the certificate count a caller may hand to mpq_decompress_certs.
#define MPQ_CERT_MAX_COUNT 9999

// Tail of every preset dictionary; the access node compresses with the same
// bytes.
extern const unsigned char common_cert_sub_strings[MPQ_COMMON_CERT_SUB_STRINGS_LEN];

// Entry types of the compressed chain.
enum {
    MPQ_CERT_ENTRY_END = 0,
    MPQ_CERT_ENTRY_COMPRESSED = 1,
    MPQ_CERT_ENTRY_CACHED = 2,  // 8-byte FNV-1a-64 hash of a held certificate
    MPQ_CERT_ENTRY_COMMON = 3,  // 8-byte set hash and 4-byte index; not supported
};

// The accepted chain: copies of the DER certificates (leaf first) and their
// concatenated 8-byte FNV-1a-64 hashes, little-endian, in the same order.
struct c_cert_item {
    struct mpq_str *certificates;
    struct mpq_str hashes;
    uint32_t count;
};

// Number of entries of the compressed chain before its 0 byte, or -1 when the
// list is malformed (unknown type, short hash, no terminating 0).
int mpq_get_certs_count(const unsigned char *ccert, size_t len);

// Rebuilds the chain of [start, end). certs is an array of *count empty
// strings, *count being what mpq_get_certs_count gave (1 to 9999). Cached
// entries are looked up among cached (hashed with FNV-1a-64); one that matches
// nothing leaves its certificate empty. 0 and *count set to the number of
// entries, or -1 with every string of certs empty again.
int mpq_decompress_certs(const unsigned char *start, const unsigned char *end,
                         const struct mpq_str *cached, size_t cached_count, struct mpq_str *certs,
                         size_t *count);

// Trust in the server's leaf beyond the proof. The proof only shows that the
// server holds the key of the leaf it sent, so without a setting anyone with
// any certificate passes. When either list is non-empty the leaf must match a
// pinned key (SHA-256 of its DER SubjectPublicKeyInfo) or the chain must
// verify to one of the anchors (an anchor may be an intermediate). Owned by
// the caller; the arrays stay valid during the check.
struct mpq_cert_trust {
    const unsigned char (*spki_sha256)[32];
    size_t n_spki_sha256;
    X509 *const *anchors;
    size_t n_anchors;
};

// SHA-256 of the certificate's DER SubjectPublicKeyInfo: the pin value. 0 or -1.
int mpq_cert_spki_sha256(X509 *crt, unsigned char out[32]);

// Optional check of the chain after the proof; 0 accepts. The stack holds the
// leaf first and is freed by the caller after the call.
typedef int (*mpq_verify_cert_f)(void *verify_ctx, STACK_OF(X509) * chain);

// What the server sent and the client hello it answered.
struct mpq_server_proof {
    const unsigned char *ccert;  // the CRT\xFF value
    size_t ccert_len;
    const unsigned char *chlo;  // the last client hello, as sent
    size_t chlo_len;
    const struct mpq_str *scfg;  // the SCFG message, as received
    const unsigned char *prof;   // the PROF value
    size_t prof_len;
    mpq_verify_cert_f verify_cert;  // NULL: none
    void *verify_ctx;
    const struct mpq_cert_trust *trust;  // NULL or empty: the proof alone decides
};

// Decompresses the chain (cached as for mpq_decompress_certs), verifies the
// proof with the leaf's key, applies the trust setting, then the callback.
// certs and *count as for mpq_decompress_certs; on failure the strings are
// empty. 0, or the failure: -1 (chain, leaf, signature, trust or callback),
// -3 or -4 (mpq_verify_prof), or the callback's own non-zero result.
int mpq_check_server_proof(const struct mpq_server_proof *sp, const struct mpq_str *cached,
                           size_t cached_count, struct mpq_str *certs, size_t *count);

// A new item holding copies of the certificates and their hashes; NULL for
// count 0 or when memory runs out.
struct c_cert_item *make_c_cert_item(const struct mpq_str *certs, uint32_t count);
// 0 when item holds count byte-equal certificates in the same order; -1
// otherwise and without an item.
int cached_certs_match(const struct c_cert_item *item, const struct mpq_str *certs, uint32_t count);
// Frees the item and its strings; accepts NULL.
void free_c_cert_item(struct c_cert_item *item);
