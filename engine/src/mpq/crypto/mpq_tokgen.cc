/*
 * Builds the token generator: for each token kind, an AES-128-GCM context plus a PRK freshly
 * extracted from the time and random bytes, and one stateless-reset key. The AEAD keys and the
 * reset key come from a 110-byte state kept in the engine's shared hash under TOKGEN_SHM_KEY, so
 * every user of that hash entry gets the same keys. get_or_generate_state reads that entry, or
 * creates and inserts it when it is absent or the lookup fails, and then reads it back. mpq_tg_new
 * copies the keys out and wipes every stack copy before returning.
 */
#include "mpq/crypto/mpq_tokgen.h"

#include <openssl/mem.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mpq/crypto/mpq_crypto.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_logger.h"

// Layout of the state stored under TOKGEN2.
#define ST_VERSION 0
// ST_MAGIC1 takes five bytes from offset 1, so the key area starts at 6.
#define ST_MAGIC1 1  // "Feliz"
#define ST_KEYS 6    // retry key, then resume key
// The key area holds 32 bytes, 16 per token kind (retry at 6, resume at 22), and ends at 37. The
// length byte is at 38, and up to TOKGEN_SRST_MAX (64) reset-key bytes fill 39 to 102. That leaves
// the seven bytes of ST_MAGIC2 at 103 to 109, which ends exactly at TOKGEN_STATE_SZ (110).
#define ST_SRST_LEN 38
#define ST_SRST 39
#define ST_MAGIC2 103  // "Navidad"

// Salt for the extract that makes the stateless-reset key; the per-kind salts below are indexed by
// tokgen_kind.
static const unsigned char srst_salt[8] = {0x28, 0x6e, 0x81, 0x02, 0x40, 0x5b, 0x2c, 0x2b};
static const unsigned char salts[N_TOKEN_KINDS][8] = {
    {0xa8, 0x0f, 0x4c, 0x3a, 0x0b, 0xd7, 0x91, 0x5e},
    {0x5d, 0x74, 0x19, 0xc3, 0x6a, 0x88, 0x0e, 0xf2},
};

#define LOG(level, ...) MPQ_LOG1(MPQLM_TOKGEN, level, __VA_ARGS__)

// Writes v little-endian: byte i holds bits 8i to 8i+7, so 0x0102 becomes 02 01 00 00 00 00 00 00.
static void put_le64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// Fills a fresh state in the ST_* layout and stores it in the shared hash; returns 0 on success
// and -1 when the insert fails. The caller reads the stored copy back.
static int generate_state(const struct mpq_engine_public *enpub, time_t now,
                          unsigned char state[TOKGEN_STATE_SZ]) {
    unsigned char input[32];
    // Zeroing first leaves every byte that the code below does not write (the unused tail of the
    // reset-key area) at a known value.
    memset(state, 0, TOKGEN_STATE_SZ);
    state[ST_VERSION] = TOKGEN_VERSION;
    memcpy(state + ST_MAGIC1, "Feliz", 5);
    // Only the variable's presence counts, not its value. When it is set, the AEAD keys are not
    // drawn at random and the extract input is not random either.
    if (getenv("MPQ_NULL_TOKGEN")) {
        LOG(MPQ_LOG_NOTICE, "using NULL tokgen");
        memset(input, 0, sizeof(input));
    } else {
        // Two 16-byte AES-128 keys, one per token kind, in kind order.
        mpq_rand_bytes(state + ST_KEYS, 32);
        put_le64(input, (uint64_t)now);
        mpq_rand_bytes(input + 8, 24);
    }
    // The reset key is extracted from 8 little-endian bytes of the current time followed by 24
    // random bytes. The extract writes 32 bytes, which is the length stored next.
    lshkdf_extract(input, sizeof(input), srst_salt, sizeof(srst_salt), state + ST_SRST);
    state[ST_SRST_LEN] = 32;
    memcpy(state + ST_MAGIC2, "Navidad", 7);
    // The extract input is secret material, so it is wiped from the stack once the key is derived.
    OPENSSL_cleanse(input, sizeof(input));

    // The key constant is a string literal, while shi_insert takes a non-const pointer, hence the
    // cast.
    void *key = const_cast<char *>(TOKGEN_SHM_KEY);
    if (enpub->enp_shi->shi_insert(enpub->enp_shi_ctx, key, TOKGEN_SHM_KEY_SZ, state,
                                   TOKGEN_STATE_SZ, 0) != 0) {
        LOG(MPQ_LOG_WARN, "cannot insert into SHM");
        return -1;
    }
    LOG(MPQ_LOG_INFO, "inserted %s of size %u", TOKGEN_SHM_KEY, TOKGEN_STATE_SZ);
    return 0;
}

