/*
 * Runs the client side of the gQUIC crypto handshake on one mpq_enc_session.
 * mpq_enc_session_gen_chlo collects the hello's tag entries from the engine settings and the
 * session, pads and sorts them, writes them into the caller's buffer, keeps a copy in es->chlo
 * and, for a full hello, derives initial keys. mpq_enc_session_handle_chlo_reply passes each reply
 * to process_reply, which parses it through client_tag_handler, acts on REJ, SREJ or SHLO, then
 * parses a newly received SCFG, checks the chain and proof against the saved hello and derives
 * final keys once an SHLO completes the handshake. A hello must therefore be built before its
 * reply is handled; es->have_key goes from 0 to 1 after a full hello and to 3 after the SHLO.
 */
#include "mpq/crypto/mpq_handshake.h"

#include <openssl/mem.h>

#include <cstdlib>
#include <cstring>

#include "mpq/crypto/mpq_cert.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_qlog.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/wire/mpq_version.h"
#include "zv_api_internal.h"

const char *mpq_chlo_mode_value(uint32_t scheduler_mode) {
    switch (scheduler_mode) {
        case 255:
            return "Redundant";
        case 6:
            return "FastSwitching";
        default:
            return nullptr;
    }
}

// Uses the engine's settings when the session has an engine; otherwise one function-local default
// set, filled by mpq_engine_init_settings on the first such call and shared by every later one.
static const struct mpq_engine_settings *es_settings(const struct mpq_enc_session *es) {
    static struct mpq_engine_settings defaults;
    static int have_defaults;
    if (es->enpub) return &es->enpub->enp_settings;
    if (!have_defaults) {
        mpq_engine_init_settings(&defaults, 0);
        have_defaults = 1;
    }
    return &defaults;
}

// One entry of the hello being built.
struct chlo_entry {
    uint32_t tag;
    // Borrowed pointer: it points at a stack buffer of mpq_enc_session_gen_chlo, a string literal
    // or session-owned bytes, so an entry is only usable while that call runs.
    const void *val;
    size_t len;
};

// Orders entries by ascending numeric tag for qsort; it returns -1, 0 or 1 by comparison rather
// than subtraction, so tags far apart cannot overflow an int.
static int cmp_entry(const void *a, const void *b) {
    const uint32_t x = static_cast<const struct chlo_entry *>(a)->tag;
    const uint32_t y = static_cast<const struct chlo_entry *>(b)->tag;
    return x < y ? -1 : x > y;
}

