/*
 * Drives the client side of the crypto handshake against the fixture's in-process peer. Hellos are
 * built with chlo(), answered by the peer with answer(), and the replies are fed back to the
 * session es_. The tests then check hello tags and padding, key agreement, return codes for bad or
 * partial replies, certificate pinning, and that no key or payload reaches the debug log. The
 * fixture's peer hooks (mutate_scfg, mutate_rej, mutate_shlo) alter the entries it sends. Tests
 * that loop over cases call TearDown() and SetUp() to get a fresh session for each one.
 */
#include "support/log_capture.h"
#include "mpq/crypto/mpq_handshake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/src/mpq/hsk_fixture.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_fnv.h"
#include "mpq/support/mpq_logger.h"
#include "peer/peer_certs.h"
#include "zv_api_internal.h"

namespace {

using HandshakeTest = HskFixture;

TEST_F(HandshakeTest, FirstHelloNamesNoConfigurationAndMakesNoKeys) {
    // Mode 255 is set only while the hello is built; it is put back to 0 straight after, so later
    // hellos use the default mode.
    g_profile.scheduler_mode = 255;
    const std::string hello = chlo();
    g_profile.scheduler_mode = 0;
    // The minimal hello is padded to exactly 1024 bytes (see HelloIsPaddedToAtLeast1024Bytes).
    ASSERT_EQ(1024u, hello.size());
    auto m = tag_entries(hello, TAG_CHLO);
    for (uint32_t tag :
         {TAG_SNI, TAG_STK, TAG_SNO, TAG_VER, TAG_AEAD, TAG_UAID, TAG_TCID, TAG_PDMD, TAG_SMHL,
          TAG_ICSL, TAG_MIDS, TAG_SCLS, TAG_KEXS, TAG_CSCT, TAG_CFCW, TAG_SFCW, TAG_PAD})
        EXPECT_EQ(1u, m.count(tag)) << std::string(reinterpret_cast<char *>(&tag), 4);
    // No NENC: with the default settings packets are sealed after the SHLO.
    for (uint32_t tag : {TAG_NENC, TAG_SCID, TAG_NONC, TAG_PUBS, TAG_XLCT, TAG_CCRT, TAG_COPT})
        EXPECT_EQ(0u, m.count(tag)) << std::string(reinterpret_cast<char *>(&tag), 4);
    EXPECT_EQ("", m[TAG_STK]);
    EXPECT_EQ("", m[TAG_SNO]);
    EXPECT_EQ("127.0.0.1:443", m[TAG_SNI]);
    EXPECT_EQ("Redundant", m[TAG_MODE]);
    EXPECT_EQ("MPQ", m[TAG_UAID]);
    // ICSL is a 4-byte little-endian value: 0x58 + 0x02 * 256 = 600.
    EXPECT_EQ(std::string("\x58\x02\0\0", 4), m[TAG_ICSL]) << "600 seconds";
    EXPECT_EQ(0, mpq_enc_session_have_key(es_));
}

TEST_F(HandshakeTest, HelloFollowsSettingsAndSchedulingMode) {
    // Each row gives the cleartext setting, the scheduler mode, whether NENC must appear, and the
    // MODE value, or null when no MODE entry is allowed. Per the rows, NENC follows cleartext
    // alone, and only modes 255 and 6 produce a MODE entry.
    struct {
        uint32_t cleartext, mode;
        bool nenc;
        const char *mode_value;
    } cases[] = {
        {1, 255, true, "Redundant"},
        {1, 6, true, "FastSwitching"},
        {0, 0, false, nullptr},
        {0, 255, false, "Redundant"},
        {1, 1, true, nullptr},
    };
    for (const auto &c : cases) {
        enpub_->enp_settings.cfg_cleartext = c.cleartext;
        g_profile.scheduler_mode = c.mode;
        auto m = tag_entries(chlo(), TAG_CHLO);
        EXPECT_EQ(c.nenc, m.count(TAG_NENC) == 1) << c.mode;
        if (c.nenc) {
            EXPECT_EQ("client", m[TAG_NENC]);
        }
        if (c.mode_value)
            EXPECT_EQ(c.mode_value, m[TAG_MODE]);
        else
            EXPECT_EQ(0u, m.count(TAG_MODE)) << c.mode;
    }
    // Restores the default mode for the tests that follow.
    g_profile.scheduler_mode = 0;
}

TEST_F(HandshakeTest, HelloIsPaddedToAtLeast1024Bytes) {
    // The user agent's length moves the unpadded total; find the length that
    // gives 1015 first.
    std::string ua = "u";
    enpub_->enp_settings.cfg_user_agent = ua.c_str();
    const size_t base = chlo().size();
    const auto pad_of = [](const std::string &hello) {
        auto m = tag_entries(hello, TAG_CHLO);
        // -1 marks a hello with no PAD entry at all, as distinct from a PAD entry of 0 bytes.
        return m.count(TAG_PAD) ? (long)m[TAG_PAD].size() : -1L;
    };
    const long base_pad = pad_of(chlo());
    ASSERT_GT(base_pad, 0);
    ASSERT_EQ(1024u, base);
    // Unpadded total with this agent: 1024 - 8 - pad.
    const size_t unpadded = 1024 - 8 - (size_t)base_pad;
    // The rows imply that a PAD entry costs 8 bytes plus its value: 1015 + 8 + 1 = 1024, 1016 + 8
    // + 0 = 1024, and 1023 + 8 + 0 = 1031. So below 1024 a PAD entry is added even when it must be
    // empty, and at 1024 or more none is added.
    struct {
        size_t total;  // unpadded
        size_t size;
        long pad;  // -1: no PAD entry
    } cases[] = {
        {1015, 1024, 1}, {1016, 1024, 0}, {1023, 1031, 0}, {1024, 1024, -1}, {1030, 1030, -1},
    };
    for (const auto &c : cases) {
        // The base agent of length 1 gave the total `unpadded`, and each extra byte of agent adds
        // one byte to the hello. For example, with unpadded 1000 and total 1015 the agent is 16
        // 'u's.
        ua = std::string(1 + c.total - unpadded, 'u');
        // The settings keep only a raw pointer, and reassigning ua may free the old buffer, so the
        // pointer is taken again before each build.
        enpub_->enp_settings.cfg_user_agent = ua.c_str();
        const std::string hello = chlo();
        EXPECT_EQ(c.size, hello.size()) << c.total;
        EXPECT_EQ(c.pad, pad_of(hello)) << c.total;
        if (c.pad > 0) {
            // Padding is made of '-' bytes.
            EXPECT_EQ(std::string((size_t)c.pad, '-'), tag_entries(hello, TAG_CHLO)[TAG_PAD]);
        }
    }
}

TEST_F(HandshakeTest, ShortBufferBuildsNoHello) {
    unsigned char buf[4096];
    // 1023 is one byte below the smallest hello, so the buffer is refused before anything is
    // built.
    size_t len = 1023;
    EXPECT_EQ(-1, mpq_enc_session_gen_chlo(es_, 0, buf, &len));
    // A 3100-byte agent makes a hello that fits in 4096 bytes but not in 2048.
    std::string ua(3100, 'u');
    enpub_->enp_settings.cfg_user_agent = ua.c_str();
    len = sizeof(buf);
    EXPECT_EQ(0, mpq_enc_session_gen_chlo(es_, 0, buf, &len));
    len = 2048;
    EXPECT_EQ(-1, mpq_enc_session_gen_chlo(es_, 0, buf, &len)) << "message does not fit";
}

TEST_F(HandshakeTest, ClientAndPeerAgreeOnEveryKey) {
    // After the first exchange the client holds the peer's config and chain, but it has no key and
    // the handshake is not done.
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    EXPECT_FALSE(mpq_enc_session_is_hsk_done(es_));
    EXPECT_EQ(0, mpq_enc_session_have_key(es_));
    EXPECT_TRUE(mpq_enc_session_is_sess_resume_enabled(es_)) << "a chain was accepted";

    // The second hello is the full one, and building it creates the initial key (have_key moves
    // from 0 to 1).
    const std::string full = chlo();
    auto m = tag_entries(full, TAG_CHLO);
    for (uint32_t tag : {TAG_SCID, TAG_NONC, TAG_PUBS, TAG_XLCT, TAG_CCRT})
        EXPECT_EQ(1u, m.count(tag)) << std::string(reinterpret_cast<char *>(&tag), 4);
    const std::string &leaf = identity_->chain[0];
    unsigned char h[8];
    // XLCT must equal the 64-bit FNV-1a of the leaf certificate, in its low-byte-first stored
    // form.
    mpq_fnv1a_64_s(leaf.data(), leaf.size(), h);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 8), m[TAG_XLCT]);
    EXPECT_EQ(1, mpq_enc_session_have_key(es_));

    // Answering the full hello makes the peer derive its keys. The client's encrypt side must
    // match the peer's c_ values and its decrypt side the s_ values.
    const std::string shlo = answer(full);
    ASSERT_FALSE(shlo.empty());
    const PeerHandshake::Keys &k = peer_->keys();
    EXPECT_EQ(tohex(k.c_key_i, 16), tohex(mpq_enc_session_get_enc_key_i(es_), 16));
    EXPECT_EQ(tohex(k.s_key_i, 16), tohex(mpq_enc_session_get_dec_key_i(es_), 16));
    EXPECT_EQ(tohex(k.c_iv_i, 4), tohex(mpq_enc_session_get_enc_key_nonce_i(es_), 4));
    EXPECT_EQ(tohex(k.s_iv_i, 4), tohex(mpq_enc_session_get_dec_key_nonce_i(es_), 4));

    // Handling the SHLO completes the handshake and raises have_key from 1 to 3; resumption did
    // not succeed because this was a full handshake.
    ASSERT_EQ(HS_SHLO, reply_to_client(shlo));
    EXPECT_TRUE(mpq_enc_session_is_hsk_done(es_));
    EXPECT_EQ(3, mpq_enc_session_have_key(es_));
    EXPECT_FALSE(mpq_enc_session_did_sess_resume_succeed(es_));
    // The first packet with the nonce diversified the server's key.
    EXPECT_EQ(tohex(k.s_key_i_div, 16), tohex(mpq_enc_session_get_dec_key_i(es_), 16));
    EXPECT_EQ(tohex(k.s_iv_i_div, 4), tohex(mpq_enc_session_get_dec_key_nonce_i(es_), 4));
    // The forward-secure IVs also match on both sides.
    EXPECT_EQ(tohex(k.c_iv_f, 4), tohex(mpq_enc_session_get_enc_key_nonce_f(es_), 4));
    EXPECT_EQ(tohex(k.s_iv_f, 4), tohex(mpq_enc_session_get_dec_key_nonce_f(es_), 4));

    // Peer settings come from the SHLO; IRTT is absent there, so its lookup returns -1.
    uint32_t v = 0;
    EXPECT_EQ(0, mpq_enc_session_get_peer_setting(es_, TAG_CFCW, &v));
    EXPECT_EQ(peer_->cfcw, v);
    EXPECT_EQ(0, mpq_enc_session_get_peer_setting(es_, TAG_SFCW, &v));
    EXPECT_EQ(peer_->sfcw, v);
    EXPECT_EQ(0, mpq_enc_session_get_peer_setting(es_, TAG_MIDS, &v));
    EXPECT_EQ(peer_->mids, v);
    EXPECT_EQ(-1, mpq_enc_session_get_peer_setting(es_, TAG_IRTT, &v)) << "not sent";
}