// The state, from the shared hash or made now; copied into state.
static int get_or_generate_state(const struct mpq_engine_public *enpub, time_t now,
                                 unsigned char state[TOKGEN_STATE_SZ]) {
    void *data = nullptr;
    unsigned sz = 0;
    int s = enpub->enp_shi->shi_lookup(enpub->enp_shi_ctx, TOKGEN_SHM_KEY, TOKGEN_SHM_KEY_SZ, &data,
                                       &sz);
    // Lookup result 1 means found. A stored state of the wrong size or version is rejected
    // outright rather than regenerated, which makes mpq_tg_new fail.
    if (s == 1) {
        if (sz != TOKGEN_STATE_SZ) {
            LOG(MPQ_LOG_WARN, "found SHM data has non-matching size %u", sz);
            return -1;
        }
        if (static_cast<unsigned char *>(data)[ST_VERSION] != TOKGEN_VERSION) {
            LOG(MPQ_LOG_WARN, "found SHM data has non-matching version %u",
                static_cast<unsigned char *>(data)[ST_VERSION]);
            return -1;
        }
        memcpy(state, data, TOKGEN_STATE_SZ);
        return 0;
    }
    // Result 0 (absent) and -1 (error) both lead to generation. Any other value is logged as
    // unexpected first and then treated like an error.
    if (s == 0) {
        LOG(MPQ_LOG_DEBUG, "%s does not exist: generate", TOKGEN_SHM_KEY);
    } else {
        if (s != -1) LOG(MPQ_LOG_WARN, "SHM lookup returned unexpected value %d", s);
        LOG(MPQ_LOG_DEBUG, "SHM lookup returned an error: generate");
    }
    if (generate_state(enpub, now, state) != 0) return -1;
    // Reads the entry back after inserting, so the caller gets the copy the hash holds. The call
    // fails unless that copy exists with the expected size.
    s = enpub->enp_shi->shi_lookup(enpub->enp_shi_ctx, TOKGEN_SHM_KEY, TOKGEN_SHM_KEY_SZ, &data,
                                   &sz);
    if (s != 1 || sz != TOKGEN_STATE_SZ) {
        LOG(MPQ_LOG_WARN, "cannot lookup after insert: s=%d; sz=%u", s, sz);
        return -1;
    }
    memcpy(state, data, TOKGEN_STATE_SZ);
    return 0;
}

// Creates the generator from the engine's shared-hash state. On any failure it wipes the state,
// frees what was built and returns NULL.
struct token_generator *mpq_tg_new(const struct mpq_engine_public *enpub) {
    unsigned char state[TOKGEN_STATE_SZ];
    const time_t now = time(nullptr);
    struct token_generator *tg = nullptr;
    // The enp_shi test must come first, because get_or_generate_state calls through that pointer.
    if (!enpub->enp_shi || get_or_generate_state(enpub, now, state) != 0) goto fail;
    tg = static_cast<struct token_generator *>(calloc(1, sizeof(*tg)));
    if (!tg) goto fail;
    // Each kind's PRK input is 28 bytes: 8 little-endian bytes of time, the kind as 4
    // little-endian bytes, and 16 random bytes. For kind 1, bytes 8 to 11 are 01 00 00 00. Each
    // kind has its own salt.
    for (int kind = 0; kind < N_TOKEN_KINDS; ++kind) {
        unsigned char input[8 + 4 + 16];
        put_le64(input, (uint64_t)now);
        for (int i = 0; i < 4; ++i) input[8 + i] = (unsigned char)(kind >> (8 * i));
        mpq_rand_bytes(input + 12, 16);
        lshkdf_extract(input, sizeof(input), salts[kind], sizeof(salts[kind]),
                       tg->tg_kinds[kind].prk);
        tg->tg_kinds[kind].prk_len = 32;
        // Kind k uses the 16-byte key at ST_KEYS + 16k with a 16-byte tag, so retry reads offsets
        // 6 to 21 and resume reads 22 to 37.
        tg->tg_kinds[kind].aead =
            EVP_AEAD_CTX_new(EVP_aead_aes_128_gcm(), state + ST_KEYS + 16 * kind, 16, 16);
        if (!tg->tg_kinds[kind].aead) goto fail;
    }
    // The length byte comes from shared storage and can hold up to 255. It is checked against the
    // 64-byte tg_srst_key before the memcpy.
    if (state[ST_SRST_LEN] > TOKGEN_SRST_MAX) {
        LOG(MPQ_LOG_WARN, "bad stateless reset key size");
        goto fail;
    }
    tg->tg_srst_key_len = state[ST_SRST_LEN];
    memcpy(tg->tg_srst_key, state + ST_SRST, tg->tg_srst_key_len);
    // A configured lifetime of 0 means the default of 10 seconds.
    tg->tg_lifetime =
        enpub->enp_settings.cfg_token_lifetime ? enpub->enp_settings.cfg_token_lifetime : 10;
    OPENSSL_cleanse(state, sizeof(state));
    LOG(MPQ_LOG_DEBUG, "initialized");
    return tg;
// tg may still be NULL here, or partly filled; calloc left any AEAD pointer not yet set at NULL.
fail:
    OPENSSL_cleanse(state, sizeof(state));
    mpq_tg_destroy(tg);
    LOG(MPQ_LOG_ERROR, "error initializing");
    return nullptr;
}

// Accepts NULL. Frees each kind's AEAD context, then wipes the whole record, including the PRKs
// and the reset key, before freeing it.
void mpq_tg_destroy(struct token_generator *tokgen) {
    if (!tokgen) return;
    for (int kind = 0; kind < N_TOKEN_KINDS; ++kind) EVP_AEAD_CTX_free(tokgen->tg_kinds[kind].aead);
    OPENSSL_cleanse(tokgen, sizeof(*tokgen));
    free(tokgen);
    LOG(MPQ_LOG_DEBUG, "destroyed");
}
