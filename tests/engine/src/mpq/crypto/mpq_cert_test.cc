/*
 * Tests the certificate side of the handshake: counting and decompressing a compressed chain (an
 * entry list, an announced length, then a zlib stream whose preset dictionary comes from the
 * common table and any held certificates), checking a server proof over that chain, applying pins,
 * anchors and a verify callback, parsing PEM and DER, and the cached-certificate item. The helpers
 * at the top build raw chains by hand and wrap the C arrays the library fills. MpqCertChainTest
 * makes RSA keys and certificates once per suite, then rebuilds the chain, client hello, server
 * config and signed proof before every test. Every failing call is also expected to leave its
 * output array of certificates empty.
 */
#include "mpq/crypto/mpq_cert.h"

#include <gtest/gtest.h>
#include <openssl/ec_key.h>
#include <openssl/obj.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/src/mpq/hex_bytes.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_fnv.h"
#include "support/log_capture.h"
#include "tools/peer/peer_certs.h"

namespace {

// Four-byte little-endian encoding of v. The chains use this form for the announced uncompressed
// length and for each certificate's length prefix.
std::string le32(uint32_t v) {
    std::string s;
    peer_put_le32(&s, v);
    return s;
}

// The 8-byte FNV-1a 64 hash of cert, as raw bytes. This is the form that follows a cached entry in
// the list and that make_c_cert_item stores in its hashes.
std::string hash_bytes(const std::string &cert) {
    unsigned char h[8];
    mpq_fnv1a_64_s(cert.data(), cert.size(), h);
    return std::string(reinterpret_cast<char *>(h), 8);
}

// A zlib stream of plain with the given preset dictionary.
std::string deflate_with(const std::string &plain, const std::string &dict) {
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    EXPECT_EQ(Z_OK, deflateInit(&zs, Z_DEFAULT_COMPRESSION));
    // The buffer is the zlib bound plus slack, so one Z_FINISH call can end the stream. At the end
    // the string is cut to the bytes actually written.
    std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
    // An empty dict gives a stream with no preset dictionary. Otherwise the dictionary is set
    // before any input is given, so it is recorded in the stream header.
    if (!dict.empty()) {
        EXPECT_EQ(Z_OK, deflateSetDictionary(&zs, reinterpret_cast<const Bytef *>(dict.data()),
                                             (uInt)dict.size()));
    }
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    zs.avail_in = (uInt)plain.size();
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// The shared common-substring table as a string. Hand-made chains use it as the preset dictionary.
const std::string kCommonDict(reinterpret_cast<const char *>(common_cert_sub_strings),
                              MPQ_COMMON_CERT_SUB_STRINGS_LEN);

// An array of empty strings as the client hands to the decompressor.
struct CertArray {
    // Each slot starts as a null pointer with length 0, the empty state the decompressor fills.
    // The destructor releases whatever was filled with mpq_str_d.
    explicit CertArray(size_t n) : v(n, mpq_str{nullptr, 0}) {}
    ~CertArray() {
        for (mpq_str &s : v) mpq_str_d(&s);
    }
    // A null slot reads back as the empty string.
    std::string at(size_t i) const { return std::string(v[i].str ? v[i].str : "", v[i].len); }
    // True only when no slot got a pointer or a length, which is the state a failed call must
    // leave.
    bool all_empty() const {
        for (const mpq_str &s : v)
            if (s.str || s.len) return false;
        return true;
    }
    std::vector<mpq_str> v;
};

// The mpq_str entries point into the given strings without copying them. The strings must
// therefore outlive the returned vector and stay unchanged while it is used.
std::vector<mpq_str> as_strs(const std::vector<std::string> &certs) {
    std::vector<mpq_str> out;
    for (const std::string &c : certs) out.push_back({const_cast<char *>(c.data()), c.size()});
    return out;
}

// Decompresses with the count the list announces; 0 and the certificates or
// the failure.
int decompress(const std::string &ccert, const std::vector<std::string> &cached,
               std::vector<std::string> *out, size_t count = 0) {
    // A zero count asks the list itself. A list that yields no positive count is reported as -100,
    // so it cannot be mistaken for a result of the decompressor.
    if (count == 0) {
        int n = mpq_get_certs_count(ubytes(ccert), ccert.size());
        if (n <= 0) return -100;
        count = (size_t)n;
    }
    CertArray certs(count);
    std::vector<mpq_str> c = as_strs(cached);
    // count goes in as the array size and comes back as the number of certificates written, which
    // is why the loop below runs to it. MoreEntriesThanCountedFail relies on this with an array of
    // 3 holding two certificates.
    int rc = mpq_decompress_certs(ubytes(ccert), ubytes(ccert) + ccert.size(), c.data(), c.size(),
                                  certs.v.data(), &count);
    if (rc != 0) {
        EXPECT_TRUE(certs.all_empty()) << "a failure leaves no certificate behind";
        return rc;
    }
    out->clear();
    for (size_t i = 0; i < count; ++i) out->push_back(certs.at(i));
    return 0;
}

// Each list is a run of entry types ended by a zero byte. Type 1 stands alone, type 2 carries an
// 8-byte hash and type 3 carries twelve bytes, and bytes after the end byte are not read. The
// result is the number of entries before the end byte, or -1 when an entry is cut short, a type is
// unknown or the end byte is missing.
TEST(MpqCertTest, CountsEntriesOfTheList) {
    const std::string h8(8, 'h'), h12(12, 'c');
    struct {
        std::string list;
        int count;
        const char *why;
    } cases[] = {
        {std::string(1, '\0'), 0, "just the end byte"},
        {std::string("\x01\x00", 2), 1, "one compressed"},
        {"\x01\x02" + h8 + std::string(1, '\0') + "rest", 2, "compressed and cached"},
        {"\x03" + h12 + std::string(1, '\0'), 1, "common entries are counted"},
        {"\x02" + std::string(7, 'h'), -1, "short hash"},
        {"\x03" + std::string(11, 'c'), -1, "short common entry"},
        {std::string("\x04\x00", 2), -1, "unknown type"},
        {"\x01\x01", -1, "no end byte"},
        {"", -1, "empty value"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.count, mpq_get_certs_count(ubytes(c.list), c.list.size())) << c.why;
}

// Keys and certificates made once for the suite: a CA, a leaf it signed,
// and a stranger (someone else's self-signed certificate and key).
class MpqCertChainTest : public ::testing::Test {
  protected:
    // mpq_crypto_init runs first, then three 2048-bit RSA keys are made. The CA and the stranger
    // are self-signed, since no issuer is given, and the leaf is issued by the CA under the CA's
    // key.
    static void SetUpTestSuite() {
        mpq_crypto_init();
        ca_key_ = peer_gen_rsa_key(2048);
        leaf_key_ = peer_gen_rsa_key(2048);
        stranger_key_ = peer_gen_rsa_key(2048);
        ASSERT_TRUE(ca_key_ && leaf_key_ && stranger_key_);
        ca_ = peer_make_cert(ca_key_, "Test CA", 1, nullptr, nullptr);
        leaf_ = peer_make_cert(leaf_key_, "access.test", 0, ca_, ca_key_);
        stranger_ = peer_make_cert(stranger_key_, "access.test", 0, nullptr, nullptr);
        ASSERT_TRUE(ca_ && leaf_ && stranger_);
    }
    // Frees the suite's certificates and keys once all of its tests have run.
    static void TearDownTestSuite() {
        for (X509 *c : {ca_, leaf_, stranger_}) X509_free(c);
        for (EVP_PKEY *k : {ca_key_, leaf_key_, stranger_key_}) EVP_PKEY_free(k);
    }
    void SetUp() override {
        // The chain holds the leaf first, then the CA, both as DER. The client hello is 1024 bytes
        // and the server config 64. ccert_ is the chain compressed with no cached hashes, and
        // prof_ is the leaf key's signature over the hello and config; tests may replace either
        // before calling check.
        chain_ = {peer_cert_der(leaf_), peer_cert_der(ca_)};
        chlo_ = "CHLO" + std::string(1020, '-');
        scfg_ = "SCFG" + std::string(60, 's');
        scfg_str_ = {scfg_.data(), scfg_.size()};
        ASSERT_EQ(0, peer_compress_certs(chain_, {}, &ccert_));
        ASSERT_EQ(0, peer_sign_proof(leaf_key_, chlo_, scfg_, &prof_));
    }

    // Runs the whole check over the members; the accepted chain lands in
    // accepted_.
    int check(const mpq_cert_trust *trust = nullptr, mpq_verify_cert_f cb = nullptr,
              void *cb_ctx = nullptr, const std::vector<std::string> &cached = {}) {
        // Mirrors decompress: the list's own count sizes the array, and -100 marks a list that
        // yields no positive count.
        int n = mpq_get_certs_count(ubytes(ccert_), ccert_.size());
        if (n <= 0) return -100;
        size_t count = (size_t)n;
        CertArray certs(count);
        std::vector<mpq_str> c = as_strs(cached);
        // The proof bundles the compressed chain, client hello, server config, signature, the
        // optional verify callback with its context, and the optional trust setting. With a null
        // callback and trust, the signature alone decides.
        mpq_server_proof sp = {ubytes(ccert_), ccert_.size(), ubytes(chlo_), chlo_.size(),
                               &scfg_str_,     ubytes(prof_), prof_.size(),  cb,
                               cb_ctx,         trust};
        int rc = mpq_check_server_proof(&sp, c.data(), c.size(), certs.v.data(), &count);
        // accepted_ is cleared on every call, so a failed check never shows the chain of an
        // earlier one.
        accepted_.clear();
        if (rc == 0)
            for (size_t i = 0; i < count; ++i) accepted_.push_back(certs.at(i));
        else
            EXPECT_TRUE(certs.all_empty());
        return rc;
    }

    static EVP_PKEY *ca_key_, *leaf_key_, *stranger_key_;
    static X509 *ca_, *leaf_, *stranger_;
    std::vector<std::string> chain_, accepted_;
    std::string chlo_, scfg_, ccert_, prof_;
    mpq_str scfg_str_;
};
// Out-of-class definitions that the static members need. They start null and are set in
// SetUpTestSuite.
EVP_PKEY *MpqCertChainTest::ca_key_, *MpqCertChainTest::leaf_key_, *MpqCertChainTest::stranger_key_;
X509 *MpqCertChainTest::ca_, *MpqCertChainTest::leaf_, *MpqCertChainTest::stranger_;

TEST_F(MpqCertChainTest, CompressedChainRoundTrips) {
    std::vector<std::string> out;
    ASSERT_EQ(0, decompress(ccert_, {}, &out));
    EXPECT_EQ(chain_, out);
}

TEST_F(MpqCertChainTest, CachedEntriesComeFromHeldCertificatesAndFeedTheDictionary) {
    // The client announced the CA; the server sends only its hash.
    std::string ccert;
    // The hash given is the CA's. The list therefore starts with a compressed entry for the leaf,
    // followed by a cached entry with the CA's 8-byte hash, as the next two lines check.
    ASSERT_EQ(
        0, peer_compress_certs(chain_, {mpq_fnv1a_64(chain_[1].data(), chain_[1].size())}, &ccert));
    ASSERT_EQ(std::string(1, MPQ_CERT_ENTRY_COMPRESSED), ccert.substr(0, 1));
    ASSERT_EQ(std::string(1, MPQ_CERT_ENTRY_CACHED) + hash_bytes(chain_[1]), ccert.substr(1, 9));
    std::vector<std::string> out;
    // Held certificates are matched by hash, so the unrelated one is skipped and the CA fills the
    // cached slot. The CA also becomes part of the dictionary the stream needs.
    ASSERT_EQ(0, decompress(ccert, {"unrelated", chain_[1]}, &out));
    EXPECT_EQ(chain_, out);
    // Without the held certificate the dictionary differs and zlib refuses it.
    EXPECT_EQ(-1, decompress(ccert, {"unrelated"}, &out));
}

TEST_F(MpqCertChainTest, ChainOfCachedEntriesOnlyHasNoStream) {
    std::string ccert;
    std::vector<uint64_t> all;
    for (const std::string &c : chain_) all.push_back(mpq_fnv1a_64(c.data(), c.size()));
    ASSERT_EQ(0, peer_compress_certs(chain_, all, &ccert));
    // 19 bytes is two entries of one type byte plus an 8-byte hash, plus the end byte. No length
    // and no zlib stream follow.
    EXPECT_EQ(19u, ccert.size()) << "two cached entries and the end byte";
    std::vector<std::string> out;
    // Both certificates are held, so each cached entry is filled from them.
    ASSERT_EQ(0, decompress(ccert, chain_, &out));
    EXPECT_EQ(chain_, out);
    // An unknown hash leaves an empty certificate; the call still succeeds.
    ASSERT_EQ(0, decompress(ccert, {chain_[1]}, &out));
    EXPECT_EQ((std::vector<std::string>{"", chain_[1]}), out);
}

TEST_F(MpqCertChainTest, UnknownLeafHashFailsTheProofCheck) {
    std::vector<uint64_t> all;
    for (const std::string &c : chain_) all.push_back(mpq_fnv1a_64(c.data(), c.size()));
    ASSERT_EQ(0, peer_compress_certs(chain_, all, &ccert_));
    EXPECT_EQ(0, check(nullptr, nullptr, nullptr, chain_));
    // With only the CA held, the leaf slot stays empty, and the proof check fails without a leaf
    // to verify against.
    EXPECT_EQ(-1, check(nullptr, nullptr, nullptr, {chain_[1]}));
}

// Hand-made chains: an entry list, the announced length, then zlib of the
// given plain bytes with the common dictionary.
TEST(MpqCertFormatTest, MalformedChainsFail) {
    const std::string cert = "0123456789";
    // body is a 4-byte length of 10 followed by the certificate, 14 bytes in all. That matches the
    // announced length of the well-formed case.
    const std::string body = le32(10) + cert;
    const std::string one(1, MPQ_CERT_ENTRY_COMPRESSED), end(1, '\0');
    // Concatenates the list, the announced length and the stream. The stream always uses the
    // common dictionary, so these cases vary only the list, the length or the plain bytes.
    auto chain = [&](const std::string &list, uint32_t announced, const std::string &plain) {
        return list + le32(announced) + deflate_with(plain, kCommonDict);
    };
    struct {
        std::string ccert;
        int rc;
        const char *why;
    } cases[] = {
        {chain(one + end, 14, body), 0, "well formed"},
        {chain(one + end, 15, body + "x"), -1, "one byte more than the certificates need"},
        {chain(one + end, 15, body), -1, "announced length above the real one"},
        {chain(one + end, 13, body), -1, "announced length below the real one"},
        {chain(one + end, 14, body) + "x", -1, "bytes behind the stream"},
        {chain(one + end, 2, std::string("\x0a\x00", 2)), -1, "short length prefix"},
        {chain(one + end, 13, le32(10) + "012345678"), -1, "length beyond the data"},
        {one + end, -1, "compressed entry with nothing after the list"},
        {one + end + "\x0e\x00\x00", -1, "fewer than 4 bytes for the length"},
        {one + end + le32(14) + deflate_with(body, ""), 0, "stream without a dictionary"},
        {one + end + le32(14) + deflate_with(body, "another dictionary"), -1, "wrong dictionary"},
        {"\x03" + std::string(12, 'c') + end, -1, "common entries are not supported"},
        {one + "\x03" + std::string(12, 'c') + end + le32(14) + deflate_with(body, kCommonDict), -1,
         "common entry after a good one"},
    };
    // Only a well-formed chain must give back exactly the one 10-byte certificate.
    for (const auto &c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(c.rc, decompress(c.ccert, {}, &out)) << c.why;
        if (c.rc == 0) {
            EXPECT_EQ(std::vector<std::string>{cert}, out) << c.why;
        }
    }
}

// A node whose common-substring table differs from ours: the chain cannot be
// read, and the log says that the dictionary is the reason.
TEST(MpqCertFormatTest, ChainFromAnotherCommonTableIsRefusedWithItsReason) {
    const std::string body = le32(10) + "0123456789";
    const std::string head = std::string(1, MPQ_CERT_ENTRY_COMPRESSED) + std::string(1, '\0');
    // A copy of the table with byte 100 changed keeps the same length but has other contents. A
    // stream compressed with it is refused here.
    std::string other_table = kCommonDict;
    other_table[100] ^= 0x5a;
    // Captures log output at warn level for the message checks below.
    LogCapture log("warn");
    std::vector<std::string> out;
    EXPECT_EQ(-1, decompress(head + le32(14) + deflate_with(body, other_table), {}, &out));
    EXPECT_TRUE(log.contains("certificate chain refused: compressed with a preset dictionary "
                             "this client does not have"));
    // Cleared so that the good chain is judged only by its own log lines.
    log.clear();
    EXPECT_EQ(0, decompress(head + le32(14) + deflate_with(body, kCommonDict), {}, &out));
    EXPECT_FALSE(log.contains("certificate chain refused"));
}

TEST(MpqCertFormatTest, UncompressedLengthLimit) {
    // A single certificate of total - 4 bytes plus its 4-byte length prefix inflates to exactly
    // total bytes. So 0x20000 is accepted and one byte more is refused.
    for (uint32_t total : {0x20000u, 0x20001u}) {
        std::string ccert;
        ASSERT_EQ(0, peer_compress_certs({std::string(total - 4, 'c')}, {}, &ccert));
        std::vector<std::string> out;
        EXPECT_EQ(total == 0x20000 ? 0 : -1, decompress(ccert, {}, &out)) << total;
    }
}

TEST(MpqCertFormatTest, MoreEntriesThanCountedFail) {
    std::string ccert;
    ASSERT_EQ(0, peer_compress_certs({"a", "b"}, {}, &ccert));
    std::vector<std::string> out;
    // An array of 1 cannot hold the two certificates, so the call must fail.
    EXPECT_EQ(-1, decompress(ccert, {}, &out, 1));
    EXPECT_EQ(0, decompress(ccert, {}, &out, 3)) << "a larger array is fine";
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), out);
}

TEST_F(MpqCertChainTest, GoodProofPassesAndReturnsTheChain) {
    EXPECT_EQ(0, check());
    EXPECT_EQ(chain_, accepted_);
}

TEST_F(MpqCertChainTest, ProofFailures) {
    std::string flipped = prof_;
    // Flips bit 0x04 of the middle byte of the good signature.
    flipped[prof_.size() / 2] ^= 0x04;
    std::string other_chlo, other_scfg, by_stranger, pkcs1;
    ASSERT_EQ(0, peer_sign_proof(leaf_key_, chlo_ + "x", scfg_, &other_chlo));
    ASSERT_EQ(0, peer_sign_proof(leaf_key_, chlo_, scfg_ + "x", &other_scfg));
    ASSERT_EQ(0, peer_sign_proof(stranger_key_, chlo_, scfg_, &by_stranger));
    {
        // The right bytes under PKCS #1 v1.5 padding instead of PSS.
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        size_t len = 0;
        // With an RSA key and no padding chosen, EVP_DigestSign uses PKCS #1 v1.5 over SHA-256.
        ASSERT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, leaf_key_));
        unsigned char hash[32];
        mpq_sha256(chlo_.data(), chlo_.size(), hash);
        // The label has 37 characters, and the length 38 includes its terminating NUL. It is
        // followed by the 4-byte little-endian length 32, the SHA-256 of the client hello, and the
        // server config, so only the padding differs from a proper proof.
        std::string msg = std::string("QUIC CHLO and server config signature", 38) + le32(32) +
                          std::string(reinterpret_cast<char *>(hash), 32) + scfg_;
        // The first call, with a null buffer, only reports the signature length; the second call
        // writes the signature.
        ASSERT_EQ(1, EVP_DigestSign(ctx, nullptr, &len, ubytes(msg), msg.size()));
        pkcs1.resize(len);
        ASSERT_EQ(1, EVP_DigestSign(ctx, reinterpret_cast<uint8_t *>(pkcs1.data()), &len,
                                    ubytes(msg), msg.size()));
        EVP_MD_CTX_free(ctx);
    }
    struct {
        std::string prof;
        const char *why;
    } cases[] = {
        {flipped, "signature with a flipped byte"},
        {prof_.substr(0, prof_.size() - 1), "truncated signature"},
        {"", "empty signature"},
        {other_chlo, "signed over another client hello"},
        {other_scfg, "signed over another server config"},
        {by_stranger, "signed with a key other than the leaf's"},
        {pkcs1, "PKCS #1 v1.5 instead of PSS"},
    };
    // Each case replaces prof_ and keeps the good chain, so the signature alone has to make check
    // fail.
    for (const auto &c : cases) {
        prof_ = c.prof;
        EXPECT_EQ(-1, check()) << c.why;
    }
}

