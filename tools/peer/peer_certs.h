// peer_certs: the server half of the certificate chain and the proof, for
// the test peer and the test access node (never in the shipped libraries).
// Makes RSA keys and certificates at run time, compresses a chain the way the
// access node does (cached entries for certificates the client announced in
// CCRT, the rest in one zlib stream with the preset dictionary) and signs the
// proof over a client hello and server config.
//
// Header-only so a test includes it without a build change. Single-threaded
// use per call; all objects returned belong to the caller.
#pragma once

#include <openssl/bytestring.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mpq/crypto/mpq_cert.h"
#include "mpq/crypto/mpq_fnv.h"

// A new RSA key of the given size, or NULL.
inline EVP_PKEY *peer_gen_rsa_key(unsigned bits) {
    EVP_PKEY *pkey = EVP_PKEY_new();
    RSA *rsa = RSA_new();
    BIGNUM *e = BN_new();
    if (!pkey || !rsa || !e || !BN_set_word(e, RSA_F4) ||
        !RSA_generate_key_ex(rsa, (int)bits, e, nullptr) || !EVP_PKEY_assign_RSA(pkey, rsa)) {
        EVP_PKEY_free(pkey);
        RSA_free(rsa);
        BN_free(e);
        return nullptr;
    }
    BN_free(e);
    return pkey;
}

// A certificate for key with common name cn, valid from an hour ago for a
// day, signed by issuer_key under issuer's name (self-signed when issuer is
// NULL). is_ca marks it as a certificate authority. NULL on failure.
inline X509 *peer_make_cert(EVP_PKEY *key, const char *cn, int is_ca, X509 *issuer,
                            EVP_PKEY *issuer_key) {
    static long serial = 1;
    X509 *crt = X509_new();
    X509_NAME *name = X509_NAME_new();
    BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
    bool ok = crt && name && bc && X509_set_version(crt, X509_VERSION_3) &&
              ASN1_INTEGER_set(X509_get_serialNumber(crt), serial++) &&
              X509_gmtime_adj(X509_getm_notBefore(crt), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(crt), 86400) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const uint8_t *>(cn), -1, -1, 0) &&
              X509_set_subject_name(crt, name) &&
              X509_set_issuer_name(crt, issuer ? X509_get_subject_name(issuer) : name) &&
              X509_set_pubkey(crt, key);
    if (ok) {
        bc->ca = is_ca ? 0xFF : 0;
        ok = X509_add1_ext_i2d(crt, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT) == 1 &&
             X509_sign(crt, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
    }
    BASIC_CONSTRAINTS_free(bc);
    X509_NAME_free(name);
    if (!ok) {
        X509_free(crt);
        return nullptr;
    }
    return crt;
}

// DER bytes of a certificate; empty on failure.
inline std::string peer_cert_der(X509 *crt) {
    uint8_t *der = nullptr;
    int len = i2d_X509(crt, &der);
    if (len <= 0) return std::string();
    std::string out(reinterpret_cast<char *>(der), (size_t)len);
    OPENSSL_free(der);
    return out;
}

static inline void peer_put_le32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back((char)(v >> (8 * i)));
}

// The CRT\xFF value for certs (DER, leaf first). A certificate whose
// FNV-1a-64 hash is among client_hashes (the client's CCRT) goes as a cached
// entry; the others go compressed, with the cached ones (last first) and the
// common substrings as the preset dictionary. 0, or -1 when zlib fails.
inline int peer_compress_certs(const std::vector<std::string> &certs,
                               const std::vector<uint64_t> &client_hashes, std::string *out) {
    std::vector<bool> cached(certs.size());
    std::string entries, plain, dict;
    out->clear();
    for (size_t i = 0; i < certs.size(); ++i) {
        const uint64_t h = mpq_fnv1a_64(certs[i].data(), certs[i].size());
        for (uint64_t c : client_hashes) cached[i] = cached[i] || c == h;
        if (cached[i]) {
            entries.push_back(MPQ_CERT_ENTRY_CACHED);
            for (int b = 0; b < 8; ++b) entries.push_back((char)(h >> (8 * b)));
        } else {
            entries.push_back(MPQ_CERT_ENTRY_COMPRESSED);
            peer_put_le32(&plain, (uint32_t)certs[i].size());
            plain += certs[i];
        }
    }
    entries.push_back(MPQ_CERT_ENTRY_END);
    *out = entries;
    if (plain.empty()) return 0;  // every certificate is held by the client

    for (size_t i = certs.size(); i-- > 0;)
        if (cached[i]) dict += certs[i];
    dict.append(reinterpret_cast<const char *>(common_cert_sub_strings),
                MPQ_COMMON_CERT_SUB_STRINGS_LEN);

    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) return -1;
    std::string z(deflateBound(&zs, plain.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(plain.data());
    zs.avail_in = (uInt)plain.size();
    zs.next_out = reinterpret_cast<Bytef *>(z.data());
    zs.avail_out = (uInt)z.size();
    const bool ok = deflateSetDictionary(&zs, reinterpret_cast<const Bytef *>(dict.data()),
                                         (uInt)dict.size()) == Z_OK &&
                    deflate(&zs, Z_FINISH) == Z_STREAM_END;
    z.resize(z.size() - zs.avail_out);
    deflateEnd(&zs);
    if (!ok) return -1;
    peer_put_le32(out, (uint32_t)plain.size());
    *out += z;
    return 0;
}

// The PROF value: RSA-PSS with SHA-256 (salt of digest length) over the
// label with its zero byte, the length 32 (little-endian), SHA-256 of the
// client hello, and the server config. 0 or -1.
inline int peer_sign_proof(EVP_PKEY *key, const std::string &chlo, const std::string &scfg,
                           std::string *sig) {
    static const char label[] = "QUIC CHLO and server config signature";
    const uint8_t len32[4] = {32, 0, 0, 0};
    uint8_t hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(chlo.data()), chlo.size(), hash);

    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    size_t sig_len = 0;
    bool ok = ctx && EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1) == 1 &&
              EVP_DigestSignUpdate(ctx, label, sizeof(label)) == 1 &&
              EVP_DigestSignUpdate(ctx, len32, sizeof(len32)) == 1 &&
              EVP_DigestSignUpdate(ctx, hash, sizeof(hash)) == 1 &&
              EVP_DigestSignUpdate(ctx, scfg.data(), scfg.size()) == 1 &&
              EVP_DigestSignFinal(ctx, nullptr, &sig_len) == 1;
    if (ok) {
        sig->assign(sig_len, '\0');
        ok = EVP_DigestSignFinal(ctx, reinterpret_cast<uint8_t *>(sig->data()), &sig_len) == 1;
        sig->resize(sig_len);
    }
    EVP_MD_CTX_free(ctx);
    return ok ? 0 : -1;
}
