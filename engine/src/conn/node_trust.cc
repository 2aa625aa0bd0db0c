/*
 * Parses the host's trust setting into a shared zv_node_trust and publishes it under a mutex.
 * zv_node_trust_set builds a complete new record first: PEM anchors through zv_pem_certs and hex
 * pins through parse_pins. It then points the record's mpq_cert_trust view at the record's own two
 * vectors, and only then swaps it in. zv_node_trust_get hands out a shared_ptr copy, so a reader
 * keeps its record alive after a later set replaces it.
 */
#include "conn/node_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <mutex>

namespace {

std::mutex g_trust_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<const zv_node_trust> &g_trust = *new std::shared_ptr<const zv_node_trust>();

// -1 for anything that is not a hex digit of either case; parse_pins refuses the pin on it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Items are split on runs of commas and white space, so empty items between separators are
// skipped. Each item must be exactly 64 hex digits; pair i becomes byte i, high nibble first. On a
// bad item it returns -1 with *why quoting at most 70 characters of it; digests pushed before it
// stay in *out.
int parse_pins(const std::string &text, std::vector<std::array<unsigned char, 32>> *out,
               std::string *why) {
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ',' || isspace((unsigned char)text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && text[end] != ',' && !isspace((unsigned char)text[end])) ++end;
        const std::string pin = text.substr(at, end - at);
        std::array<unsigned char, 32> digest{};
        // A pin of any other length is refused before its digits are read, so pin[2 * i + 1] never
        // reads past its end.
        bool ok = pin.size() == 64;
        for (size_t i = 0; ok && i < 32; ++i) {
            const int hi = hex_value(pin[2 * i]), lo = hex_value(pin[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            digest[i] = (unsigned char)(hi << 4 | lo);
        }
        if (!ok) {
            *why = "pin \"" + pin.substr(0, 70) + "\" is not a SHA-256 digest of 64 hex digits";
            return -1;
        }
        out->push_back(digest);
        at = end;
    }
    return 0;
}

}  // namespace

zv_node_trust::~zv_node_trust() {
    for (X509 *x : anchors) X509_free(x);
}

// Certificates are read into a local list and appended to *out only when the whole text parsed and
// held at least one. A parse failure frees what was read.
int zv_pem_certs(const std::string &pem, std::vector<X509 *> *out, std::string *why) {
    std::vector<X509 *> certs;
    BIO *bio = BIO_new_mem_buf(pem.data(), pem.size());
    if (!bio) {
        *why = "out of memory";
        return -1;
    }
    // Cleared first so the error peeked after the loop is the one this read left, not an older one
    // on the thread's queue.
    ERR_clear_error();
    for (;;) {
        X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (x) {
            certs.push_back(x);
            continue;
        }
        // The end of the text reads as "no start line"; anything else is a
        // block that does not parse.
        const uint32_t err = ERR_peek_last_error();
        const bool at_end =
            ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
        if (!at_end) {
            *why = "a PEM certificate does not parse";
            for (X509 *c : certs) X509_free(c);
            certs.clear();
        } else if (certs.empty()) {
            *why = "no PEM certificate found";
        }
        break;
    }
    // Drops the expected no-start-line error, or the parse error, so neither stays queued for the
    // thread's next OpenSSL caller.
    ERR_clear_error();
    BIO_free(bio);
    if (certs.empty()) return -1;
    out->insert(out->end(), certs.begin(), certs.end());
    return 0;
}

int zv_node_trust_set(const char *anchors_pem, const char *pins, std::string *why) {
    auto trust = std::make_shared<zv_node_trust>();
    // An anchors text holding no certificate is refused, not taken as none; only NULL or "" means
    // none.
    if (anchors_pem && *anchors_pem && zv_pem_certs(anchors_pem, &trust->anchors, why) != 0) {
        *why = "trust anchors refused: " + *why;
        return -1;
    }
    if (pins && *pins && parse_pins(pins, &trust->pins, why) != 0) return -1;
    std::shared_ptr<const zv_node_trust> set;
    // With neither anchors nor pins, set stays empty and the published setting becomes null, which
    // readers take as no check.
    if (!trust->anchors.empty() || !trust->pins.empty()) {
        // The view points into this record's vectors, which are not changed after this, so the
        // pointers hold for the record's life; each 32-byte pin array is read as one digest.
        trust->trust.spki_sha256 =
            reinterpret_cast<const unsigned char(*)[32]>(trust->pins.data());
        trust->trust.n_spki_sha256 = trust->pins.size();
        trust->trust.anchors = trust->anchors.data();
        trust->trust.n_anchors = trust->anchors.size();
        set = std::move(trust);
    }
    std::lock_guard<std::mutex> lock(g_trust_mutex);
    // The old record is released here; readers that took it from zv_node_trust_get keep it alive
    // until they drop it, and its destructor frees its anchors.
    g_trust = std::move(set);
    return 0;
}

std::shared_ptr<const zv_node_trust> zv_node_trust_get() {
    std::lock_guard<std::mutex> lock(g_trust_mutex);
    return g_trust;
}
