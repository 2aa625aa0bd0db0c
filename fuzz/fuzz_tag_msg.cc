// Handshake messages as the server sends them. The bytes go through the
// message parser on their own (whose result must describe the bytes: a parsed
// message fits the input) and through the client's reply handling on a fresh
// crypto record, as the handshake stream would hand them over.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/crypto/mpq_handshake.h"
#include "mpq/crypto/mpq_tag_msg.h"

static int touch(void *ctx, uint32_t, uint32_t tag, const unsigned char *val, size_t len) {
    size_t *sum = static_cast<size_t *>(ctx);
    for (size_t i = 0; i < len; ++i) *sum += val[i];
    return tag == 0xFFFFFFFFu ? -1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static struct mpq_engine_public enpub;
    static int ready;
    if (!ready) {
        mpq_handshake_init(0);
        mpq_engine_init_settings(&enpub.enp_settings, 0);
        ready = 1;
    }
    static const uint32_t tags[] = {TAG_REJ, TAG_SCFG, TAG_SREJ, TAG_SHLO, TAG_CHLO};
    size_t sum = 0, msg_len = 0;
    uint32_t msg_tag = 0;
    if (mpq_parse_tag_msg(data, size, tags, 5, touch, &sum, &msg_tag, &msg_len) == HS_SHLO)
        if (msg_len > size) __builtin_trap();

    struct mpq_cid cid = {};
    cid.len = 8;
    struct mpq_enc_session *es =
        mpq_enc_session_create_client(nullptr, "fuzz", &enpub, nullptr, 0, &cid);
    if (!es) return 0;
    const int rc = mpq_enc_session_handle_chlo_reply(es, data, (int)size);
    if (rc == HS_SHLO) {
        // What was kept must be usable for the next hello.
        unsigned char buf[4096];
        size_t len = sizeof(buf);
        mpq_enc_session_gen_chlo(es, 0, buf, &len);
    }
    mpq_enc_session_destroy(es);
    return 0;
}
