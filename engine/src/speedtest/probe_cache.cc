/*
 * Keeps one process-wide list of probe addresses behind a mutex: AddCacheProbeAddrs replaces it
 * whole, GetCacheProbeAddrs hands out a copy, and FreeCacheProbeAddrs empties it.
 */
#include "speedtest/probe_cache.h"

#include <mutex>

namespace {
std::mutex g_cache_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::vector<std::pair<std::string, int32_t>> &g_cache_probe_addrs =
    *new std::vector<std::pair<std::string, int32_t>>();
}  // namespace

int AddCacheProbeAddrs(const zv_probe_addr *addrs, int32_t count) {
    if (!addrs || count <= 0) return -1;
    // The copy is built before locking, so the mutex is held only for the move; a null ip is
    // stored as an empty text.
    std::vector<std::pair<std::string, int32_t>> copy;
    copy.reserve((size_t)count);
    for (int32_t i = 0; i < count; i++)
        copy.emplace_back(addrs[i].ip ? addrs[i].ip : "", addrs[i].port);
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache_probe_addrs = std::move(copy);
    return 0;
}

std::vector<std::pair<std::string, int32_t>> GetCacheProbeAddrs() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    return g_cache_probe_addrs;
}

void FreeCacheProbeAddrs() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache_probe_addrs.clear();
}