TEST_F(HandshakeTest, ChainHeldByTheClientTravelsAsCachedEntry) {
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    // A second REJ: the client announced the leaf, the peer sends its hash.
    peer_->mutate_rej = [](PeerEntries *e) {
        for (auto &kv : *e)
            if (kv.first == TAG_CRT) {
                // The client announced its leaf in the hello, so each CRT value must start with
                // the cached-entry type byte.
                EXPECT_EQ(MPQ_CERT_ENTRY_CACHED, kv.second[0]);
            }
    };
    // With mutate_scfg cleared, the peer's config is sent unaltered.
    peer_->mutate_scfg = nullptr;
    // Force another REJ by presenting a stale token.
    std::string hello = chlo();
    auto m = tag_entries(hello, TAG_CHLO);
    // Copying the parsed entries into an editable list lets only the STK value change; the
    // same-length filler keeps the entry sizes as they were.
    PeerEntries e(m.begin(), m.end());
    for (auto &kv : e)
        if (kv.first == TAG_STK) kv.second = std::string(kv.second.size(), 's');
    const std::string rej = answer(peer_build_msg(TAG_CHLO, e));
    ASSERT_FALSE(rej.empty());
    EXPECT_TRUE(tag_entries(rej, TAG_REJ).count(TAG_CRT));
}

