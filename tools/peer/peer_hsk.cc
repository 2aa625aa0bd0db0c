/*
 * Runs the server half of the handshake and packet protection for one client connection.
 * PeerIdentity::make builds an RSA key and a self-signed certificate. on_stream_data buffers the
 * client's stream bytes and hands each whole client hello to handle_chlo. handle_chlo answers with
 * a REJ until the client echoes this side's config id and token and a REJ has set a server nonce;
 * after that it answers with an SHLO, which derives the initial and forward-secure keys. seal and
 * open then use the highest level whose keys exist, falling back to lower levels when opening.
 */
#include "peer/peer_hsk.h"

#include <openssl/mem.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/support/mpq_str.h"
#include "mpq/crypto/mpq_tag_msg.h"
#include "mpq/wire/mpq_version.h"
#include "peer/peer_certs.h"

// The largest client hello the peer buffers, as the client does for replies.
#define PEER_MAX_MSG 16384

PeerIdentity::~PeerIdentity() { EVP_PKEY_free(key); }

// Returns nullptr when the key, the certificate or its DER form cannot be made; the chain holds
// that one certificate.
std::unique_ptr<PeerIdentity> PeerIdentity::make(unsigned bits, const char *cn) {
    mpq_crypto_init();
    std::unique_ptr<PeerIdentity> id(new PeerIdentity);
    id->key = peer_gen_rsa_key(bits);
    if (!id->key) return nullptr;
    X509 *crt = peer_make_cert(id->key, cn, 0, nullptr, nullptr);
    if (!crt) return nullptr;
    id->chain.push_back(peer_cert_der(crt));
    X509_free(crt);
    if (id->chain[0].empty()) return nullptr;
    return id;
}

// Entries are sorted by tag before writing, and stable_sort keeps repeated tags in the order
// given. The buffer is sized exactly for the entries, so an end offset that differs from that size
// counts as failure. Every failure returns an empty string, which callers test for.
std::string peer_build_msg(uint32_t msg_tag, PeerEntries entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    size_t values = 0;
    for (const auto &e : entries) values += e.second.size();
    std::string out(mpq_tag_msg_size((unsigned)entries.size(), values), '\0');
    unsigned char *buf = reinterpret_cast<unsigned char *>(out.data());
    struct mpq_tag_writer w;
    if (mpq_tag_writer_begin(&w, buf, out.size(), msg_tag, (unsigned)entries.size()) != 0)
        return std::string();
    for (const auto &e : entries)
        if (mpq_tag_writer_add(&w, e.first, e.second.data(), e.second.size()) != 0)
            return std::string();
    if (mpq_tag_writer_end(&w) != (long)out.size()) return std::string();
    return out;
}

static std::string tag_str(uint32_t tag) {
    // The tag's four bytes as they lie in memory, with no byte-order conversion.
    return std::string(reinterpret_cast<const char *>(&tag), 4);
}

static std::string le32(uint32_t v) {
    std::string s;
    peer_put_le32(&s, v);
    return s;
}

static std::string rand_str(size_t n) {
    std::string s(n, '\0');
    mpq_rand_bytes(s.data(), n);
    return s;
}

// The config id, orbit, config private key and source-address token are random per handshake
// object. handle_chlo later compares the client's SCID and STK against them.
PeerHandshake::PeerHandshake(const PeerIdentity *identity, const mpq_cid &cid)
    : identity_(identity), cid_(cid) {
    mpq_rand_bytes(scid_, sizeof(scid_));
    mpq_rand_bytes(orbit_, sizeof(orbit_));
    mpq_rand_bytes(scfg_priv_, sizeof(scfg_priv_));
    mpq_c255_get_pub_key(scfg_priv_, scfg_pub_);
    stk_ = rand_str(24);
}

