// mpq_tokgen: the token generator the engine makes at creation. It fetches
// or creates its persistent state under the shared-hash key "TOKGEN2" and
// prepares the keys of its token kinds (retry, resume) and the stateless-reset
// key. The client never issues or checks tokens; a generator that cannot be
// made fails engine creation. Owned by the engine; engine-loop thread.
#pragma once

#include <openssl/aead.h>

#include <cstddef>
#include <cstdint>

struct mpq_engine_public;

#define TOKGEN_SHM_KEY "TOKGEN2"
#define TOKGEN_SHM_KEY_SZ 7
#define TOKGEN_STATE_SZ 110
#define TOKGEN_VERSION 2
#define TOKGEN_SRST_MAX 64

enum tokgen_kind { TOKEN_RETRY = 0, TOKEN_RESUME, N_TOKEN_KINDS };

struct token_generator {
    struct {
        EVP_AEAD_CTX *aead;  // AES-128-GCM, 16-byte tag
        unsigned char prk[32];
        size_t prk_len;
        uint64_t counter;
    } tg_kinds[N_TOKEN_KINDS];
    unsigned tg_n_resumed;  // remembered resumed tokens; none in the client
    unsigned tg_lifetime;   // seconds
    unsigned char tg_srst_key[TOKGEN_SRST_MAX];
    size_t tg_srst_key_len;
};

// NULL on failure (logged). The engine's shared-hash interface must be set.
struct token_generator *mpq_tg_new(const struct mpq_engine_public *enpub);
void mpq_tg_destroy(struct token_generator *tokgen);