// A flip either fails or lands in bits the inflater never turns into output
// (the padding of the last deflate byte, or the code length of a symbol the
// block does not use; which ones exist depends on the certificates' bytes,
// their dates included): no flip ever yields a different chain.
TEST_F(MpqCertChainTest, EveryFlippedOrTruncatedChainFails) {
    const std::string good = ccert_;
    int passed = 0;
    // Every byte gets a flip of its lowest bit and, separately, its highest bit. A flip that still
    // passes must yield the very same chain.
    for (size_t i = 0; i < good.size(); ++i)
        for (unsigned char bit : {0x01, 0x80}) {
            ccert_ = good;
            ccert_[i] ^= bit;
            if (check() == 0) {
                ASSERT_EQ(chain_, accepted_) << "flip " << (int)bit << " at " << i;
                ++passed;
            }
        }
    // Slack is rare: nearly every flip changes what is inflated or breaks
    // the stream or its checksum.
    EXPECT_LE(passed, 4) << "of " << 2 * good.size() << " flips";
    // Every prefix down to the empty string must be refused. The full length is left out because
    // it is the good chain.
    for (size_t len = 0; len < good.size(); ++len) {
        ccert_ = good.substr(0, len);
        ASSERT_NE(0, check()) << "truncated to " << len;
    }
}

