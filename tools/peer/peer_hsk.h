// peer_hsk: the server half of the gQUIC crypto handshake, for tests (and,
// later, the test access node); never in the shipped libraries. Answers a
// client hello without a usable configuration with a REJ (SCFG, source-address
// token, server nonce, compressed chain, proof), a full hello with an SHLO;
// derives the same keys as the client and seals and opens packets in both
// directions, including the cleartext mode. Uses the engine's tag-message,
// key-expansion and packet-protection code, so both ends share one
// implementation of the wire rules.
//
// Bytes in, bytes out: the caller moves stream data and packets. One object
// per client connection; single-threaded.
#pragma once

#include <openssl/aead.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/wire/mpq_cid.h"

// The server's RSA key and self-signed certificate, made at run time. Making
// a key is slow: share one identity between peers.
struct PeerIdentity {
    EVP_PKEY *key = nullptr;
    std::vector<std::string> chain;  // DER, leaf first
    PeerIdentity() = default;
    PeerIdentity(const PeerIdentity &) = delete;
    PeerIdentity &operator=(const PeerIdentity &) = delete;
    ~PeerIdentity();
    // A new identity with a key of `bits` and a certificate for `cn`; NULL on
    // failure.
    static std::unique_ptr<PeerIdentity> make(unsigned bits = 2048, const char *cn = "access.test");
};

// Entries of a handshake message in the making; written in tag order.
using PeerEntries = std::vector<std::pair<uint32_t, std::string>>;

// A message with the given tag and entries (sorted by tag here). Empty when it
// cannot be written.
std::string peer_build_msg(uint32_t msg_tag, PeerEntries entries);

class PeerHandshake {
  public:
    enum State { WANT_CHLO, SENT_REJ, SENT_SHLO, FAILED };

    PeerHandshake(const PeerIdentity *identity, const mpq_cid &cid);
    ~PeerHandshake();
    PeerHandshake(const PeerHandshake &) = delete;
    PeerHandshake &operator=(const PeerHandshake &) = delete;

    // Handshake stream data from the client. Buffers until a whole client
    // hello is there, then appends the reply (REJ or SHLO) to *out. 0 (reply
    // written or more data needed), or -1 when the hello is malformed or
    // unacceptable: the peer then answers nothing more.
    int on_stream_data(const unsigned char *data, size_t len, std::string *out);

    // Seals a packet of a path (header, then payload) with what the peer
    // has: null protection before the full hello, the diversified initial
    // key for the SHLO and after, the forward-secure key (or cleartext mode)
    // once forward_secure() is set, in the path form when it was agreed (an
    // unnumbered packet then carries its sequence after the header). *level
    // gets the level used. Bytes or -1.
    long seal(uint8_t path_id, uint64_t packno, const unsigned char *header, size_t header_len,
              const unsigned char *payload, size_t payload_len, unsigned char *out, size_t out_size,
              int *level);
    long seal(uint64_t packno, const unsigned char *header, size_t header_len,
              const unsigned char *payload, size_t payload_len, unsigned char *out, size_t out_size,
              int *level) {
        return seal(0, packno, header, header_len, payload, payload_len, out, out_size, level);
    }
    // Opens a client packet of a path, trying the forward-secure key (or
    // cleartext mode) once set_forward_secure() was called, the initial key,
    // then null protection. Header and plaintext (without the
    // null-protection hash) go to out; *header_len grows by an unnumbered
    // packet's sequence, which stays after the header. Bytes, -1, or -2 for
    // an unnumbered packet whose sequence was opened before; *level gets the
    // level.
    long open(uint8_t path_id, uint64_t packno, const unsigned char *packet, size_t *header_len,
              size_t payload_len, unsigned char *out, size_t out_size, int *level);
    long open(uint64_t packno, const unsigned char *packet, size_t header_len, size_t payload_len,
              unsigned char *out, size_t out_size, int *level) {
        return open(0, packno, packet, &header_len, payload_len, out, out_size, level);
    }

    // Whether the next sealed packets use the forward-secure key; the peer
    // switches after the SHLO once told to (a server waits for the client).
    void set_forward_secure(bool on) { use_f_ = on; }
    // The diversification nonce to put into headers of packets sealed with
    // the initial key.
    const unsigned char *div_nonce() const { return div_nonce_; }
    bool cleartext() const { return cleartext_; }
    // Whether forward-secure packets are sealed in the path form: the hello
    // offered it (PNON), the SHLO accepted it.
    bool path_form() const { return path_form_; }
    // Numbered packets not sealed because their number had been sealed on
    // their path before (struct mpq_seal_mark): under the initial key, and
    // under the forward-secure one in the path form. Without the path form
    // the peer restarts a rebuilt path's numbers at 1, as a node that does
    // not know the form does, so nothing is refused there.
    uint64_t seal_refused() const { return seal_i_.refused + seal_f_.refused; }
    State state() const { return state_; }

    // Key material, for tests comparing both ends.
    struct Keys {
        unsigned char c_key_i[16] = {}, s_key_i[16] = {}, c_iv_i[4] = {}, s_iv_i[4] = {};
        unsigned char s_key_i_div[16] = {}, s_iv_i_div[4] = {};
        unsigned char c_iv_f[4] = {}, s_iv_f[4] = {};
        bool have_i = false, have_f = false;
    };
    const Keys &keys() const { return keys_; }
    // The SCFG message the peer sends, and the last client hello it read.
    const std::string &scfg() const { return scfg_; }
    const std::string &last_chlo() const { return chlo_; }

    // Test hooks: change the entries of a message before it is written.
    std::function<void(PeerEntries *)> mutate_scfg;
    std::function<void(PeerEntries *)> mutate_rej;
    std::function<void(PeerEntries *)> mutate_shlo;
    // Server settings the SHLO announces.
    uint32_t cfcw = 15u << 20, sfcw = 6u << 20, mids = 100;
    // Whether the hello's offer of the path form is taken. Off, the peer
    // seals as a node that does not know it: path id 0 in every nonce, and
    // one nonce for all its unnumbered packets.
    bool path_nonce = true;

  private:
    int make_scfg();
    int handle_chlo(const unsigned char *msg, size_t len, std::string *out);
    int send_rej(const std::vector<uint64_t> &client_hashes, std::string *out);
    int send_shlo(std::string *out);
    long guard(mpq_seal_mark *mark, uint8_t index, uint64_t packno, long n, unsigned char *out);

    const PeerIdentity *identity_;
    mpq_cid cid_;
    State state_ = WANT_CHLO;
    std::string in_;
    std::string scfg_, stk_, sno_, chlo_;
    unsigned char scid_[16], orbit_[8], scfg_priv_[32], scfg_pub_[32];
    unsigned char nonce_c_[32], client_pub_[32], div_nonce_[32];
    bool cleartext_ = false, use_f_ = false, path_form_ = false;
    // The path form, per path id: the last unnumbered sequence sealed, and
    // the window of those opened.
    uint64_t unnum_sent_[32] = {};
    mpq_seq_window unnum_recv_[32] = {};
    mpq_seal_mark seal_i_ = {}, seal_f_ = {};
    Keys keys_;
    EVP_AEAD_CTX *enc_i_ = nullptr, *dec_i_ = nullptr, *enc_f_ = nullptr, *dec_f_ = nullptr;
};
