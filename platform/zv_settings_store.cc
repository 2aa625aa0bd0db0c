#include "platform/zv_settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zvacc {

namespace {
std::mutex g_standard_mutex;
std::shared_ptr<ZvSettingsStore> g_standard;

// mkdir -p with mode 0700 for the folders we create.
void make_dirs(const std::string &dir) {
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos == dir.size() || dir[pos] == '/') {
            std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}
}  // namespace

std::shared_ptr<ZvSettingsStore> ZvSettingsStore::standard() {
    std::lock_guard<std::mutex> lock(g_standard_mutex);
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

std::string ZvFileSettingsStore::defaultPath() {
    std::string root;
    if (const char *d = getenv("ZV_DATA_DIR"); d && *d)
        root = d;
    else if (const char *x = getenv("XDG_DATA_HOME"); x && *x)
        root = x;
    else if (const char *h = getenv("HOME"); h && *h)
        root = std::string(h) + "/.local/share";
    else
        root = "/tmp";
    return root + "/zvacc/settings.json";
}

ZvFileSettingsStore::ZvFileSettingsStore(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    if (!in) return;
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return;
    for (auto &[k, v] : j.items()) {
        if (v.is_number_integer())
            values_[k] = v.get<int64_t>();
        else if (v.is_string())
            values_[k] = v.get<std::string>();
    }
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
    for (auto &[k, v] : values_) {
        if (auto *i = std::get_if<int64_t>(&v))
            j[k] = *i;
        else
            j[k] = std::get<std::string>(v);
    }
    std::string text = j.dump();
    auto slash = path_.rfind('/');
    if (slash != std::string::npos) make_dirs(path_.substr(0, slash));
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