// For example, 6 is stored as 06 00 00 00.
static void put_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// Returns -1 with *len unchanged when the buffer is under MPQ_MIN_CHLO_SIZE, the message does not
// fit, the writer fails, the copy into es->chlo fails or key derivation fails; on success *len is
// the message length.
int mpq_enc_session_gen_chlo(struct mpq_enc_session *enc_session, unsigned version,
                             unsigned char *buf, size_t *len) {
    struct mpq_enc_session *const es = enc_session;
    const struct mpq_engine_settings *const s = es_settings(es);
    if (*len < MPQ_MIN_CHLO_SIZE) return -1;
    // Re-aims cert_ptr at the held leaf on each call, so a cached chain makes the hello full.
    if (es->cert_item) es->cert_ptr = &es->cert_item->certificates[0];

    const int scfg_known = es->info && es->info->scfg.len > 0;
    // A full hello needs both a known SCFG and a held certificate; otherwise the hello is sent
    // without NONC, PUBS or keys and is recorded as 'C'.
    const int full = scfg_known && es->cert_ptr;
    unsigned char pub_key[32];
    if (full) {
        // Each full hello draws a new private key, and the client nonce is built from the orbit
        // stored with the SCFG.
        mpq_rand_bytes(es->priv_key, sizeof(es->priv_key));
        mpq_c255_get_pub_key(es->priv_key, pub_key);
        mpq_gen_nonce_c(es->nonce_c, es->info->orbt);
    }

    // Numbers travel little-endian; tags keep their letters in memory order.
    unsigned char ver[4], aead[4], pdmd[4], kexs[4], zero[4] = {0, 0, 0, 0}, smhl[4], icsl[4],
                                                     mids[4], scls[4], cfcw[4], sfcw[4], pnon[4];
    const uint32_t ver_tag = mpq_ver2tag(version);
    memcpy(ver, &ver_tag, 4);
    put_le32(aead, s->cfg_aead);
    put_le32(pdmd, s->cfg_proof_demand);
    put_le32(kexs, s->cfg_key_exchange);
    put_le32(smhl, 1);
    // The divisor scales the setting down: an idle timeout of 30,000,000 is sent as 30.
    put_le32(icsl, (uint32_t)(s->cfg_idle_conn_timeout / 1000000));
    put_le32(mids, s->cfg_max_streams_in);
    put_le32(scls, s->cfg_silent_close);
    put_le32(cfcw, s->cfg_conn_window);
    put_le32(sfcw, s->cfg_stream_window);
    put_le32(pnon, GQUIC_PATH_NONCE_FORM);
    // Holds MPQ_MIN_CHLO_SIZE - 8 = 1016 filler bytes, the largest pad the calculation below can
    // ask for.
    char pad_bytes[MPQ_MIN_CHLO_SIZE - 8];
    memset(pad_bytes, '-', sizeof(pad_bytes));
    static const char nstp[4] = {'N', 'S', 'T', 'P'};
    const char *mode = mpq_chlo_mode_value(g_profile.scheduler_mode);

    // Fourteen entries are always added and eleven are optional, NENC and PNON excluding each
    // other, so with PAD at most 26 slots are used.
    struct chlo_entry e[32];
    unsigned n = 0;
    e[n++] = {TAG_SNI, es->sni.str, es->sni.len};
    // Without cached server info the STK entry is still sent, with an empty value.
    e[n++] = {TAG_STK, es->info ? es->info->sstk.str : nullptr, es->info ? es->info->sstk.len : 0};
    e[n++] = {TAG_SNO, es->sno.str, es->sno.len};
    e[n++] = {TAG_VER, ver, 4};
    if (s->cfg_cleartext) e[n++] = {TAG_NENC, "client", 6};
    if (full) e[n++] = {TAG_NONC, es->nonce_c, 32};
    e[n++] = {TAG_AEAD, aead, 4};
    if (s->cfg_user_agent && s->cfg_user_agent[0])
        e[n++] = {TAG_UAID, s->cfg_user_agent, strlen(s->cfg_user_agent)};
    if (scfg_known) e[n++] = {TAG_SCID, es->info->sscid, 16};
    if (s->cfg_zero_cid) e[n++] = {TAG_TCID, zero, 4};
    e[n++] = {TAG_PDMD, pdmd, 4};
    if (mode) e[n++] = {TAG_MODE, mode, strlen(mode)};
    // Sealed sessions offer the path form of the nonce; the SHLO says
    // whether the node takes it.
    if (!s->cfg_cleartext) e[n++] = {TAG_PNON, pnon, 4};
    e[n++] = {TAG_SMHL, smhl, 4};
    e[n++] = {TAG_ICSL, icsl, 4};
    if (full) e[n++] = {TAG_PUBS, pub_key, 32};
    e[n++] = {TAG_MIDS, mids, 4};
    e[n++] = {TAG_SCLS, scls, 4};
    e[n++] = {TAG_KEXS, kexs, 4};
    // XLCT carries the first 8 bytes of the cached hash string, while CCRT below carries all of
    // it.
    if (es->cert_item) e[n++] = {TAG_XLCT, es->cert_item->hashes.str, 8};
    // CSCT is always present with an empty value.
    e[n++] = {TAG_CSCT, nullptr, 0};
    if (s->cfg_no_stop_waiting) e[n++] = {TAG_COPT, nstp, 4};
    if (es->cert_item) e[n++] = {TAG_CCRT, es->cert_item->hashes.str, es->cert_item->hashes.len};
    e[n++] = {TAG_CFCW, cfcw, 4};
    e[n++] = {TAG_SFCW, sfcw, 4};

    size_t values = 0;
    for (unsigned i = 0; i < n; ++i) values += e[i].len;
    // The size counts entry headers and all values, so it must be taken after every optional entry
    // has been added.
    size_t total = mpq_tag_msg_size(n, values);
    if (total < MPQ_MIN_CHLO_SIZE) {
        // Pads so the total reaches the minimum: with total 700 the pad is 1016 - 700 = 316 bytes,
        // and total grows by one entry header plus 316. Between 1016 and 1023 an empty PAD entry
        // is still added.
        const size_t pad = total <= MPQ_MIN_CHLO_SIZE - 9 ? MPQ_MIN_CHLO_SIZE - 8 - total : 0;
        e[n++] = {TAG_PAD, pad_bytes, pad};
        total += MPQ_TAG_MSG_ENTRY_SZ + pad;
    }
    if (total > *len) return -1;
    // Sorting after PAD is appended hands the writer every entry in ascending tag order.
    qsort(e, n, sizeof(e[0]), cmp_entry);

    struct mpq_tag_writer w;
    mpq_tag_writer_begin(&w, buf, *len, TAG_CHLO, n);
    for (unsigned i = 0; i < n; ++i)
        if (mpq_tag_writer_add(&w, e[i].tag, e[i].val, e[i].len) != 0) return -1;
    const long msg_len = mpq_tag_writer_end(&w);
    OPENSSL_cleanse(pub_key, sizeof(pub_key));
    // The stored copy holds the exact bytes sent; the server proof is later checked over it in
    // handle_chlo_reply_verify_prof and verify_with_held_leaf.
    if (msg_len < 0 || mpq_str_setto(&es->chlo, reinterpret_cast<char *>(buf), (size_t)msg_len))
        return -1;

    if (full) {
        // have_key stays 0 if derivation fails, and becomes 1 only once the initial keys exist.
        es->have_key = 0;
        if (determine_keys(es) != 0) {
            // No keys to protect the next packets with: the hello is useless.
            MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid, "cannot derive initial keys");
            return -1;
        }
        es->have_key = 1;
    }
    *len = (size_t)msg_len;
    mpq_enc_session_hist(es, full ? 'F' : 'C');
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
             "mpq_enc_session_gen_chlo called, return 0, buf_len %zd.", (ssize_t)*len);
    return 0;
}

