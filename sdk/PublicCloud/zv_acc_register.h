// ZvAccRegister: the SDK's front to the service's registration. Given the
// registration parameters and the acceleration mode it answers the node to
// connect to and the token, keeping the first complete result until it is
// cleared. On the way it decides whether the engine's registration cache may
// still be used, fetches and applies the SLA configuration, asks the engine
// to register (once more through every interface on -12 / -28) and turns the
// reply into a node. It is also the bridge's cache delegate: the engine's
// cache text lives enciphered in one file.
//
// register_ blocks its caller for the network exchanges; calls on one
// instance run one after the other (lock_ from the connectivity check to the
// end). Only a registration that goes out asks the host's proxy plug-in for
// the server address, after the connectivity check, the kept result and the
// SLA step, and lets go of lock_ while it asks; when another registration
// went out meanwhile, it checks again and asks again. The kept result has a
// lock of its own, so clearing it from another queue never waits for a
// registration. Hold instances in a shared_ptr (the bridge keeps its delegate
// weakly).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/Core/zv_seams.h"
#include "sdk/PublicCloud/Models/zv_register_models.h"
#include "sdk/PublicCloud/Models/zv_sla_config.h"
#include "sdk/ZvNative/Register/zv_register_native.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZvAccRegister : public ZvRegisterNativeDelegate,
                      public std::enable_shared_from_this<ZvAccRegister> {
  public:
    using RegisterResult = zvacc::RegisterResult;

    std::optional<RegisterResult> registerToken() const;
    void setRegisterToken(std::optional<RegisterResult> result);
    // The bridge, made on first use with this object as its delegate.
    std::shared_ptr<ZvRegisterNative> coreNative();

    // forAcc is accepted and not used.
    ZvResult<RegisterResult> register_(const ZvRegisterParam &param, AccMode accMode,
                                       bool forAcc = true);

    // The node and token of a registered reply. With multiOperatorEnable
    // every entry of PublicInfos with an "address:port" gives "address:weight"
    // (the last entry's port wins); else the first entry gives its address
    // and port. No usable entry: an empty ipList and port -1.
    static RegisterResult resolvePublicIp(const ZvAccessPoint &accessPoint,
                                          bool multiOperatorEnable);

    // Cache delegate: the deciphered file, or empty text when there is none
    // or it does not open (summary event -2003); a write replaces the file.
    std::optional<std::string> getCacheContent() override;
    bool setCacheContent(const std::string &text) override;

  private:
    RegisterResult resolvePublicIp(const ZvAccessPoint &accessPoint);
    void clearFileCacheIfNeed();
    std::optional<ZvError> loadOrRequestSlaConfig(const std::string &dataKey, AccMode accMode,
                                                  int64_t connectTimeout);
    ZvResult<ZvAccessPoint> loadOrRequestAccessPoint(const std::string &dataKey,
                                                     const std::string &deviceId,
                                                     const std::string &serverIp,
                                                     int64_t connectTimeout);

    mutable std::mutex tokenMu_;
    std::optional<RegisterResult> registerToken_;
    std::mutex lock_;  // not re-entrant: the cache delegate never takes it
    uint64_t wentOut_ = 0;  // registrations that went out, under lock_
    std::mutex nativeMu_;
    std::shared_ptr<ZvRegisterNative> coreNative_;
};

}  // namespace zvacc