TEST_F(HandshakeTest, FullHandshakeThenSessionValues) {
    ASSERT_EQ(HS_SHLO, run_handshake());
    EXPECT_EQ(0, mpq_enc_session_get_peer_option(es_, TAG_NSTP));
    // Neither an arbitrary 16-byte token nor a 15-byte one verifies.
    EXPECT_EQ(-1, mpq_enc_session_verify_reset_token(es_, ubytes(std::string(16, 'x')), 16));
    EXPECT_EQ(-1, mpq_enc_session_verify_reset_token(es_, ubytes(std::string(15, 'x')), 15));
    // The buffer holds ES_HIST_SZ history characters plus the terminator.
    char hist[ES_HIST_SZ + 1];
    mpq_get_enc_hist(es_, hist);
    EXPECT_STREQ("CRFS", hist);
    // The test frees the returned stack with sk_X509_pop_free, so the caller owns it; the peer's
    // chain has one certificate.
    STACK_OF(X509) *chain = mpq_enc_session_get_server_cert_chain(es_);
    ASSERT_TRUE(chain);
    EXPECT_EQ(1u, sk_X509_num(chain));
    sk_X509_pop_free(chain, X509_free);
    // The reported memory use must exceed the bare session struct.
    EXPECT_GT(mpq_enc_session_mem_used(es_), sizeof(mpq_enc_session));
}