// All four AEAD contexts are freed, and the private key and derived keys are wiped.
PeerHandshake::~PeerHandshake() {
    for (EVP_AEAD_CTX **c : {&enc_i_, &dec_i_, &enc_f_, &dec_f_}) mpq_gquic_aead_free(c);
    OPENSSL_cleanse(scfg_priv_, sizeof(scfg_priv_));
    OPENSSL_cleanse(static_cast<void *>(&keys_), sizeof(keys_));
}

// The public value is the 32-byte key with three length bytes before it, holding 32 low byte
// first. mutate_scfg may rewrite the entries before they are built.
int PeerHandshake::make_scfg() {
    std::string pubs;
    pubs.push_back(32);
    pubs.push_back(0);
    pubs.push_back(0);
    pubs.append(reinterpret_cast<const char *>(scfg_pub_), 32);
    PeerEntries e = {
        {TAG_SCID, std::string(reinterpret_cast<const char *>(scid_), 16)},
        {TAG_KEXS, tag_str(TAG_C255)},
        {TAG_AEAD, tag_str(MPQ_TAG('A', 'E', 'S', 'G'))},
        {TAG_PUBS, pubs},
        {TAG_OBIT, std::string(reinterpret_cast<const char *>(orbit_), 8)},
        {TAG_EXPY, std::string(8, '\xff')},
    };
    if (mutate_scfg) mutate_scfg(&e);
    scfg_ = peer_build_msg(TAG_SCFG, e);
    return scfg_.empty() ? -1 : 0;
}

int PeerHandshake::on_stream_data(const unsigned char *data, size_t len, std::string *out) {
    static const uint32_t chlo_tag[] = {TAG_CHLO};
    // FAILED is sticky: once failed, every later call returns -1.
    if (state_ == FAILED) return -1;
    in_.append(reinterpret_cast<const char *>(data), len);
    for (;;) {
        size_t msg_len = 0;
        const int rc =
            mpq_parse_tag_msg(reinterpret_cast<const unsigned char *>(in_.data()), in_.size(),
                              chlo_tag, 1, nullptr, nullptr, nullptr, &msg_len);
        // An incomplete message below the size limit just waits for more bytes.
        if (rc == DATA_NOT_ENOUGH && in_.size() < PEER_MAX_MSG) return 0;
        // Any parse result other than a whole client hello, or a hello that handle_chlo refuses,
        // fails the handshake.
        if (rc != HS_SHLO ||
            handle_chlo(reinterpret_cast<const unsigned char *>(in_.data()), msg_len, out) != 0) {
            state_ = FAILED;
            return -1;
        }
        // One buffer may hold several hellos, so the loop continues until the buffer is empty.
        in_.erase(0, msg_len);
        if (in_.empty()) return 0;
    }
}

// Collects the entries of a client hello; a repeated tag fails it.
static int collect(void *ctx, uint32_t, uint32_t tag, const unsigned char *val, size_t len) {
    auto *m = static_cast<std::map<uint32_t, std::string> *>(ctx);
    // emplace returns false for a tag already present, and -1 then stops the parse.
    return m->emplace(tag, std::string(reinterpret_cast<const char *>(val), len)).second ? 0 : -1;
}

