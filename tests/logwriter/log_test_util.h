// Shared helpers of the log writer tests: a temporary folder, the project's
// key pair, a settable wall clock, and reading a folder's day files back
// through the reader library.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <secp256k1.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logreader/log_reader.h"
#include "tamsel/comm/time_utils.h"
#include "tamsel/quill/src/appender.h"

namespace lwtest {

inline std::string ReadKeyFile(const char* name) {
    std::ifstream f(std::string(ZV_LW_KEY_DIR) + "/" + name);
    std::string s;
    std::getline(f, s);
    return s;
}

inline const std::string& PublicKeyHex() {
    static const std::string key = ReadKeyFile("default_public_key.hex");
    return key;
}

inline const uint8_t* PrivateKey() {
    static uint8_t key[32];
    static const bool ok = logreader::ParsePrivateKey(ReadKeyFile("default_private_key.hex"), key);
    return ok ? key : nullptr;
}

// A fresh secp256k1 key pair: the public key as the writer takes it (128 hex
// digits, X then Y) and the private key as the reader takes it.
struct KeyPair {
    std::string publicHex;
    uint8_t priv[32] = {};
};

inline KeyPair NewKeyPair() {
    KeyPair k;
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    do {
        std::random_device rd;
        for (uint8_t& b : k.priv) b = static_cast<uint8_t>(rd());
    } while (secp256k1_ec_seckey_verify(ctx, k.priv) != 1);
    secp256k1_pubkey pub;
    EXPECT_EQ(secp256k1_ec_pubkey_create(ctx, &pub, k.priv), 1);
    uint8_t ser[65];
    size_t len = sizeof(ser);
    secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    secp256k1_context_destroy(ctx);
    for (size_t i = 1; i < len; ++i) {
        k.publicHex += "0123456789abcdef"[ser[i] >> 4];
        k.publicHex += "0123456789abcdef"[ser[i] & 15];
    }
    return k;
}

// Keys the writer must refuse: the README's placeholder, wrong lengths, no
// hex, and 128 hex digits that are no point on the curve.
inline std::vector<std::pair<std::string, std::string>> BadKeys() {
    std::string offCurve = PublicKeyHex();
    offCurve.back() = offCurve.back() == '0' ? '1' : '0';  // Y of another point, or none
    std::string withNul = PublicKeyHex();
    withNul[64] = '\0';
    return {
        {"placeholder", "<128 hex digits: X then Y of a secp256k1 key>"},
        {"not hex", std::string(128, 'z')},
        {"127 digits", PublicKeyHex().substr(0, 127)},
        {"129 digits", PublicKeyHex() + "0"},
        {"zero point", std::string(128, '0')},
        {"off the curve", offCurve},
        {"NUL inside", withNul},
        {"compressed form", "02" + PublicKeyHex().substr(0, 64)},
    };
}

// Wall clock the tests move by hand.
inline std::atomic<time_t> g_fake_now{0};
inline struct timeval FakeNow() { return {g_fake_now.load(), 500000}; }
inline void SetFakeClock(time_t t) {
    g_fake_now.store(t);
    tamsel::comm::set_wallclock_for_testing(&FakeNow);
}
inline void ResetClock() { tamsel::comm::set_wallclock_for_testing(nullptr); }

// Local time_t of a calendar moment.
inline time_t LocalTime(int year, int mon, int day, int hour, int min, int sec) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

inline std::string DayFileName(const std::string& prefix, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char name[256];
    snprintf(name, sizeof(name), "%s_%d%02d%02d.quill", prefix.c_str(), 1900 + tm.tm_year,
             1 + tm.tm_mon, tm.tm_mday);
    return name;
}

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline logreader::ReadResult ReadLog(const std::string& path, const uint8_t* key = PrivateKey()) {
    logreader::ReadResult r;
    EXPECT_TRUE(logreader::ReadLogFile(path, key, &r)) << path;
    return r;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Numbers n of the lines that contain "<marker>n." in order.
inline std::vector<int> MarkedNumbers(const std::string& text, const std::string& marker) {
    std::vector<int> out;
    for (const std::string& line : SplitLines(text)) {
        size_t p = line.find(marker);
        if (p != std::string::npos) out.push_back(atoi(line.c_str() + p + marker.size()));
    }
    return out;
}

inline std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Waits until this process's async writer thread sleeps in its wait: after
// that, lines stay in the cache block until something wakes it.
inline void WaitForAsyncThreadToSleep() {
    for (;;) {
        for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
            std::string comm = ReadFileBytes(it->path().string() + "/comm");
            if (comm.rfind("quiller-async", 0) != 0) continue;
            std::string stat = ReadFileBytes(it->path().string() + "/stat");
            size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S')
                return;
        }
        std::this_thread::yield();
    }
}

// A fresh folder per test; the appender is closed and the clock put back
// when the test ends.
class LogDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv_logwriter_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        quiller_SetLevel(kLevelVerbose);
        appender_set_console_log(false);
        appender_set_max_file_size(0);
    }
    void TearDown() override {
        appender_close();
        ResetClock();
        appender_set_console_fun(kConsoleOSLog);
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir_, ec);
    }

    QuillConfig Config(int compress_mode, bool with_key, const std::string& prefix = "T") const {
        QuillConfig c;
        c.mode = kAppenderAsync;
        c.logdir = dir_ + "/logs";
        c.nameprefix = prefix;
        c.pub_key = with_key ? PublicKeyHex() : "";
        c.compress_mode = compress_mode;
        c.compress_level = 6;
        return c;
    }

    std::string dir_;
};

}  // namespace lwtest