struct parse_ctx {
    struct mpq_enc_session *es;
    int scid_seen;  // of the SCFG being parsed
    // Set only by pubkey_from_scfg, when a 32-byte key is found at the C255 position of KEXS.
    int pubkey_seen;
};

// Finds the entry of the SCFG's PUBS at the index of C255 in KEXS.
static void pubkey_from_scfg(struct parse_ctx *pc, const unsigned char *kexs, size_t len) {
    struct mpq_enc_session *const es = pc->es;
    // The index of C255 among the 4-byte KEXS tags selects the PUBS entry: with C255 listed
    // second, idx is 1 and the second PUBS entry is taken.
    unsigned idx = 0;
    for (; idx < len / 4; ++idx)
        if (mpq_tag_get_u32(kexs + 4 * idx) == TAG_C255) break;
    if (idx == len / 4) {
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid,
                 "supported KEXS not found, trouble ahead");
        return;
    }
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
             "Parsing SCFG: supported KEXS C255 at index %u", idx);
    // Needs PUBS already stored in es->spubs by an earlier handler call; otherwise nothing is
    // taken.
    if (es->spubs.len == 0) {
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid, "No PUBS from SCFG to parse");
        return;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(es->spubs.str);
    const unsigned char *const end = p + es->spubs.len;
    for (unsigned i = 0; end - p >= 3; ++i) {
        // Each PUBS entry is a 3-byte little-endian length and then that many bytes, so 20 00 00
        // announces a 32-byte key.
        const size_t n = (size_t)p[0] | (size_t)p[1] << 8 | (size_t)p[2] << 16;
        p += 3;
        // A truncated entry ends the search without a key.
        if ((size_t)(end - p) < n) return;
        if (i == idx) {
            // An entry of any other length at the right index is skipped, leaving pubkey_seen at
            // 0.
            if (n == 32) {
                memcpy(es->srv_pubkey, p, 32);
                pc->pubkey_seen = 1;
            }
            return;
        }
        p += n;
    }
}