TEST_F(MpqCertChainTest, NonRsaLeafCannotSetUpVerification) {
    // A P-256 EC key, put into a leaf signed by the real CA. EVP_PKEY_assign_EC_KEY hands ec over
    // to key, so only key is freed at the end.
    EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_TRUE(ec && EC_KEY_generate_key(ec));
    EVP_PKEY *key = EVP_PKEY_new();
    ASSERT_TRUE(EVP_PKEY_assign_EC_KEY(key, ec));
    X509 *ec_leaf = peer_make_cert(key, "access.test", 0, ca_, ca_key_);
    ASSERT_TRUE(ec_leaf);
    ASSERT_EQ(0, peer_compress_certs({peer_cert_der(ec_leaf), chain_[1]}, {}, &ccert_));
    // The test expects -4 here, a code distinct from the -1 of a failed check.
    EXPECT_EQ(-4, check());
    X509_free(ec_leaf);
    EVP_PKEY_free(key);
}

// State shared with record_chain through its void pointer: how often it ran, the DER of every
// certificate it was shown, and the value it returns.
struct CallbackLog {
    int calls = 0;
    int result = 0;
    std::vector<std::string> seen;
};

// Records the chain in stack order and returns the preset result.
int record_chain(void *ctx, STACK_OF(X509) * chain) {
    CallbackLog *log = static_cast<CallbackLog *>(ctx);
    ++log->calls;
    for (size_t i = 0; i < sk_X509_num(chain); ++i)
        log->seen.push_back(peer_cert_der(sk_X509_value(chain, i)));
    return log->result;
}