TEST_F(HandshakeTest, ResetTokenFromTheShloVerifies) {
    std::string srst;
    // Captures the SRST value the peer sends in its SHLO, so the client can later be asked to
    // verify exactly those bytes.
    peer_->mutate_shlo = [&srst](PeerEntries *e) {
        for (auto &kv : *e)
            if (kv.first == TAG_SRST) srst = kv.second;
    };
    ASSERT_EQ(HS_SHLO, run_handshake());
    EXPECT_EQ(0, mpq_enc_session_verify_reset_token(es_, ubytes(srst), srst.size()));
}

// Replies the client must refuse: the handshake fails, nothing crashes, and
// no keys come of it.
TEST_F(HandshakeTest, BadRepliesFailTheHandshake) {
    // drop removes only the first entry with the tag.
    const auto drop = [](uint32_t tag) {
        return [tag](PeerEntries *e) {
            for (auto it = e->begin(); it != e->end(); ++it)
                if (it->first == tag) {
                    e->erase(it);
                    return;
                }
        };
    };
    // change applies f to every entry with the tag.
    const auto change = [](uint32_t tag, std::function<void(std::string *)> f) {
        return [tag, f](PeerEntries *e) {
            for (auto &kv : *e)
                if (kv.first == tag) f(&kv.second);
        };
    };
    // scfg alters the entries of the peer's server config, rej alters the REJ message's entries,
    // and rc is the expected result. The rows show failures in the proof or in chain content
    // returning -1, and missing, mis-sized or unknown-typed entries returning HS_ERROR.
    struct Case {
        const char *why;
        std::function<void(PeerEntries *)> scfg, rej;
        int rc;
    } cases[] = {
        {"proof signature flipped", nullptr,
         change(TAG_PROF, [](std::string *v) { (*v)[10] ^= 1; }), -1},
        {"proof over another hello", nullptr,
         change(TAG_PROF, [](std::string *v) { v->assign(v->size(), 'p'); }), -1},
        {"compressed chain corrupt", nullptr,
         change(TAG_CRT, [](std::string *v) { (*v)[v->size() / 2] ^= 0x40; }), -1},
        {"chain entry of unknown type", nullptr,
         change(TAG_CRT, [](std::string *v) { (*v)[0] = 7; }), HS_ERROR},
        {"chain with a common entry", nullptr,
         change(TAG_CRT, [](std::string *v) { *v = "\x03" + std::string(12, 'c') + '\0'; }), -1},
        {"SCFG without SCID", drop(TAG_SCID), nullptr, HS_ERROR},
        {"SCFG without PUBS", drop(TAG_PUBS), nullptr, HS_ERROR},
        {"SCFG without KEXS", drop(TAG_KEXS), nullptr, HS_ERROR},
        {"SCFG with a 31-byte key",
         change(TAG_PUBS,
                [](std::string *v) {
                    (*v)[0] = 31;
                    // Sets the first byte to 31 and drops the last byte, so the value is one byte
                    // shorter.
                    v->pop_back();
                }),
         nullptr, HS_ERROR},
        {"SCFG with short SCID", change(TAG_SCID, [](std::string *v) { v->resize(15); }), nullptr,
         HS_ERROR},
        {"XLCT of 7 bytes", nullptr,
         [](PeerEntries *e) {
             e->push_back({TAG_XLCT, std::string(7, 'x')});
         },
         HS_ERROR},
        {"SRST of 15 bytes", nullptr,
         [](PeerEntries *e) {
             e->push_back({TAG_SRST, std::string(15, 'x')});
         },
         HS_ERROR},
        {"NONC of 31 bytes", nullptr,
         [](PeerEntries *e) {
             e->push_back({TAG_NONC, std::string(31, 'x')});
         },
         HS_ERROR},
        {"SCFG cut short", nullptr,
         change(TAG_SCFG, [](std::string *v) { v->resize(v->size() - 1); }), HS_ERROR},
    };
    for (const Case &c : cases) {
        // A fresh session and peer for each case, so no state from an earlier failure carries
        // over.
        TearDown();
        SetUp();
        peer_->mutate_scfg = c.scfg;
        peer_->mutate_rej = c.rej;
        const std::string rej = answer(chlo());
        ASSERT_FALSE(rej.empty()) << c.why;
        EXPECT_EQ(c.rc, reply_to_client(rej)) << c.why;
        EXPECT_FALSE(mpq_enc_session_is_sess_resume_enabled(es_)) << c.why;
        // After a failed reply the next hello is still the minimal one, without PUBS.
        auto m = tag_entries(chlo(), TAG_CHLO);
        EXPECT_EQ(0u, m.count(TAG_PUBS)) << c.why << ": no full hello";
        EXPECT_EQ(0, mpq_enc_session_have_key(es_)) << c.why;
    }
}

