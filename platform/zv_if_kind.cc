/*
 * Classifies network interfaces as Wi-Fi, cellular or other. An entry set with zv_if_kind_set
 * overrides what /sys/class/net reports, and /sys is read on every lookup without an override.
 * Each set or unset calls every watcher while holding watch_mutex, so zv_if_kind_unwatch returns
 * only when no watcher is running. Because that mutex is not recursive, watchers must not call
 * watch or unwatch, or set or unset, on the same thread.
 */
#include "platform/zv_if_kind.h"

#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_kind_mutex;
std::map<std::string, zv_if_kind> &kind_map() {
    // Never destroyed: work still queued when the process exits may use it.
    static auto *map = new std::map<std::string, zv_if_kind>();
    return *map;
}

bool valid_name(const char *name) {
    if (!name || !*name) return false;
    size_t len = strnlen(name, IF_NAMESIZE);
    // strnlen stops at IF_NAMESIZE, so a name of IF_NAMESIZE or more bytes is rejected, leaving
    // room for the terminating NUL.
    if (len >= IF_NAMESIZE) return false;
    // The name becomes part of a /sys path.
    if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return true;
}

bool sys_exists(const char *name, const char *leaf) {
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/net/%s/%s", name, leaf);
    struct stat st;
    return stat(path, &st) == 0;
}

bool sys_devtype_is(const char *name, const char *type) {
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/net/%s/uevent", name);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char line[128];
    bool found = false;
    size_t tlen = strlen(type);
    while (fgets(line, sizeof(line), f)) {
        // The value must match exactly: "wlan" matches DEVTYPE=wlan but not DEVTYPE=wlan0. A last
        // line without a newline ends in '\0'.
        if (strncmp(line, "DEVTYPE=", 8) == 0 && strncmp(line + 8, type, tlen) == 0 &&
            (line[8 + tlen] == '\n' || line[8 + tlen] == '\0')) {
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

zv_if_kind kernel_kind(const char *name) {
    // A wireless or phy80211 entry marks Wi-Fi even when uevent has no DEVTYPE line.
    if (sys_exists(name, "wireless") || sys_exists(name, "phy80211")) return ZV_IF_WIFI;
    if (sys_devtype_is(name, "wlan")) return ZV_IF_WIFI;
    if (sys_devtype_is(name, "wwan")) return ZV_IF_CELLULAR;
    return ZV_IF_OTHER;
}

}  // namespace

namespace {

// Never freed: a watcher may leave from an exit-time destructor.
std::mutex &watch_mutex() {  // held while watchers run: unwatch waits for them
    static std::mutex *mu = new std::mutex();
    return *mu;
}
std::map<int, std::function<void()>> &watchers() {
    static auto *map = new std::map<int, std::function<void()>>();
    return *map;
}
// Guarded by watch_mutex; ids start at 1 and are never reused.
int g_next_watch = 1;

void kinds_changed() {
    std::lock_guard<std::mutex> lock(watch_mutex());
    // This runs after g_kind_mutex is released, so watchers can call zv_if_kind_of.
    for (auto &w : watchers()) w.second();
}

}  // namespace

int zv_if_kind_set(const char *name, zv_if_kind kind) {
    if (!valid_name(name)) return -1;
    {
        std::lock_guard<std::mutex> lock(g_kind_mutex);
        kind_map()[name] = kind;
    }
    kinds_changed();
    return 0;
}

void zv_if_kind_unset(const char *name) {
    {
        std::lock_guard<std::mutex> lock(g_kind_mutex);
        // A null name clears every override.
        if (name)
            kind_map().erase(name);
        else
            kind_map().clear();
    }
    kinds_changed();
}

int zv_if_kind_watch(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(watch_mutex());
    int id = g_next_watch++;
    watchers()[id] = std::move(fn);
    return id;
}

void zv_if_kind_unwatch(int id) {
    std::lock_guard<std::mutex> lock(watch_mutex());
    watchers().erase(id);
}

zv_if_kind zv_if_kind_of(const char *name) {
    // Invalid names are reported as other without reaching /sys.
    if (!valid_name(name)) return ZV_IF_OTHER;
    {
        std::lock_guard<std::mutex> lock(g_kind_mutex);
        auto it = kind_map().find(name);
        if (it != kind_map().end()) return it->second;
    }
    // The kernel's answer is not cached, so each call without an override reads /sys again.
    return kernel_kind(name);
}

// Wi-Fi and cellular count as multipath, whether they come from an override or from the kernel.
int zv_if_is_multipath(const char *name) { return zv_if_kind_of(name) != ZV_IF_OTHER ? 1 : 0; }
