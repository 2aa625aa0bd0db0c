// zv_vpn_stop_sync: the waiting stop of a tunnel connection. The platform's
// stop returns at once; stopVPNTunnelSync() asks for it and waits until the
// connection reports disconnected, 3 s at most. Each connection carries one
// status lock (a condition lock whose condition mirrors the status), made on
// first use. Blocks its caller; never call it on the main queue, where the
// status notifications it waits for are posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/zv_tunnel_manager.h"

namespace zvacc {

// A lock with an integer condition: waiters wait for the lock to be free and
// the condition to hold a value.
class ZvConditionLock {
  public:
    explicit ZvConditionLock(int64_t condition) : condition_(condition) {}
    // Stores the condition, frees the lock and wakes every waiter; also from a
    // thread that does not hold it.
    void unlockWithCondition(int64_t condition);
    // Takes the lock once it is free with the condition; false at the deadline.
    bool lockWhenCondition(int64_t condition, std::chrono::steady_clock::time_point deadline);
    // Frees the lock; nothing when it is not held.
    void unlock();
    int64_t condition() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int64_t condition_;
    bool held_ = false;
};

inline constexpr std::chrono::milliseconds kZvStopWait{3000};

// The connection's status lock, attached on first use.
std::shared_ptr<ZvConditionLock> statusLock(ZvVpnConnection &connection);
// Publishes the connection's current status as its lock's condition.
void statusChanged(ZvVpnConnection &connection);
// Stops the tunnel and waits up to `limit` for disconnected; the wait's result.
bool stopVPNTunnelSync(ZvVpnConnection &connection, std::chrono::milliseconds limit = kZvStopWait);

}  // namespace zvacc
