// ZvServiceProtocol: the contract of an acceleration service (SOCKS5 mode,
// VPN mode) and the status machine every service shares. A status change is
// decided synchronously on the service's status queue against one table of
// allowed transitions. What only the SDK sees (the configuration's reset,
// the cancel of a waiting start, the queued engine stop) is done with the
// decision; what reaches the host (callbacks, plug-ins, the network
// listener, the summary) is told afterwards, change after change in the
// order of the decisions, by whichever changing thread finds no telling
// under way; no lock is held while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/zv_queue.h"
#include "sdk/Summary/zv_summary_info.h"
#include "zvacc/zv_acc_config.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZvAccClient;
class ZvAccNative;

// True when the status machine lets a service in status `from` move to `to`.
bool zv_status_transition_allowed(AccStatus from, AccStatus to);

class ZvServiceProtocol : public std::enable_shared_from_this<ZvServiceProtocol> {
  public:
    ZvServiceProtocol(AccType type, std::shared_ptr<ZvQueue> workQueue,
                      std::shared_ptr<ZvQueue> statusQueue);
    virtual ~ZvServiceProtocol() = default;

    std::shared_ptr<AccConfig> accConfig() const;
    AccStatus status() const { return status_.load(); }
    AccType accType() const { return type_; }
    const std::shared_ptr<ZvQueue> &workQueue() const { return workQueue_; }
    const std::shared_ptr<ZvQueue> &statusQueue() const { return statusQueue_; }
    bool isStart() const { return status() == AccStatus::started; }

    // The client whose shared objects the side effects address
    // (ZvAccClient::shared() when unset; none once a set owner is gone).
    void setOwner(std::weak_ptr<ZvAccClient> owner) {
        owner_ = std::move(owner);
        ownerSet_ = true;
    }
    std::shared_ptr<ZvAccClient> owner() const;

    // Before a start (config, true) and when the status reaches idle (absent,
    // false): the latter with the decision, on the status queue, so it must
    // not wait for anything that changes the status.
    virtual void reset(std::shared_ptr<AccConfig> config, bool willStart);
    // Runs a start on the work queue; an error fails the start (the client moves to idle).
    virtual std::optional<ZvError> start(std::shared_ptr<AccConfig> config,
                                         std::shared_ptr<ZvAccClient> context) = 0;
    // The same for start `generation` (beginStart's): a service that
    // overrides it ends the start with transformStatusFor, so that a stopped
    // start reports nothing after the stop. The default runs start().
    virtual std::optional<ZvError> startFor(uint64_t generation, std::shared_ptr<AccConfig> config,
                                            std::shared_ptr<ZvAccClient> context);
    // Ends what a stopped start still waits for (the engine's connection
    // attempt), so that the work queue and the stop queued on it are free
    // at once. Runs with the decision of a change from launching to idle, on
    // the status queue, before the engine stop is queued; must not block.
    virtual void cancelPendingStart() {}
    virtual void stop() = 0;
    virtual void updateDirect(bool direct, bool isUDP, std::function<void(bool)> completion) = 0;
    virtual bool updateDirect(bool direct, bool isUDP) = 0;
    // The engine bridge of a SOCKS5-mode service (the status machine stops the engine through it).
    virtual std::shared_ptr<ZvAccNative> native() { return nullptr; }

    // The only way to change the status; true when the change was made.
    // Every change to launching begins a new start, with a generation of its
    // own: the start's identity. The change is told before this returns,
    // unless another thread is telling earlier changes: that thread tells it
    // after them (a change made from inside a callback or a plug-in is told
    // after the one being told).
    bool transformStatus(AccStatus to, int64_t code, std::optional<ZvError> error);
    // The change to launching of a new start with the host's configuration:
    // its generation, or none when the change was refused (*found, when
    // given, is then the status the refusal met). The start's summary is
    // made with this configuration (or the one the service took for the
    // start), whenever the start ends.
    std::optional<uint64_t> beginStart(std::shared_ptr<AccConfig> config = nullptr,
                                       AccStatus *found = nullptr);
    // As transformStatus, but only while start `generation` is the latest
    // one: the late outcome of a start that was stopped (and perhaps
    // followed by another) is dropped, never taken for the newer start's.
    bool transformStatusFor(uint64_t generation, AccStatus to, int64_t code,
                            std::optional<ZvError> error);
    uint64_t generation() const { return generation_.load(); }
    // Start `generation` is the latest and still launching: nothing stopped it.
    bool startIsCurrent(uint64_t generation) const;
    // Runs `tell` in turn with the telling of status changes: after every
    // change decided before, before every change decided after, by whichever
    // thread tells them, with no lock held. What else the host hears of a
    // session (its network changes) goes this way, so none of it comes after
    // the change that ended the session.
    void tellInTurn(std::function<void()> tell);

