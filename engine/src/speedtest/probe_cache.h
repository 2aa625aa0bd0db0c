// probe_cache: the measurement service's process-wide cache of probe
// addresses. AddProbeAddrs keeps what it is given here while no measurement
// service runs; a service that starts later replays it. The cache owns
// copies of the address texts and lives for the process. Any thread; its own
// mutex guards it (the exported entry point takes no engine lock).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zv_engine.h"

// Replaces the cache with copies of the count entries; -1 (cache unchanged)
// for a null array or a count of 0 or less. 0 otherwise.
int AddCacheProbeAddrs(const zv_probe_addr *addrs, int32_t count);
// A copy of the cache: (ip, port) pairs in the order given.
std::vector<std::pair<std::string, int32_t>> GetCacheProbeAddrs();
void FreeCacheProbeAddrs();
