// Certificate texts for trust tests: the PEM form of a DER certificate, and
// the pin of a PEM certificate (SHA-256 of its public key, in hex), as a
// host computes them.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mpq/crypto/mpq_cert.h"

inline std::string pem_of_der(const std::string &der) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    X509 *x = d2i_X509(nullptr, &p, (long)der.size());
    BIO *bio = BIO_new(BIO_s_mem());
    std::string out;
    if (x && bio && PEM_write_bio_X509(bio, x)) {
        const uint8_t *data = nullptr;
        size_t len = 0;
        BIO_mem_contents(bio, &data, &len);
        out.assign(reinterpret_cast<const char *>(data), len);
    }
    BIO_free(bio);
    X509_free(x);
    return out;
}

// "" when the text holds no certificate.
inline std::string pin_of_pem(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), pem.size());
    X509 *x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    unsigned char digest[32];
    std::string hex;
    if (x && mpq_cert_spki_sha256(x, digest) == 0)
        for (unsigned char c : digest) {
            char two[3];
            snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
    X509_free(x);
    BIO_free(bio);
    return hex;
}

inline std::string read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