TEST_F(HandshakeTest, MalformedAndIncompleteReplies) {
    const std::string rej = answer(chlo());
    ASSERT_FALSE(rej.empty());
    // Every strict prefix waits for more.
    for (size_t n = 0; n < rej.size(); n += 97)
        EXPECT_EQ(DATA_NOT_ENOUGH, mpq_enc_session_handle_chlo_reply(es_, ubytes(rej), (int)n))
            << n;
    std::string bad = rej;
    // Second entry's end offset below the first's.
    bad[8 + 8 + 4] = 0;
    bad[8 + 8 + 5] = 0;
    bad[8 + 4] = 5;
    EXPECT_EQ(HS_ERROR, mpq_enc_session_handle_chlo_reply(es_, ubytes(bad), (int)bad.size()));
    EXPECT_EQ(HS_ERROR, mpq_enc_session_handle_chlo_reply(es_, ubytes("CHLO\1\0\0\0"), 8))
        << "a client hello is no reply";
    EXPECT_EQ(HS_ERROR,
              mpq_enc_session_handle_chlo_reply(es_, ubytes(std::string("REJ\0\0\0\0\0", 8)), 8))
        << "no entries";
    // None of the bad inputs produced a key or finished the handshake.
    EXPECT_EQ(0, mpq_enc_session_have_key(es_));
    EXPECT_FALSE(mpq_enc_session_is_hsk_done(es_));
}

