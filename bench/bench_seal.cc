// Packet protection throughput for 1350-byte packets (bytes/s): sealing and
// opening under null protection, the initial and forward-secure AES-128-GCM
// keys, and the cleartext mode. Baseline, timed in the same run for every
// mode: BoringSSL's AES-128-GCM sealing or opening the same packet directly
// (header as associated data, the same 12-byte tag).
#include <benchmark/benchmark.h>
#include <openssl/aead.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_baseline.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/crypto/mpq_packet_protect.h"

namespace {

// Every packet, header and protection overhead included, is 1350 bytes; each mode shrinks its
// payload so the sealed result lands exactly on this size.
#define PACKET_SZ 1350
#define HEADER_SZ 12  // flags, CID, path id, 2-byte packet number

// The values 0 to 3 are the benchmark arguments, and modes() steps from NULL_PROT to CLEARTEXT, so
// new modes must stay inside that contiguous range.
enum Mode { NULL_PROT, INITIAL, FORWARD, CLEARTEXT };

// A record whose both directions use the same key, so a packet it seals
// also opens with it.
struct Session {
    explicit Session(Mode mode) {
        mpq_handshake_init(0);
        mpq_engine_init_settings(&enpub.enp_settings, 0);
        enpub.enp_settings.cfg_cleartext = mode == CLEARTEXT;
        mpq_cid cid = {};
        cid.len = 8;
        es = mpq_enc_session_create_client(nullptr, "bench", &enpub, nullptr, 0, &cid);
        unsigned char key[16], iv[4];
        mpq_rand_bytes(key, sizeof(key));
        mpq_rand_bytes(iv, sizeof(iv));
        // Both key levels and both directions get the same random key, so a packet this session
        // seals also opens with it.
        for (int lev = 0; lev < 2; ++lev)
            for (int dir = 0; dir < 2; ++dir)
                mpq_gquic_aead_set_key(&es->es_aead_ctxs[lev][dir], key);
        // All four nonce prefixes take the same 4-byte value, for the same reason the keys match.
        for (unsigned char *p :
             {es->enc_key_nonce_i, es->dec_key_nonce_i, es->enc_key_nonce_f, es->dec_key_nonce_f})
            memcpy(p, iv, 4);
        // CLEARTEXT shares FORWARD's key level; what sets it apart is cfg_cleartext, set before
        // the session was created.
        es->have_key = mode == NULL_PROT ? 0 : mode == INITIAL ? 2 : 3;
        // The overhead is subtracted from the payload below; with the 12-byte AEAD tag that leaves
        // 1350 - 12 - 12 = 1326 payload bytes.
        overhead = mode == NULL_PROT   ? GQUIC_NULL_HASH_SZ
                   : mode == CLEARTEXT ? GQUIC_CLEARTEXT_TRAILER_SZ
                                       : GQUIC_AEAD_TAG_SZ;
        header.assign(HEADER_SZ, 0x0c);
        payload.assign(PACKET_SZ - HEADER_SZ - overhead, 0x5a);
    }
    ~Session() { mpq_enc_session_destroy(es); }

    // Returns the sealed length, or -1 if gquic_encrypt_buf fails; callers treat anything but
    // PACKET_SZ as failure.
    long seal(uint64_t packno, unsigned char *out, size_t size) {
        size_t len = 0;
        if (gquic_encrypt_buf(es, 0, 0, packno, header.data(), header.size(), payload.data(),
                              payload.size(), out, size, &len, 0) < 0)
            return -1;
        return (long)len;
    }

    mpq_engine_public enpub = {};
    mpq_enc_session *es = nullptr;
    size_t overhead = 0;
    std::vector<unsigned char> header, payload;
};

// A 1350-byte packet sealed or opened with EVP_AEAD directly, per second.
struct PlainGcm {
    PlainGcm() {
        unsigned char key[16];
        mpq_rand_bytes(key, sizeof(key));
        EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key, sizeof(key),
                          GQUIC_AEAD_TAG_SZ, nullptr);
        memset(header, 0x0c, sizeof(header));
        memset(payload, 0x5a, sizeof(payload));
    }
    ~PlainGcm() { EVP_AEAD_CTX_cleanup(&ctx); }