static int set_str(struct mpq_str *s, const unsigned char *val, size_t len) {
    return mpq_str_setto(s, reinterpret_cast<const char *>(val), len);
}

// Called for each tag of a reply and again for each tag of the stored SCFG, with msg_tag telling
// them apart. It returns -1 for a wrong length or a failed store, 0 otherwise.
static int client_tag_handler(void *ctx, uint32_t msg_tag, uint32_t tag, const unsigned char *val,
                              size_t len) {
    struct parse_ctx *const pc = static_cast<struct parse_ctx *>(ctx);
    struct mpq_enc_session *const es = pc->es;
    struct hsk_peer_values *const hs = &es->hs_ctx;
    const int in_scfg = msg_tag == TAG_SCFG;

    switch (tag) {
        case TAG_CRT: {
            struct compressed_cert *cc = make_compressed_cert(val, len);
            if (!cc) return -1;
            // The old compressed chain is released only after the new one has been built, so a
            // failed build keeps it.
            compressed_cert_release(es->ccert);
            es->ccert = cc;
            return 0;
        }
        case TAG_SNI:
            return set_str(&es->sni, val, len);
        case TAG_STK:
            return set_str(&es->info->sstk, val, len);
        case TAG_SNO:
            return set_str(&es->sno, val, len);
        case TAG_NONC:
            if (len != 32) return -1;
            memcpy(es->nonce_c, val, 32);
            return 0;
        case TAG_UAID:
            return set_str(&hs->uaid, val, len);
        case TAG_SCID:
            // Longer values are accepted but only their first 16 bytes are kept; scid_seen counts
            // only an SCID inside the SCFG.
            if (len < 16) return -1;
            memcpy(es->info->sscid, val, 16);
            if (in_scfg) pc->scid_seen = 1;
            return 0;
        case TAG_TCID:
            if (len != 4) return -1;
            hs->tcid = mpq_tag_get_u32(val);
            hs->flags |= HSET_TCID;
            return 0;
        case TAG_PROF:
            return set_str(&es->sprof, val, len);
        case TAG_SCFG:
            // Inside an SCFG the value would replace the bytes being parsed.
            if (in_scfg) return 0;
            if (set_str(&es->info->scfg, val, len) != 0) return -1;
            // Marking the SCFG new makes process_reply parse it after dispatching on the message.
            es->info->scfg_flag = SCFG_NEW;
            return 0;
        case TAG_SMHL:
            if (len != 4) return -1;
            hs->smhl = mpq_tag_get_u32(val);
            hs->flags |= HSET_SMHL;
            return 0;
        case TAG_PUBS:
            // Inside the SCFG the whole list is kept for pubkey_from_scfg; outside it, only a
            // 32-byte value is taken as the key and other lengths are ignored.
            if (in_scfg) return set_str(&es->spubs, val, len);
            if (len == 32) memcpy(es->srv_pubkey, val, 32);
            return 0;
        case TAG_MIDS:
            if (len != 4) return -1;
            hs->mids = mpq_tag_get_u32(val);
            return 0;
        case TAG_KEXS:
            // A KEXS whose length is not a multiple of 4, or one outside the SCFG, is ignored
            // without error.
            if (in_scfg && len % 4 == 0) pubkey_from_scfg(pc, val, len);
            return 0;
        case TAG_XLCT:
            // Only the length is checked; the value is not kept.
            if (len != 8) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid,
                         "Unexpected size of XLCT: %u instead of %zu bytes", (unsigned)len,
                         (size_t)8);
                return -1;
            }
            return 0;
        case TAG_OBIT:
            // An OBIT shorter than 8 bytes clears the orbit that the next full hello's nonce is
            // built from.
            if (len >= 8)
                memcpy(es->info->orbt, val, 8);
            else
                memset(es->info->orbt, 0, 8);
            return 0;
        case TAG_COPT:
            // A COPT length that is not a multiple of 4 is ignored as a whole; flags are only ever
            // added, never cleared.
            if (len % 4 == 0)
                for (size_t i = 0; i < len; i += 4) {
                    const uint32_t opt = mpq_tag_get_u32(val + i);
                    if (opt == TAG_SREJ) hs->flags |= HOPT_SREJ;
                    if (opt == TAG_NSTP) hs->flags |= HOPT_NSTP;
                }
            return 0;
        case TAG_SRST:
            if (len != sizeof(es->srst)) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid,
                         "Unexpected size of SRST: %u instead of %zu bytes", (unsigned)len,
                         sizeof(es->srst));
                return -1;
            }
            memcpy(es->srst, val, len);
            hs->flags |= HSET_SRST;
            return 0;
        case TAG_IRTT:
            if (len != 4) return -1;
            hs->irtt = mpq_tag_get_u32(val);
            hs->flags |= HSET_IRTT;
            return 0;
        case TAG_CFCW:
            if (len != 4) return -1;
            hs->cfcw = mpq_tag_get_u32(val);
            return 0;
        case TAG_SFCW:
            if (len != 4) return -1;
            hs->sfcw = mpq_tag_get_u32(val);
            return 0;
        case TAG_PNON:
            // Only the SHLO answers the hello's offer; the one form offered
            // is the only one a node may name.
            if (msg_tag != TAG_SHLO) return 0;
            // A reply that names any other form, or sends a value that is not 4 bytes long, fails
            // the handshake.
            if (len != 4 || mpq_tag_get_u32(val) != GQUIC_PATH_NONCE_FORM) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid,
                         "SHLO names a nonce form that was not offered");
                return -1;
            }
            hs->flags |= HSET_PNON;
            return 0;
        // These known tags are accepted without effect; unknown tags are logged as their four
        // characters and also accepted.
        case TAG_AEAD:
        case TAG_PDMD:
        case TAG_ICSL:
        case TAG_SCLS:
        case TAG_RCID:
        case TAG_STTL:
        case TAG_EXPY:
        case TAG_CCS:
        case TAG_CCRT:
            return 0;
        default:
            MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "Ignored tag '%.*s'", 4,
                     reinterpret_cast<const char *>(&tag));
            return 0;
    }
}