TEST_F(HandshakeTest, OtherRepliesAndTheirResults) {
    // An SCFG alone.
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    // An SCFG message on its own, after the first exchange, yields HS_1RTT.
    EXPECT_EQ(HS_1RTT, mpq_enc_session_handle_chlo_reply(es_, ubytes(peer_->scfg()),
                                                         (int)peer_->scfg().size()));
    // An SHLO before any packet under the initial key is anyone's.
    const std::string shlo = peer_build_msg(TAG_SHLO, {{TAG_PUBS, std::string(32, 'k')}});
    EXPECT_EQ(HS_ERROR, mpq_enc_session_handle_chlo_reply(es_, ubytes(shlo), (int)shlo.size()));
    EXPECT_FALSE(mpq_enc_session_is_hsk_done(es_));
}

TEST_F(HandshakeTest, ConfigNestedInTheConfigIsIgnored) {
    // Would replace the very bytes being parsed.
    peer_->mutate_scfg = [](PeerEntries *e) { e->push_back({TAG_SCFG, std::string(40, 'n')}); };
    // The nested SCFG entry is skipped and the handshake still completes.
    EXPECT_EQ(HS_SHLO, run_handshake());
}

TEST_F(HandshakeTest, StatelessRejects) {
    // SREJ with a token: HS_SREJ; a second SREJ fails.
    peer_->mutate_rej = nullptr;
    std::string rej = answer(chlo());
    ASSERT_FALSE(rej.empty());
    std::string srej = rej;
    // Renaming the tag keeps the REJ's entries, including its STK.
    memcpy(srej.data(), "SREJ", 4);
    EXPECT_EQ(HS_SREJ, reply_to_client(srej));
    // Only one SREJ is accepted per session.
    EXPECT_EQ(HS_ERROR, reply_to_client(srej)) << "second SREJ";

    TearDown();
    SetUp();
    // Removes the first STK entry so the SREJ carries no token.
    peer_->mutate_rej = [](PeerEntries *e) {
        for (auto it = e->begin(); it != e->end(); ++it)
            if (it->first == TAG_STK) {
                e->erase(it);
                break;
            }
    };
    srej = answer(chlo());
    memcpy(srej.data(), "SREJ", 4);
    EXPECT_EQ(HS_ERROR, reply_to_client(srej)) << "SREJ without STK";
}

TEST_F(HandshakeTest, PinnedKeyMustMatchTheLeaf) {
    X509 *leaf = mpq_bio_to_crt(identity_->chain[0].data(), identity_->chain[0].size(), 0);
    ASSERT_TRUE(leaf);
    unsigned char pins[2][32];
    // pins[0] is the SHA-256 of the leaf's public key info; pins[1] is filled with 0xAB.
    ASSERT_EQ(0, mpq_cert_spki_sha256(leaf, pins[0]));
    X509_free(leaf);
    memset(pins[1], 0xAB, 32);

    // Only the 0xAB pin is trusted here, so the leaf matches nothing and the reply returns -1.
    mpq_cert_trust trust = {&pins[1], 1, nullptr, 0};
    enpub_->enp_cert_trust = &trust;
    EXPECT_EQ(-1, reply_to_client(answer(chlo()))) << "leaf matches no pin";
    EXPECT_FALSE(mpq_enc_session_is_sess_resume_enabled(es_));

    TearDown();
    SetUp();
    // A count of 2 starting at pins[0] trusts both pins, and the leaf's match with the first is
    // enough.
    trust = {&pins[0], 2, nullptr, 0};
    enpub_->enp_cert_trust = &trust;
    EXPECT_EQ(HS_SHLO, run_handshake());
}

