/*
 * Holds the process-wide settings store and implements a memory store and a JSON-file store. The
 * file store reads the whole file in its constructor and serves object, set and remove from an
 * in-memory map under its mutex. synchronize writes the entire map to a temporary file, which then
 * replaces the real file by rename. Values convert to and from JSON by kind, with byte data as
 * base64 inside a one-key object; file entries that convert to no kind are dropped on load.
 */
#include "platform/zv_settings_store.h"

#include <fcntl.h>
#include <openssl/base64.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/zv_data_root.h"

namespace zvacc {

namespace {
std::mutex g_standard_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvSettingsStore> &g_standard = *new std::shared_ptr<ZvSettingsStore>();

nlohmann::json to_json_value(const ZvStoredValue &v) {
    // The kinds are tried in turn, and whatever is not an integer, text or floating number is byte
    // data.
    if (auto *i = std::get_if<int64_t>(&v)) return *i;
    if (auto *t = std::get_if<std::string>(&v)) return *t;
    if (auto *d = std::get_if<double>(&v)) return *d;
    const auto &bytes = std::get<ZvStoredData>(v).bytes;
    size_t len = 0;
    // The encoded length counts the NUL that EVP_EncodeBlock writes, so the buffer is one byte too
    // long and is trimmed to the returned count: 5 bytes need 9, and 8 characters remain.
    EVP_EncodedLength(&len, bytes.size());
    std::string b64(len, '\0');
    size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(b64.data()), bytes.data(), bytes.size());
    b64.resize(n);
    return nlohmann::json{{"data", b64}};
}

std::optional<ZvStoredValue> from_json_value(const nlohmann::json &v) {
    // The parser stores non-negative integers as unsigned, so 42 takes the branch below, and
    // values above INT64_MAX are dropped rather than wrapped.
    if (v.is_number_integer() && !v.is_number_unsigned()) return ZvStoredValue(v.get<int64_t>());
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return ZvStoredValue(static_cast<int64_t>(u));
    }
    if (v.is_number_float()) return ZvStoredValue(v.get<double>());
    if (v.is_string()) return ZvStoredValue(v.get<std::string>());
    // Only an object whose one key is "data" with a text value counts as bytes; {"data": "...",
    // "x": 1} is dropped.
    if (v.is_object() && v.size() == 1 && v.contains("data") && v["data"].is_string()) {
        const auto &b64 = v["data"].get_ref<const std::string &>();
        size_t len = 0;
        // The decoded length is an upper bound and fails for a text of invalid length; the buffer
        // is trimmed to the real count after decoding.
        if (!EVP_DecodedLength(&len, b64.size())) return std::nullopt;
        ZvStoredData d;
        d.bytes.resize(len);
        if (!EVP_DecodeBase64(d.bytes.data(), &len, len,
                              reinterpret_cast<const uint8_t *>(b64.data()), b64.size()))
            return std::nullopt;
        d.bytes.resize(len);
        return ZvStoredValue(std::move(d));
    }
    return std::nullopt;
}
}  // namespace

std::shared_ptr<ZvSettingsStore> ZvSettingsStore::standard() {
    std::lock_guard<std::mutex> lock(g_standard_mutex);
    // The first caller creates a file store at the default path; later callers share it until
    // setStandard replaces it.
    if (!g_standard)
        g_standard = std::make_shared<ZvFileSettingsStore>(ZvFileSettingsStore::defaultPath());
    return g_standard;
}

void ZvSettingsStore::setStandard(std::shared_ptr<ZvSettingsStore> store) {
    std::lock_guard<std::mutex> lock(g_standard_mutex);
    g_standard = std::move(store);
}

std::optional<ZvStoredValue> ZvMemorySettingsStore::object(const std::string &key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}
void ZvMemorySettingsStore::set(const std::string &key, const ZvStoredValue &value) {
    std::lock_guard<std::mutex> lock(mu_);
    values_[key] = value;
}
void ZvMemorySettingsStore::remove(const std::string &key) {
    std::lock_guard<std::mutex> lock(mu_);
    values_.erase(key);
}
bool ZvMemorySettingsStore::synchronize() {
    std::lock_guard<std::mutex> lock(mu_);
    syncs_++;
    return true;
}
int ZvMemorySettingsStore::syncCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return syncs_;
}

std::string ZvFileSettingsStore::defaultPath() { return zv_data_root() + "/zvacc/settings.json"; }

ZvFileSettingsStore::ZvFileSettingsStore(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    if (!in) return;
    // With exceptions off, an unreadable or damaged file parses to a value that is not an object,
    // so the store starts empty instead of throwing.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return;
    for (auto &[k, v] : j.items())
        if (auto value = from_json_value(v)) values_[k] = std::move(*value);
}

std::optional<ZvStoredValue> ZvFileSettingsStore::object(const std::string &key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}
void ZvFileSettingsStore::set(const std::string &key, const ZvStoredValue &value) {
    std::lock_guard<std::mutex> lock(mu_);
    values_[key] = value;
}
void ZvFileSettingsStore::remove(const std::string &key) {
    std::lock_guard<std::mutex> lock(mu_);
    values_.erase(key);
}

bool ZvFileSettingsStore::synchronize() {
    std::lock_guard<std::mutex> lock(mu_);
    nlohmann::json j = nlohmann::json::object();
    for (auto &[k, v] : values_) j[k] = to_json_value(v);
    // The replace handler substitutes invalid UTF-8 in stored text instead of throwing, so one bad
    // value cannot make synchronize throw.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto slash = path_.rfind('/');
    // The result is not checked; a failure to create the directory shows up as open failing below.
    if (slash != std::string::npos) zv_make_dirs(path_.substr(0, slash));
    std::string tmp = path_ + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_WARNING, "settings: open(%s) failed: %s", tmp.c_str(), strerror(errno));
        return false;
    }
    fchmod(fd, 0600);  // an older file with a wider mode keeps none of it
    size_t off = 0;
    bool ok = true;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // fsync runs before rename so the file that takes the real name already has its bytes on disk;
    // any failure leaves the old file and removes the temporary one.
    if (ok && fsync(fd) != 0) ok = false;
    close(fd);
    if (ok && rename(tmp.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        syslog(LOG_WARNING, "settings: writing %s failed: %s", path_.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
    return ok;
}

}  // namespace zvacc
