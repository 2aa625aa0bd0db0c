// Shortens the engine's handshake time-out while it lives, so tests of
// unanswered handshakes wait for three short attempts, not three of 10 s.
#pragma once

#include <chrono>
#include <cstdint>

#include "zv_api_internal.h"

class HandshakeTimeout {
  public:
    explicit HandshakeTimeout(std::chrono::milliseconds ms)
        : saved_(g_profile.handshake_timeout_us.exchange((uint64_t)ms.count() * 1000)) {}
    ~HandshakeTimeout() { g_profile.handshake_timeout_us.store(saved_); }
    HandshakeTimeout(const HandshakeTimeout &) = delete;
    HandshakeTimeout &operator=(const HandshakeTimeout &) = delete;

  private:
    uint64_t saved_;
};