TEST_F(MpqCertChainTest, VerifyCallbackSeesLeafFirstAndDecides) {
    CallbackLog log;
    EXPECT_EQ(0, check(nullptr, record_chain, &log));
    EXPECT_EQ(1, log.calls);
    EXPECT_EQ(chain_, log.seen);

    // A fresh log whose callback returns 7, which check must pass back unchanged.
    log = CallbackLog{};
    log.result = 7;
    EXPECT_EQ(7, check(nullptr, record_chain, &log)) << "its result is the result";

    log = CallbackLog{};
    // Corrupts the signature, so the proof fails before any callback would run.
    prof_[0] ^= 1;
    EXPECT_EQ(-1, check(nullptr, record_chain, &log));
    EXPECT_EQ(0, log.calls) << "not asked when the proof fails";
}

TEST_F(MpqCertChainTest, UnparsableIntermediateFailsBeforeTheCallback) {
    // The second entry is not DER, so it only fails once something needs the whole chain parsed.
    ASSERT_EQ(0, peer_compress_certs({chain_[0], "not a certificate"}, {}, &ccert_));
    EXPECT_EQ(0, check()) << "without a callback or trust setting only the leaf is parsed";
    CallbackLog log;
    EXPECT_EQ(-1, check(nullptr, record_chain, &log));
    EXPECT_EQ(0, log.calls);
}