int handle_chlo_reply_verify_prof(struct mpq_enc_session *enc_session, struct mpq_str *certs,
                                  size_t *count, const struct mpq_str *cached,
                                  size_t cached_count) {
    // es->ccert must be set, since its buffer is read without a check; without an engine the
    // verify callback, its context and the trust setting stay zero.
    struct mpq_enc_session *const es = enc_session;
    const struct mpq_engine_public *const enpub = es->enpub;
    struct mpq_server_proof sp = {};
    sp.ccert = es->ccert->buf;
    sp.ccert_len = es->ccert->len;
    sp.chlo = reinterpret_cast<const unsigned char *>(es->chlo.str);
    sp.chlo_len = es->chlo.len;
    sp.scfg = &es->info->scfg;
    sp.prof = reinterpret_cast<const unsigned char *>(es->sprof.str);
    sp.prof_len = es->sprof.len;
    if (enpub) {
        sp.verify_cert = enpub->enp_verify_cert;
        sp.verify_ctx = enpub->enp_verify_ctx;
        sp.trust = enpub->enp_cert_trust;
    }
    const int rc = mpq_check_server_proof(&sp, cached, cached_count, certs, count);
    if (rc == 0) {
        mpq_ev_log_check_certs(&es->cid);
        mpq_qlog_check_certs(&es->cid, certs, *count);
    }
    return rc;
}

