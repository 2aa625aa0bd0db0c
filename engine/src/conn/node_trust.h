// node_trust: the host's trust in the access node's certificate: PEM trust
// anchors and SHA-256 pins of the node's public key (SubjectPublicKeyInfo),
// parsed once when the host sets them. Each engine takes the current setting
// when it is made and keeps it while it lives, so a later setting never
// changes a handshake under way. Any thread; guarded by its own mutex.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "mpq/crypto/mpq_cert.h"

struct zv_node_trust {
    std::vector<X509 *> anchors;  // owned
    std::vector<std::array<unsigned char, 32>> pins;
    mpq_cert_trust trust{};  // points into the two lists

    zv_node_trust() = default;
    zv_node_trust(const zv_node_trust &) = delete;
    zv_node_trust &operator=(const zv_node_trust &) = delete;
    ~zv_node_trust();
};

// Every certificate of a PEM text, in order. 0 with at least one, else -1
// with *why set; nothing is left in *out on failure.
int zv_pem_certs(const std::string &pem, std::vector<X509 *> *out, std::string *why);

// Replaces the setting. anchors_pem: NULL or "" for none, else PEM text of
// one or more certificates. pins: NULL or "" for none, else SHA-256 digests
// of 64 hexadecimal digits separated by commas or white space. Both empty
// clears the setting. -1 with *why set leaves the setting as it was.
int zv_node_trust_set(const char *anchors_pem, const char *pins, std::string *why);

// The current setting; NULL when the node's certificate is not checked.
std::shared_ptr<const zv_node_trust> zv_node_trust_get();
