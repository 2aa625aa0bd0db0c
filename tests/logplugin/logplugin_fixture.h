// A registration-service fixture for the plug-in's HTTP layer: one listener
// named 127.0.0.1 and one whose certificate names another host, a manager of
// the test's own with the service's CA and a serial completion queue.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/base64.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "logplugin/Network/zv_http_manager.h"
#include "support/regsvc.h"

namespace zvtest {

// EVP_EncodedLength counts a trailing NUL, and resizing to the count EVP_EncodeBlock returns drops
// it. For example, 3 input bytes get a 5-byte buffer and leave 4 characters.
inline std::string base64(const std::string &in) {
    size_t len = 0;
    EVP_EncodedLength(&len, in.size());
    std::string out(len, '\0');
    size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(out.data()),
                               reinterpret_cast<const uint8_t *>(in.data()), in.size());
    out.resize(n);
    return out;
}

// gzip (window 31) or zlib-wrapped deflate (window 15).
inline std::string zlibPack(const std::string &in, int windowBits) {
    z_stream z{};
    // Level 6 with windowBits 31 writes a gzip header and trailer, and with 15 a zlib header and
    // Adler-32 trailer. Memory level 8 is zlib's usual value.
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus slack lets the single Z_FINISH call below finish in one pass, so total_out
    // is the whole stream.
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = (uInt)in.size();
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string brotliPack(const std::string &in) {
    // len goes in as the buffer's capacity and comes back from BrotliEncoderCompress as the
    // compressed size, which the resize below keeps.
    size_t len = BrotliEncoderMaxCompressedSize(in.size()) + 64;
    std::string out(len, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const uint8_t *>(in.data()), &len,
                          reinterpret_cast<uint8_t *>(out.data()));
    out.resize(len);
    return out;
}

inline std::string sha256Hex(const std::string &path) {
    // If the file cannot be opened, f is null and the read loop is skipped, so the result is the
    // digest of no bytes.
    FILE *f = fopen(path.c_str(), "rb");
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    char buf[65536];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) SHA256_Update(&ctx, buf, n);
    if (f) fclose(f);
    uint8_t md[32];
    SHA256_Final(md, &ctx);
    // Each of the 32 digest bytes becomes two lower-case hex digits, high nibble first, giving 64
    // characters.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : md) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// A file of size bytes of a repeating pattern; removed with the object.
struct TempFile {
    std::string path;
    // mkstemp replaces the six X's with a unique suffix and opens the file, and path keeps that
    // name for the destructor.
    explicit TempFile(uint64_t size) {
        char tmpl[] = "/tmp/zvlogup.XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        std::string block(1 << 16, '\0');
        // Byte i of each 64 KiB block is i*31+7 cut to a char (0 gives 7, 1 gives 38), so the file
        // is not filled with zeros.
        for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 31 + 7);
        for (uint64_t done = 0; done < size;) {
            // The last chunk is cut to what remains: a size of 70000 writes 65536 and then 4464
            // bytes.
            size_t n = (size_t)std::min<uint64_t>(block.size(), size - done);
            // A short or failed write ends the loop, leaving a file smaller than asked.
            if (write(fd, block.data(), n) != (ssize_t)n) break;
            done += n;
        }
        close(fd);
    }
    // The file is unlinked when the object goes, so path names a file only while the object lives.
    ~TempFile() { unlink(path.c_str()); }
};

// What one task delivered: the completion's arguments and where it ran.
struct Outcome {
    std::optional<zvacc::ZvHTTPURLResponse> response;
    std::optional<std::string> body;
    std::optional<zvacc::ZvError> error;
    // Read inside the completion itself, so it tells whether the manager ran the completion on
    // queue_.
    bool onCompletionQueue = false;
    std::thread::id thread;
};

class LogNetTest : public ::testing::Test {
  protected:
    // Without the service the test is skipped rather than failed. The two specs make listeners 0
    // and 1, read back in that order by https(0) and https(1).
    void SetUp() override {
        if (!RegService::available())
            GTEST_SKIP() << "test registration service not available (needs go at build time)";
        ASSERT_TRUE(svc_.start({"127.0.0.1:0=127.0.0.1", "127.0.0.1:0=other.example"}));
        base_ = "https://" + svc_.https(0);
        other_ = "https://" + svc_.https(1);
        // Each test starts with a manager that trusts the service's CA and completes on queue_.
        manager_ = makeManager({});
    }

    std::shared_ptr<zvacc::ZvHttpManager> makeManager(zvacc::ZvSessionConfiguration cfg,
                                                      bool trustServiceCa = true) {
        // The service's CA is filled in only when asked and only when the caller gave no file of
        // its own. Passing false leaves cfg.caFile as given.
        if (trustServiceCa && cfg.caFile.empty()) cfg.caFile = svc_.ca_file();
        auto m = zvacc::ZvHttpManager::make(cfg);
        // Completions of this manager run on queue_, which is what Outcome's onCompletionQueue
        // checks.
        m->setCompletionQueue(&queue_);
        return m;
    }

    // Waits for one outcome (a guard against hangs, not a timing check).
    static Outcome await(std::future<Outcome> &f) {
        // After 60 seconds the test fails and gets an empty Outcome: no response, body or error,
        // and onCompletionQueue false.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no outcome";
            return {};
        }
        return f.get();
    }

    Outcome upload(zvacc::ZvHttpManager &m, const std::string &url, const std::string &file,
                   std::function<void(zvacc::ZvProgress &)> progress = nullptr,
                   std::shared_ptr<zvacc::ZvSessionTask> *task = nullptr) {
        // Shared with the completion, so a completion arriving after a timed-out await still has a
        // live promise to set.
        auto p = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> f = p->get_future();
        auto t = m.uploadTask(
            url, zvacc::ZvMethod::put(), {}, zvacc::ZvParamsEncodeType::form,
            zvacc::ZvHeaders{{"Content-Type", "application/octet-stream"}}, file,
            std::move(progress),
            [p, this](const std::optional<zvacc::ZvHTTPURLResponse> &r,
                      const std::optional<std::string> &b, const std::optional<zvacc::ZvError> &e) {
                p->set_value({r, b, e, queue_.isCurrent(), std::this_thread::get_id()});
            });
        // The task is handed out before waiting, so a progress callback given the same pointer can
        // reach it while the upload runs.
        if (task) *task = t;
        return await(f);
    }

    RegService svc_;
    std::string base_, other_;
    zvacc::ZvSerialQueue queue_{"test.completion"};
    // Declared after queue_, so it is destroyed first and never outlives the queue it was given.
    std::shared_ptr<zvacc::ZvHttpManager> manager_;
};

}  // namespace zvtest