int PeerHandshake::handle_chlo(const unsigned char *msg, size_t len, std::string *out) {
    static const uint32_t chlo_tag[] = {TAG_CHLO};
    std::map<uint32_t, std::string> m;
    // A hello shorter than 1024 bytes is refused outright.
    if (len < 1024 ||
        mpq_parse_tag_msg(msg, len, chlo_tag, 1, collect, &m, nullptr, nullptr) != HS_SHLO)
        return -1;
    const auto get = [&m](uint32_t tag) -> const std::string * {
        auto it = m.find(tag);
        return it == m.end() ? nullptr : &it->second;
    };
    const std::string *ver = get(TAG_VER);
    if (!ver || *ver != tag_str(mpq_ver2tag(MPQ_VER_DODUZI))) return -1;
    const std::string *kexs = get(TAG_KEXS);
    if (!kexs || *kexs != tag_str(TAG_C255)) return -1;
    const std::string *nenc = get(TAG_NENC);
    // A client NENC of "client" switches the forward level to cleartext sealing.
    cleartext_ = nenc && *nenc == "client";
    const std::string *pnon = get(TAG_PNON);
    // Per-path nonces are taken only when all of these hold: the path_nonce setting is on, the
    // connection is not cleartext, and PNON is a 4-byte value equal to the path-nonce form.
    path_form_ = path_nonce && !cleartext_ && pnon && pnon->size() == 4 &&
                 mpq_tag_get_u32(reinterpret_cast<const unsigned char *>(pnon->data())) ==
                     GQUIC_PATH_NONCE_FORM;
    // The latest hello is kept, since the proof signature and both key derivations cover it.
    chlo_.assign(reinterpret_cast<const char *>(msg), len);

    std::vector<uint64_t> hashes;
    if (const std::string *ccrt = get(TAG_CCRT)) {
        // CCRT lists the certificate hashes the client holds, 8 bytes each. A length that is not a
        // multiple of 8 fails the hello.
        if (ccrt->size() % 8) return -1;
        for (size_t i = 0; i < ccrt->size(); i += 8)
            hashes.push_back(
                mpq_tag_get_u64(reinterpret_cast<const unsigned char *>(ccrt->data() + i)));
    }
    if (scfg_.empty() && make_scfg() != 0) return -1;

    const std::string *scid = get(TAG_SCID), *nonc = get(TAG_NONC), *pubs = get(TAG_PUBS),
                      *stk = get(TAG_STK);
    // A hello missing SCID, NONC or PUBS gets a REJ rather than a failure.
    if (!scid || !nonc || !pubs) return send_rej(hashes, out);
    if (nonc->size() != 32 || pubs->size() != 32) return -1;
    // An empty sno_ means no REJ has gone out yet, so even a complete first hello is answered with
    // a REJ. For example, a first hello without SCID gets a REJ that sets sno_, and a second hello
    // carrying the right SCID and STK gets the SHLO.
    if (*scid != std::string(reinterpret_cast<const char *>(scid_), 16) || !stk || *stk != stk_ ||
        sno_.empty())
        return send_rej(hashes, out);
    memcpy(nonce_c_, nonc->data(), 32);
    memcpy(client_pub_, pubs->data(), 32);
    return send_shlo(out);
}

int PeerHandshake::send_rej(const std::vector<uint64_t> &client_hashes, std::string *out) {
    std::string ccert, prof;
    // The certificate chain is compressed against the hashes the client already holds. The proof
    // signs the stored hello together with the server config.
    if (peer_compress_certs(identity_->chain, client_hashes, &ccert) != 0 ||
        peer_sign_proof(identity_->key, chlo_, scfg_, &prof) != 0)
        return -1;
    // Each REJ draws a new server nonce, and the key derivation uses the latest one.
    sno_ = rand_str(32);
    PeerEntries e = {
        {TAG_SCFG, scfg_}, {TAG_STK, stk_}, {TAG_SNO, sno_}, {TAG_CRT, ccert}, {TAG_PROF, prof},
    };
    if (mutate_rej) mutate_rej(&e);
    const std::string rej = peer_build_msg(TAG_REJ, e);
    if (rej.empty()) return -1;
    *out += rej;
    state_ = SENT_REJ;
    return 0;
}

// Key expansion over what both ends hold; shared is the X25519 secret.
static int expand(int fs, const unsigned char shared[32], const mpq_cid *cid,
                  const std::string &chlo, const std::string &scfg, const std::string &cert,
                  const unsigned char nonce_c[32], const std::string &sno, unsigned char c_key[16],
                  unsigned char s_key[16], unsigned char c_iv[4], unsigned char s_iv[4]) {
    const mpq_str chlo_s = {const_cast<char *>(chlo.data()), chlo.size()};
    const mpq_str scfg_s = {const_cast<char *>(scfg.data()), scfg.size()};
    const mpq_str cert_s = {const_cast<char *>(cert.data()), cert.size()};
    const mpq_str sno_s = {const_cast<char *>(sno.data()), sno.size()};
    const mpq_kdf_input in = {shared, cid, &chlo_s, &scfg_s, &cert_s, nonce_c, &sno_s};
    return mpq_gquic_expand_keys(fs, &in, c_key, s_key, c_iv, s_iv);
}