  protected:
    void setAccConfig(std::shared_ptr<AccConfig> config);
    // The engine connection's ID for the summary of a start about to change
    // to started. Read from the engine before the change: the engine answers
    // on its loop thread, which must never wait for a change being told.
    void setLaunchedConnectionId(std::string id);
    std::string launchedConnectionId() const;

  private:
    // One change as it is told: what the host hears of it is fixed when the
    // change is decided, not read again when it is told.
    struct Change {
        AccStatus oldStatus, newStatus;
        int64_t code;
        std::optional<ZvError> error;
        std::shared_ptr<ZvAccClient> client;
        std::shared_ptr<AccConfig> config;        // the start's own, absent for none
        std::shared_ptr<AccConfig> clientConfig;  // the client's, for the restart after 110
        std::string connectionId;
    };
    bool transform(AccStatus to, int64_t code, std::optional<ZvError> error,
                   std::optional<uint64_t> onlyFor, uint64_t *began,
                   std::shared_ptr<AccConfig> startConfig, AccStatus *found);
    // On the status queue, for a change just decided: the SDK's own steps.
    void changeDecided(Change &change);
    void tellChanges();
    void statusChanged(const Change &change);
    void notifyAccSuccess(const Change &change);
    void summaryActions(const Change &change);

    AccType type_;
    std::shared_ptr<ZvQueue> workQueue_;
    std::shared_ptr<ZvQueue> statusQueue_;
    std::atomic<AccStatus> status_{AccStatus::idle};
    std::atomic<uint64_t> generation_{0};  // written on the status queue only
    // Decisions one at a time whatever the status queue is (a test's runs
    // blocks on the calling thread); held for the decision only.
    std::mutex decide_mu_;
    // Changes decided and not yet told (and what is told in turn with them),
    // in the order of their decisions; telling_ while a thread tells them.
    // Never held while telling.
    std::mutex changes_mu_;
    std::deque<std::function<void()>> changes_;
    bool telling_ = false;
    mutable std::mutex config_mu_;  // accConfig is written on the work queue and read elsewhere
    std::shared_ptr<AccConfig> accConfig_;
    uint64_t accConfigGeneration_ = 0;        // the start accConfig_ was set in, under config_mu_
    std::shared_ptr<AccConfig> startConfig_;  // the latest start's, under config_mu_
    std::string launchedConnectionId_;        // under config_mu_
    std::weak_ptr<ZvAccClient> owner_;
    bool ownerSet_ = false;
};

// The VPN-mode service's members beyond the contract.
class ZvVpnServiceBase : public ZvServiceProtocol {
  public:
    using ZvServiceProtocol::ZvServiceProtocol;
    // Completion with the running tunnel's configuration (absent when it reports none).
    virtual void resume(std::function<void(std::shared_ptr<AccConfig>)> completion) = 0;
    // NEVPNStatus raw value, exactly once.
    virtual void getVpnStatus(std::function<void(int64_t)> completion) = 0;
    // The very event the client noted in the summary.
    virtual void addEventInfo(const ZvSummaryInfo::EventInfo &eventInfo) = 0;
    virtual void changeLogLevelToVPN(LogLevel level) = 0;
};

// A service whose mode is not available in this build: every start fails.
class ZvUnavailableService : public ZvServiceProtocol {
  public:
    using ZvServiceProtocol::ZvServiceProtocol;
    std::optional<ZvError> start(std::shared_ptr<AccConfig> config,
                                 std::shared_ptr<ZvAccClient> context) override;
    void stop() override;
    void updateDirect(bool direct, bool isUDP, std::function<void(bool)> completion) override;
    bool updateDirect(bool direct, bool isUDP) override;
};

}  // namespace zvacc