    // The nonce is four zero bytes followed by the packet number in host byte order; the header is
    // copied in front and also authenticated. Returns 0 on failure.
    size_t seal(uint64_t packno, unsigned char *out, size_t size) {
        unsigned char nonce[12] = {};
        memcpy(nonce + 4, &packno, sizeof(packno));
        memcpy(out, header, HEADER_SZ);
        size_t len = 0;
        if (!EVP_AEAD_CTX_seal(&ctx, out + HEADER_SZ, &len, size - HEADER_SZ, nonce, sizeof(nonce),
                               payload, sizeof(payload), header, HEADER_SZ))
            return 0;
        return HEADER_SZ + len;
    }
    // The nonce always uses packet number 1, so only a packet sealed with packno 1 opens here.
    size_t open(const unsigned char *packet, unsigned char *out, size_t size) {
        unsigned char nonce[12] = {};
        const uint64_t packno = 1;
        memcpy(nonce + 4, &packno, sizeof(packno));
        size_t len = 0;
        if (!EVP_AEAD_CTX_open(&ctx, out, &len, size, nonce, sizeof(nonce), packet + HEADER_SZ,
                               PACKET_SZ - HEADER_SZ, packet, HEADER_SZ))
            return 0;
        return len;
    }

    EVP_AEAD_CTX ctx;
    unsigned char header[HEADER_SZ];
    // Sized for the 12-byte tag, so a successful seal returns HEADER_SZ + payload + tag = 1350.
    unsigned char payload[PACKET_SZ - HEADER_SZ - GQUIC_AEAD_TAG_SZ];
};

double PlainSealRate() {
    PlainGcm g;
    unsigned char out[1500];
    uint64_t packno = 0;
    return bench::BaselineOpRate("seal", bench::Clock::kCpu, [&] {
        // Incrementing packno gives each seal a fresh nonce; a wrong length aborts rather than
        // skewing the baseline.
        if (g.seal(++packno, out, sizeof(out)) != PACKET_SZ) abort();
        benchmark::DoNotOptimize(out);
    });
}

double PlainOpenRate() {
    PlainGcm g;
    unsigned char packet[1500], out[1500];
    // Sealed once with packet number 1 to match the fixed nonce in open(); only the open is timed.
    if (g.seal(1, packet, sizeof(packet)) != PACKET_SZ) abort();
    return bench::BaselineOpRate("open", bench::Clock::kCpu, [&] {
        if (g.open(packet, out, sizeof(out)) != PACKET_SZ - HEADER_SZ - GQUIC_AEAD_TAG_SZ) abort();
        benchmark::DoNotOptimize(out);
    });
}

// Bytes per second against the baseline's packets of the same size.
void Report(benchmark::State &state, double packets_per_s) {
    // Both sides are expressed in bytes: this run's packet count and the baseline's packets per
    // second, each times PACKET_SZ.
    bench::ReportRate(state, "bytes_per_s", (double)state.iterations() * PACKET_SZ,
                      packets_per_s * PACKET_SZ);
}

void BM_Seal(benchmark::State &state) {
    Session s((Mode)state.range(0));
    unsigned char out[1500];
    uint64_t packno = 0;
    for (auto _ : state) {
        // A new packet number per call, as a real sender would use.
        const long n = s.seal(++packno, out, sizeof(out));
        if (n != PACKET_SZ) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * PACKET_SZ);
    Report(state, PlainSealRate());
}

void BM_Open(benchmark::State &state) {
    const Mode mode = (Mode)state.range(0);
    Session s(mode);
    unsigned char packet[1500], out[GQUIC_DEC_BUF_SZ];
    // Sealed as packet number 1, the number passed to the decrypt call below.
    if (s.seal(1, packet, sizeof(packet)) != PACKET_SZ) state.SkipWithError("seal failed");
    for (auto _ : state) {
        long n;
        if (mode == NULL_PROT) {
            // The client checks the server's name; open the client's own hash.
            n = mpq_gquic_null_open("Client", packet, HEADER_SZ, PACKET_SZ - HEADER_SZ, out,
                                    sizeof(out));
        } else {
            // hl carries the header length into the decrypt call, which takes it by pointer; len
            // receives the opened payload length.
            size_t hl = HEADER_SZ, len = 0;
            n = mpq_enc_session_decrypt(s.es, 0, 0, 1, packet, &hl, PACKET_SZ - HEADER_SZ, nullptr,
                                        out, sizeof(out), &len) < 0
                    ? -1
                    : (long)len;
        }
        if (n < 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out);
    }
    // Counts whole packets, header and overhead included, in line with the baseline's bytes.
    state.SetBytesProcessed((int64_t)state.iterations() * PACKET_SZ);
    Report(state, PlainOpenRate());
}

void modes(benchmark::internal::Benchmark *b) {
    b->ArgName("mode");  // 0 null, 1 initial, 2 forward-secure, 3 cleartext
    // Registers one run per mode, from 0 to 3.
    for (int m = NULL_PROT; m <= CLEARTEXT; ++m) b->Arg(m);
}

BENCHMARK(BM_Seal)->Apply(modes);
BENCHMARK(BM_Open)->Apply(modes);

}  // namespace