// Someone in the middle with a certificate of their own signs a perfect
// proof. The proof alone accepts it; a pin or an anchor does not.
TEST_F(MpqCertChainTest, TrustSettingStopsAManInTheMiddle) {
    unsigned char leaf_pin[32], stranger_pin[32];
    // SHA-256 of each certificate's SubjectPublicKeyInfo, the form a pin takes.
    ASSERT_EQ(0, mpq_cert_spki_sha256(leaf_, leaf_pin));
    ASSERT_EQ(0, mpq_cert_spki_sha256(stranger_, stranger_pin));
    // A self-signed CA under the stranger's key that is not the stranger's own certificate. The
    // cases expect it, as an anchor, to accept neither chain.
    X509 *other_ca = peer_make_cert(stranger_key_, "Other CA", 1, nullptr, nullptr);
    ASSERT_TRUE(other_ca);
    // pins[0] is the stranger's key and pins[1] the leaf's, so a start pointer and a count select
    // pins. &pins[1] with 1 is the leaf alone, &pins[0] with 2 is both, and &pins[0] with 1 is the
    // stranger alone.
    unsigned char pins[2][32];
    memcpy(pins[0], stranger_pin, 32);
    memcpy(pins[1], leaf_pin, 32);
    X509 *const anchor_ca[] = {ca_};
    X509 *const anchor_other[] = {other_ca};
    X509 *const anchor_stranger[] = {stranger_};

    struct {
        // Filled in the order pins, pin count, anchors, anchor count.
        mpq_cert_trust trust;
        int genuine, intruder;  // results for the real server and the stranger
        const char *why;
    } cases[] = {
        {{nullptr, 0, nullptr, 0}, 0, 0, "no setting: the proof alone decides"},
        {{&pins[1], 1, nullptr, 0}, 0, -1, "leaf key pinned"},
        {{&pins[0], 2, nullptr, 0}, 0, 0, "both keys pinned"},
        {{&pins[0], 1, nullptr, 0}, -1, 0, "only the stranger's key pinned"},
        {{nullptr, 0, anchor_ca, 1}, 0, -1, "the CA as anchor"},
        {{nullptr, 0, anchor_other, 1}, -1, -1, "an unrelated CA as anchor"},
        {{&pins[0], 1, anchor_ca, 1}, 0, 0, "a pin or an anchor suffices"},
        {{nullptr, 0, anchor_stranger, 1}, -1, 0, "a self-signed leaf as its own anchor"},
    };
    const std::vector<std::string> genuine_chain = chain_;
    // check reads ccert_ and prof_ from the members. Each case therefore rebuilds the genuine
    // chain with its proof, then the stranger's one-certificate chain with a proof under the
    // stranger's key.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(0, peer_compress_certs(genuine_chain, {}, &ccert_));
        ASSERT_EQ(0, peer_sign_proof(leaf_key_, chlo_, scfg_, &prof_));
        EXPECT_EQ(c.genuine, check(&c.trust));
        ASSERT_EQ(0, peer_compress_certs({peer_cert_der(stranger_)}, {}, &ccert_));
        ASSERT_EQ(0, peer_sign_proof(stranger_key_, chlo_, scfg_, &prof_));
        EXPECT_EQ(c.intruder, check(&c.trust));
    }
    X509_free(other_ca);
}