// A reply that brings a new SCFG without a chain to check it against: the
// held leaf must have signed the new SCFG, or it is not used.
static int verify_with_held_leaf(struct mpq_enc_session *es) {
    // If the leaf does not parse, key stays null and the proof check gets no key.
    const struct mpq_str *leaf = &es->cert_item->certificates[0];
    X509 *crt = mpq_bio_to_crt(leaf->str, leaf->len, 0);
    EVP_PKEY *key = crt ? X509_get_pubkey(crt) : nullptr;
    const int rc = mpq_verify_prof(
        reinterpret_cast<const unsigned char *>(es->chlo.str), es->chlo.len, &es->info->scfg, key,
        reinterpret_cast<const unsigned char *>(es->sprof.str), es->sprof.len);
    EVP_PKEY_free(key);
    X509_free(crt);
    if (rc != 0) MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "cannot verify server proof");
    return rc;
}

// Checks the chain and proof of a reply with a new SCFG and keeps the chain.
static int accept_chain(struct mpq_enc_session *es) {
    // No compressed chain counts as zero certificates: with a held chain the held leaf must verify
    // the new SCFG, and with none the reply is accepted as is.
    const int n = es->ccert ? mpq_get_certs_count(es->ccert->buf, es->ccert->len) : 0;
    if (n < 0) return HS_ERROR;
    if (n == 0) return es->cert_item ? verify_with_held_leaf(es) : 0;
    if (n > MPQ_CERT_MAX_COUNT) return HS_ERROR;

    size_t count = (size_t)n;
    struct mpq_str *certs = static_cast<struct mpq_str *>(calloc(count, sizeof(*certs)));
    if (!certs) return HS_ERROR;
    const struct c_cert_item *held = es->cert_item;
    int rc = handle_chlo_reply_verify_prof(es, certs, &count, held ? held->certificates : nullptr,
                                           held ? held->count : 0);
    // The held chain is replaced only when the proof holds and the new chain differs from it
    // (cached_certs_match nonzero).
    if (rc == 0 && count > 0 && cached_certs_match(es->cert_item, certs, (uint32_t)count) != 0) {
        struct c_cert_item *item = make_c_cert_item(certs, (uint32_t)count);
        if (item) {
            free_c_cert_item(es->cert_item);
            es->cert_item = item;
            es->cert_ptr = &item->certificates[0];
        } else {
            rc = HS_ERROR;
        }
    }
    // Releases all n allocated slots, not count, since the call may have changed count.
    for (size_t i = 0; i < (size_t)n; ++i) mpq_str_d(&certs[i]);
    free(certs);
    return rc;
}

// Sealed 'F' packets use the path form when the SHLO accepted the hello's
// offer. With a node that ignores it both sides seal as before (path id 0
// in every nonce, one nonce for all unnumbered packets): a warning, once per
// connection.
static void agree_nonce_form(struct mpq_enc_session *es) {
    // Cleartext sessions seal nothing, so no form is chosen.
    if (es_settings(es)->cfg_cleartext) return;
    if (es->hs_ctx.flags & HSET_PNON) {
        es->es_flags |= ES_PATH_NONCE;
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "nonce form: per path");
        return;
    }
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_WARN, &es->cid,
             "the access node does not take per-path nonces (no PNON in its SHLO): this "
             "session's sealing repeats nonces, so its packets can be read and forged on the "
             "path");
}