TEST_F(HandshakeTest, NewConfigWithoutChainNeedsAProofByTheHeldLeaf) {
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    // Someone else's SCFG with an empty chain and no valid proof.
    PeerHandshake other(identity_, cid_);
    std::string out;
    ASSERT_EQ(0, other.on_stream_data(ubytes(peer_->last_chlo()), peer_->last_chlo().size(), &out));
    // The forged REJ carries the other config, a CRT of one zero byte and a 256-byte filler proof,
    // which the client must refuse with -1.
    const std::string forged = peer_build_msg(TAG_REJ, {{TAG_SCFG, other.scfg()},
                                                        {TAG_CRT, std::string(1, '\0')},
                                                        {TAG_PROF, std::string(256, 'p')}});
    EXPECT_EQ(-1, mpq_enc_session_handle_chlo_reply(es_, ubytes(forged), (int)forged.size()));
}

TEST_F(HandshakeTest, CreationNeedsAHostName) {
    // errno is cleared so that the EINVAL can only come from the create call with a null host
    // name.
    errno = 0;
    EXPECT_EQ(nullptr,
              mpq_enc_session_create_client(nullptr, nullptr, enpub_.get(), nullptr, 0, &cid_));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(HandshakeTest, LogSecretsIsRefusedInThisBuild) {
    // The variable is set only around creation and unset right after, so other tests don't see it.
    setenv("MPQ_LOG_SECRETS", "1", 1);
    mpq_enc_session *es =
        mpq_enc_session_create_client(nullptr, "h", enpub_.get(), nullptr, 0, &cid_);
    unsetenv("MPQ_LOG_SECRETS");
    ASSERT_TRUE(es);
#ifdef MPQ_DEBUG_LOG_SECRETS
    EXPECT_TRUE(es->es_flags & ES_LOG_SECRETS);
#else
    EXPECT_FALSE(es->es_flags & ES_LOG_SECRETS);
#endif
    mpq_enc_session_destroy(es);
}

// Everything at debug level, captured: no key, IV or payload byte may show.
std::string upper(std::string s) {
    // Casts through unsigned char because toupper on a negative char is undefined.
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

TEST_F(HandshakeTest, NoSecretOrPayloadReachesTheLog) {
    LogCapture log("debug");
    enpub_->enp_settings.cfg_cleartext = 0;  // real sealing under 'F' too
    ASSERT_EQ(HS_SHLO, run_handshake());
    const std::string secret_payload = "top secret payload bytes 0123456789";
    // After the SHLO the peer seals under the forward-secure key, so packet 7 must open at
    // ENC_LEV_FORW.
    peer_->set_forward_secure(true);
    std::string got;
    ASSERT_EQ(ENC_LEV_FORW, client_open(server_packet(7, secret_payload), 7, &got));
    EXPECT_EQ(secret_payload, got);
    unsigned char hdr[1] = {0}, out[256];
    size_t out_len = 0;
    ASSERT_EQ(ENC_LEV_FORW,
              gquic_encrypt_buf(es_, 0, 0, 9, hdr, 1, ubytes(secret_payload), secret_payload.size(),
                                out, sizeof(out), &out_len, 0));
    std::string g_log;
    // The captured lines are joined into one string so that each secret is searched across the
    // whole log.
    for (const std::string &l : log.lines()) g_log += l;

    ASSERT_FALSE(g_log.empty());
    const PeerHandshake::Keys &k = peer_->keys();
    // Each secret is searched as hex both as-is and upper-cased, to catch either case of hex
    // digit: the initial keys, the diversified key, the joined IVs, the payload, and the first 8
    // bytes of the client's initial key.
    for (const std::string &s :
         {tohex(k.c_key_i, 16), tohex(k.s_key_i, 16), tohex(k.s_key_i_div, 16),
          tohex(k.c_iv_i, 4) + tohex(k.s_iv_i, 4), tohex(secret_payload),
          tohex(mpq_enc_session_get_enc_key_i(es_), 8)}) {
        EXPECT_EQ(std::string::npos, g_log.find(s));
        EXPECT_EQ(std::string::npos, upper(g_log).find(upper(s)));
    }
    // The plaintext itself must not appear either.
    EXPECT_EQ(std::string::npos, g_log.find("top secret"));
}

}  // namespace