int PeerHandshake::send_shlo(std::string *out) {
    unsigned char shared[32], eph_priv[32], eph_pub[32], c_key[16], s_key[16];
    int rc = -1;
    // Initial keys come from the static config key and the client's public value.
    if (mpq_c255_gen_share_key(scfg_priv_, client_pub_, shared) != 0 ||
        expand(0, shared, &cid_, chlo_, scfg_, identity_->chain[0], nonce_c_, sno_, keys_.c_key_i,
               keys_.s_key_i, keys_.c_iv_i, keys_.s_iv_i) != 0)
        goto end;
    mpq_rand_bytes(div_nonce_, sizeof(div_nonce_));
    // Only this side's initial key and IV are diversified with the random nonce. Decryption uses
    // the client's key as derived.
    mpq_gquic_diversify(keys_.s_key_i, keys_.s_iv_i, div_nonce_, keys_.s_key_i_div,
                        keys_.s_iv_i_div);
    if (mpq_gquic_aead_set_key(&enc_i_, keys_.s_key_i_div) != 0 ||
        mpq_gquic_aead_set_key(&dec_i_, keys_.c_key_i) != 0)
        goto end;
    keys_.have_i = true;

    // Forward secrecy: a key pair of this connection only.
    mpq_rand_bytes(eph_priv, sizeof(eph_priv));
    mpq_c255_get_pub_key(eph_priv, eph_pub);
    // The forward-secure secret uses a fresh key pair. Its public half goes in the SHLO so the
    // client can derive the same keys.
    if (mpq_c255_gen_share_key(eph_priv, client_pub_, shared) != 0 ||
        expand(1, shared, &cid_, chlo_, scfg_, identity_->chain[0], nonce_c_, sno_, c_key, s_key,
               keys_.c_iv_f, keys_.s_iv_f) != 0 ||
        mpq_gquic_aead_set_key(&enc_f_, s_key) != 0 || mpq_gquic_aead_set_key(&dec_f_, c_key) != 0)
        goto end;
    keys_.have_f = true;
    {
        PeerEntries e = {
            {TAG_PUBS, std::string(reinterpret_cast<const char *>(eph_pub), 32)},
            {TAG_CFCW, le32(cfcw)},
            {TAG_SFCW, le32(sfcw)},
            {TAG_MIDS, le32(mids)},
            {TAG_ICSL, le32(600)},
            {TAG_SRST, rand_str(16)},
        };
        // PNON is echoed only when handle_chlo accepted the per-path form.
        if (path_form_) e.push_back({TAG_PNON, le32(GQUIC_PATH_NONCE_FORM)});
        if (mutate_shlo) mutate_shlo(&e);
        const std::string shlo = peer_build_msg(TAG_SHLO, e);
        if (shlo.empty()) goto end;
        *out += shlo;
    }
    state_ = SENT_SHLO;
    rc = 0;
end:
    // Both the success path and every failure path pass here, so the temporary secrets are always
    // wiped.
    OPENSSL_cleanse(shared, sizeof(shared));
    OPENSSL_cleanse(eph_priv, sizeof(eph_priv));
    OPENSSL_cleanse(c_key, sizeof(c_key));
    OPENSSL_cleanse(s_key, sizeof(s_key));
    return rc;
}

// A packet sealed into out (n bytes) leaves only under a number its path
// never sealed: the peer seals each packet once, so there is no earlier tag.
long PeerHandshake::guard(mpq_seal_mark *mark, uint8_t index, uint64_t packno, long n,
                          unsigned char *out) {
    // Failed seals and unnumbered packets (number 0) pass through unchecked.
    if (n <= 0 || packno == 0) return n;
    // The mark records the tag of each number under its index. When the mark refuses a number, the
    // sealed bytes are withheld and -1 is returned.
    return mpq_seal_mark_take(mark, index, packno, mpq_gquic_seal_tag(out, (size_t)n), 0) ? n : -1;
}