static int process_reply(struct mpq_enc_session *es, const unsigned char *data, size_t len) {
    static const uint32_t reply_tags[] = {TAG_REJ, TAG_SCFG, TAG_SREJ, TAG_SHLO};
    static const uint32_t scfg_tag[] = {TAG_SCFG};
    // Each reply starts with cleared seen flags.
    struct parse_ctx pc = {es, 0, 0};
    uint32_t msg_tag = 0;
    int rc =
        mpq_parse_tag_msg(data, len, reply_tags, 4, client_tag_handler, &pc, &msg_tag, nullptr);
    // HS_SHLO here means the parse itself succeeded; any other result is passed straight back.
    if (rc != HS_SHLO) return rc;

    switch (msg_tag) {
        case TAG_REJ:
            es->hsk_state = 0;
            // ES_RECV_REJ later keeps a completed handshake from being logged as a resumption.
            es->es_flags |= ES_RECV_REJ;
            mpq_enc_session_hist(es, 'R');
            break;
        case TAG_SREJ:
            // A session tolerates one SREJ; a second fails the handshake.
            if (es->es_flags & ES_RECV_SREJ) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
                         "received second SREJ: handshake failed");
                return HS_ERROR;
            }
            es->es_flags |= ES_RECV_SREJ | ES_RECV_REJ;
            es->hsk_state = 0;
            mpq_enc_session_hist(es, 'J');
            break;
        case TAG_SHLO:
            // Only a reply under the server's initial key may finish the
            // handshake: its keys come from the signed SCFG. Before a packet
            // opened with that key arrived, an SHLO can be anyone's.
            if (es->have_key < 2) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid,
                         "SHLO before any packet under the initial key: handshake failed");
                return HS_ERROR;
            }
            es->hsk_state = HSK_COMPLETED;
            mpq_enc_session_hist(es, 'S');
            mpq_ev_log_hsk_completed(&es->cid);
            mpq_qlog_hsk_completed(&es->cid);
            if (!(es->es_flags & ES_RECV_REJ)) {
                mpq_ev_log_sess_resume(&es->cid);
                mpq_qlog_sess_resume(&es->cid);
            }
            break;
        default:
            // A bare SCFG message stops here with HS_1RTT, after the handler has already seen its
            // entries with in_scfg set.
            return HS_1RTT;
    }

    // Only an SCFG marked new by this or an earlier reply is parsed; otherwise only the key step
    // below runs.
    if (es->info->scfg_flag != SCFG_NEW) goto keys;

    pc = {es, 0, 0};
    rc = mpq_parse_tag_msg(reinterpret_cast<const unsigned char *>(es->info->scfg.str),
                           es->info->scfg.len, scfg_tag, 1, client_tag_handler, &pc, nullptr,
                           nullptr);
    // The stored SCFG will not grow: incomplete is malformed.
    if (rc == DATA_NOT_ENOUGH) rc = HS_ERROR;
    if (rc != HS_SHLO) return rc;
    // Marked parsed before the checks below, so even if they fail a later reply without a new SCFG
    // skips reparsing.
    es->info->scfg_flag = SCFG_PARSED;
    if (!pc.scid_seen || !pc.pubkey_seen) {
        // Without its ID or a C255 key the configuration cannot be used.
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid, "SCFG lacks %s",
                 !pc.scid_seen ? "SCID" : "a C255 public key");
        return HS_ERROR;
    }
    // An SREJ with a new SCFG returns HS_SREJ only when an STK is stored, and its chain is not
    // checked on this path.
    if (msg_tag == TAG_SREJ) {
        if (es->info->sstk.len) return HS_SREJ;
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
                 "expected STK in SREJ message from the server");
        return HS_ERROR;
    }
    rc = accept_chain(es);
    if (rc != 0) return rc;

keys:
    // Only a completed handshake derives keys; REJ and SREJ replies return HS_SHLO with the keys
    // unchanged.
    if (es->hsk_state == HSK_COMPLETED) {
        if (determine_keys(es) != 0) return HS_ERROR;
        es->have_key = 3;
        agree_nonce_form(es);
    }
    return HS_SHLO;
}

int mpq_enc_session_handle_chlo_reply(struct mpq_enc_session *enc_session,
                                      const unsigned char *data, int len) {
    // A negative length fails without parsing; the result is logged both as a number and by name.
    const int rc = len < 0 ? HS_ERROR : process_reply(enc_session, data, (size_t)len);
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &enc_session->cid,
             "mpq_enc_session_handle_chlo_reply called, buf in %d, return %d.", len, rc);
    MPQ_LOG2(MPQLM_EVENT, MPQ_LOG_DEBUG, &enc_session->cid, "%s returning %s", __func__,
             mpq_hs_result2str(rc));
    return rc;
}