TEST_F(MpqCertChainTest, ParsesPemAndExactDer) {
    const std::string der = chain_[0];
    BIO *bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, PEM_write_bio_X509(bio, leaf_));
    const uint8_t *pem_data;
    size_t pem_len;
    ASSERT_EQ(1, BIO_mem_contents(bio, &pem_data, &pem_len));
    const std::string pem(reinterpret_cast<const char *>(pem_data), pem_len);
    BIO_free(bio);

    // The last argument chooses PEM (1) or DER (0). Both parses must give the same certificate.
    X509 *from_pem = mpq_bio_to_crt(pem.data(), pem.size(), 1);
    X509 *from_der = mpq_bio_to_crt(der.data(), der.size(), 0);
    ASSERT_TRUE(from_pem && from_der);
    EXPECT_EQ(0, X509_cmp(from_pem, from_der));
    X509_free(from_pem);
    X509_free(from_der);

    // DER must be exact: empty input, a cut byte, a trailing byte and plain text are all refused.
    const std::string bad[] = {"", der.substr(0, der.size() - 1), der + "x", "garbage"};
    for (const std::string &b : bad) EXPECT_EQ(nullptr, mpq_bio_to_crt(b.data(), b.size(), 0));
    EXPECT_EQ(nullptr, mpq_bio_to_crt(der.data(), der.size(), 1)) << "DER is not PEM";
}

