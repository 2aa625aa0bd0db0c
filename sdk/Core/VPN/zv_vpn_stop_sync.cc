/*
 * Gives each tunnel connection one condition lock whose condition follows the connection's status,
 * and uses it to turn the platform's immediate stop into a bounded wait. stopVPNTunnelSync first
 * seeds the lock with the current status. It then registers an observer that republishes each
 * status change through statusChanged, asks for the stop, and waits until the condition equals
 * disconnected or the deadline passes. On both outcomes the observer is removed and the lock
 * freed, so the next stop begins with a free lock.
 */
#include "sdk/Core/VPN/zv_vpn_stop_sync.h"

#include "platform/zv_notification_center.h"
#include "sdk/Utils/zv_logger.h"

namespace zvacc {

namespace {
// Only its address matters: it is the key under which the lock is attached to the connection.
const char statusLockKey = 0;
std::mutex g_attach_mu;  // two first uses on two threads make one lock
}  // namespace

void ZvConditionLock::unlockWithCondition(int64_t condition) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        condition_ = condition;
        held_ = false;
    }
    cv_.notify_all();
}

bool ZvConditionLock::lockWhenCondition(int64_t condition, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again on every wake, so the lock is taken only if the condition
    // still holds when the waiter runs; at the deadline with the predicate false it returns false
    // without holding the lock.
    if (!cv_.wait_until(lock, deadline, [&] { return !held_ && condition_ == condition; })) return false;
    held_ = true;
    return true;
}

void ZvConditionLock::unlock() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = false;
    }
    cv_.notify_all();
}

int64_t ZvConditionLock::condition() const {
    std::lock_guard<std::mutex> lock(mu_);
    return condition_;
}

std::shared_ptr<ZvConditionLock> statusLock(ZvVpnConnection &connection) {
    std::lock_guard<std::mutex> lock(g_attach_mu);
    if (auto l = std::static_pointer_cast<ZvConditionLock>(connection.associatedObject(&statusLockKey))) return l;
    ZVLOG_I(std::string("create contitionLock"));
    auto l = std::make_shared<ZvConditionLock>((int64_t)connection.status());
    connection.setAssociatedObject(&statusLockKey, l);
    return l;
}

void statusChanged(ZvVpnConnection &connection) {
    ZvVpnStatus s = connection.status();
    ZVLOG_I("status = " + std::to_string((int64_t)s));
    statusLock(connection)->unlockWithCondition((int64_t)s);
}

bool stopVPNTunnelSync(ZvVpnConnection &connection, std::chrono::milliseconds limit) {
    // listenStatus
    ZVLOG_I(std::string("add observer for status"));
    auto lock = statusLock(connection);
    // Seeds the condition with the current status and frees the lock, so an already disconnected
    // connection satisfies the wait at once.
    lock->unlockWithCondition((int64_t)connection.status());
    std::weak_ptr<ZvVpnConnection> weak = connection.weak_from_this();
    ZvVpnConnection *raw = &connection;
    // A connection that no shared pointer owns has an expired weak pointer, and the observer then
    // uses the raw pointer.
    bool shared = !weak.expired();
    // A post racing the removal below may still call in: a shared connection
    // is held through its weak pointer.
    uint64_t token = ZvNotificationCenter::defaultCenter().addObserver(
        kZvVpnStatusDidChange, raw, nullptr, [weak, raw, shared](const void *) {
            if (!shared) return statusChanged(*raw);
            if (auto c = weak.lock()) statusChanged(*c);
        });

    connection.stopVPNTunnel();
    auto start = std::chrono::steady_clock::now();
    // With the default limit the deadline is start plus 3 s; each observer call to
    // unlockWithCondition wakes this wait so it can check again.
    bool rst = lock->lockWhenCondition((int64_t)ZvVpnStatus::disconnected, start + limit);
    double interval = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ZVLOG_I("pre vpn close rst: " + std::string(rst ? "true" : "false") +
            " status: " + std::to_string((int64_t)connection.status()) + " interval: " + std::to_string(interval));

    // unlistenStatus
    ZVLOG_I(std::string("remove observer for status"));
    ZvNotificationCenter::defaultCenter().removeObserver(token);
    // Frees the lock that a successful wait took; after a timeout held_ is already false and this
    // changes nothing.
    lock->unlock();
    return rst;
}

}  // namespace zvacc