long PeerHandshake::seal(uint8_t path_id, uint64_t packno, const unsigned char *header,
                         size_t header_len, const unsigned char *payload, size_t payload_len,
                         unsigned char *out, size_t out_size, int *level) {
    // Forward-secure sealing starts only once use_f_ is set and forward keys exist. Until then
    // packets use the initial keys, or null sealing before any keys exist.
    if (use_f_ && keys_.have_f) {
        *level = ENC_LEV_FORW;
        if (cleartext_)
            return mpq_gquic_cleartext_seal(header, header_len, payload, payload_len, out,
                                            out_size);
        if (path_form_) {
            // Per-path sealing serves only path ids below 32. Each path has its own counter for
            // unnumbered packets and its own seal mark.
            if (path_id >= 32) return -1;
            return guard(&seal_f_, path_id, packno,
                         mpq_gquic_path_seal(enc_f_, keys_.s_iv_f, path_id, packno,
                                             &unnum_sent_[path_id], header, header_len, payload,
                                             payload_len, out, out_size),
                         out);
        }
        return mpq_gquic_aead_seal(enc_f_, keys_.s_iv_f, 0, packno, header, header_len, payload,
                                   payload_len, out, out_size);
    }
    if (keys_.have_i) {
        *level = ENC_LEV_INIT;
        // At the initial level every path seals under index 0, using the diversified key and IV.
        return guard(&seal_i_, 0, packno,
                     mpq_gquic_aead_seal(enc_i_, keys_.s_iv_i_div, 0, packno, header, header_len,
                                         payload, payload_len, out, out_size),
                     out);
    }
    *level = ENC_LEV_CLEAR;
    return mpq_gquic_null_seal("Server", header, header_len, payload, payload_len, out, out_size);
}

long PeerHandshake::open(uint8_t path_id, uint64_t packno, const unsigned char *packet,
                         size_t *header_len, size_t payload_len, unsigned char *out,
                         size_t out_size, int *level) {
    long n;
    // hl keeps the header length as given, because per-path opening may grow *header_len by an
    // unnumbered packet's sequence, and the fallbacks below need the original length.
    const size_t hl = *header_len;
    if (use_f_ && keys_.have_f) {
        if (cleartext_) {
            n = mpq_gquic_cleartext_open(packet, hl, payload_len, out, out_size);
        } else if (path_form_) {
            if (path_id >= 32) return -1;
            n = mpq_gquic_path_open(dec_f_, keys_.c_iv_f, path_id, packno, &unnum_recv_[path_id],
                                    packet, header_len, payload_len, out, out_size);
            // -2 marks an unnumbered packet opened before, and it is returned as is so no lower
            // level retries it.
            if (n == -2) return -2;
        } else {
            n = mpq_gquic_aead_open(dec_f_, keys_.c_iv_f, 0, packno, packet, hl, payload_len, out,
                                    out_size);
        }
        if (n >= 0) {
            *level = ENC_LEV_FORW;
            return n;
        }
    }
    // A packet the forward keys cannot open is tried with the initial keys, and then without
    // encryption.
    if (keys_.have_i) {
        n = mpq_gquic_aead_open(dec_i_, keys_.c_iv_i, 0, packno, packet, hl, payload_len, out,
                                out_size);
        if (n >= 0) {
            *level = ENC_LEV_INIT;
            return n;
        }
    }
    n = mpq_gquic_null_open("Client", packet, hl, payload_len, out, out_size);
    if (n < 0) return -1;
    // The hash is not payload.
    memmove(out + hl, out + hl + GQUIC_NULL_HASH_SZ, (size_t)n - hl - GQUIC_NULL_HASH_SZ);
    *level = ENC_LEV_CLEAR;
    return n - GQUIC_NULL_HASH_SZ;
}