TEST(MpqCertItemTest, KeepsCopiesAndHashes) {
    const std::vector<std::string> certs = {"leaf cert", "intermediate"};
    std::vector<mpq_str> in = as_strs(certs);
    c_cert_item *item = make_c_cert_item(in.data(), 2);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(2u, item->count);
    // The item holds its own copies of the certificates, not pointers into in.
    EXPECT_NE(in[0].str, item->certificates[0].str) << "a copy";
    // hashes is the 8-byte hash of each certificate laid end to end, in order.
    EXPECT_EQ(hash_bytes(certs[0]) + hash_bytes(certs[1]),
              std::string(item->hashes.str, item->hashes.len));

    struct {
        std::vector<std::string> other;
        int match;
        const char *why;
    } cases[] = {
        {certs, 0, "same certificates"},
        {{"leaf cert"}, -1, "fewer"},
        {{"leaf cert", "intermediate", "root"}, -1, "more"},
        {{"leaf cerT", "intermediate"}, -1, "one byte differs"},
        {{"intermediate", "leaf cert"}, -1, "other order"},
        {{"leaf cert", "intermediat"}, -1, "shorter"},
    };
    // A match needs the same count, order and bytes. Any difference gives -1.
    for (const auto &c : cases) {
        std::vector<mpq_str> o = as_strs(c.other);
        EXPECT_EQ(c.match, cached_certs_match(item, o.data(), (uint32_t)o.size())) << c.why;
    }
    // A null item never matches, an empty list makes no item, and freeing null is allowed.
    EXPECT_EQ(-1, cached_certs_match(nullptr, in.data(), 2));
    EXPECT_EQ(nullptr, make_c_cert_item(in.data(), 0));
    free_c_cert_item(item);
    free_c_cert_item(nullptr);
}

}  // namespace
