/*
 * Registers the device with the acceleration service, keeps the node and token it gets, and serves
 * the engine's encrypted cache file. register_ runs its steps under lock_ in a fixed order: the
 * network check, the kept result, the cache expiry, the SLA config, the server address from the
 * plug-in (asked with lock_ released), then the access point request, which resolvePublicIp turns
 * into an AccNode. The SLA response and the IP library expiry are shared through ZvAccUserDefualt
 * and read back later: the expiry decides when clearFileCacheIfNeed deletes the cache file, and
 * the SLA decides whether multi-operator resolution is used. The bridge is made lazily with this
 * object as its delegate for getCacheContent and setCacheContent.
 */
#include "sdk/PublicCloud/zv_acc_register.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/PublicCloud/zv_crypto_utils.h"
#include "sdk/PublicCloud/zv_file_store.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"
#include "zvacc/zv_acc_client.h"
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

namespace {

// Wall-clock seconds since the Unix epoch, as a double; this is the unit in which the stored SLA
// expire_time and the IP library expiry are compared.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The pieces of an "address:port" text, empty pieces dropped.
std::vector<std::string> split_colon(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A whole decimal integer (an optional sign, digits, nothing else).
std::optional<int64_t> read_int(const std::string &text) {
    const char *b = text.data(), *e = text.data() + text.size();
    // from_chars accepts a leading minus but not a plus, so a plus is skipped by hand. Empty text
    // or a lone "+" then fails the b == e test, and trailing characters or a value outside int64
    // also give nullopt.
    if (b != e && *b == '+') b++;
    int64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

// Codes for which loadOrRequestAccessPoint makes its second, every-interface attempt instead of
// failing at once.
bool retried_code(int64_t code) { return code == -12 || code == -28; }

}  // namespace

std::optional<RegisterResult> ZvAccRegister::registerToken() const {
    // The kept result is copied out under its own mutex, so a reader on another thread never sees
    // a half-written value and never waits for lock_.
    std::lock_guard<std::mutex> lock(tokenMu_);
    return registerToken_;
}

void ZvAccRegister::setRegisterToken(std::optional<RegisterResult> result) {
    std::lock_guard<std::mutex> lock(tokenMu_);
    registerToken_ = std::move(result);
}

std::shared_ptr<ZvRegisterNative> ZvAccRegister::coreNative() {
    std::lock_guard<std::mutex> lock(nativeMu_);
    // Created once under nativeMu_. weak_from_this gives an empty weak pointer unless this object
    // is owned by a shared_ptr, and in that case the bridge gets no usable delegate.
    if (!coreNative_)
        coreNative_ = ZvRegisterNative::initWithDelegate(
            std::weak_ptr<ZvRegisterNativeDelegate>(weak_from_this()));
    return coreNative_;
}

ZvResult<RegisterResult> ZvAccRegister::register_(const ZvRegisterParam &param, AccMode accMode,
                                                  bool) {
    using R = ZvResult<RegisterResult>;
    ZvAccNative::setLogLevel(ZvLogger::sLogLevel());
    // Neither the data key nor the device id goes into the log.
    ZVLOG_D("register with {connectTimeout: " + std::to_string(param.connectTimeout) +
            "} and accMode: " + description(accMode));
    // Held from here to the return, except while the plug-in is asked, so concurrent register_
    // calls on one instance queue here.
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<ZvResult<std::optional<std::string>>> serverIp;
    // Each pass checks the network and the kept result again. The loop breaks only on a pass that
    // starts with a server address already in hand, so a result left by another registration while
    // this one was unlocked is returned instead of registering twice.
    for (;;) {
        auto monitor = ZvNetworkMonitor::shared();
        if (!monitor || !monitor->isConnected()) {
            ZVLOG_W("network is not reachable");
            return R::fail(ZvError::sdk("no connected network", AccErrorType::noNetwork));
        }
        if (auto kept = registerToken()) return R::ok(*kept);
        if (serverIp) break;
        // Cache expiry and SLA run on every pass before the plug-in is asked, so they repeat when
        // an answer is thrown away.
        clearFileCacheIfNeed();
        if (auto e = loadOrRequestSlaConfig(param.dataKey, accMode, param.connectTimeout))
            return R::fail(*e);
        // A registration goes out: the host's proxy plug-in gives the server
        // address, asked without the lock, which other registrations wait for.
        const uint64_t went = wentOut_;
        lock.unlock();
        auto asked = AccPluginManager::getServerIp();
        lock.lock();
        // A registration that went out meanwhile (this one waited for it, or
        // took the lock after it) may have left its result or changed what
        // the plug-in answers: check again, and ask again after it.
        if (wentOut_ == went) serverIp = std::move(asked);
    }
    // A failing plug-in answer ends the registration with its error; an answer with no address
    // sends the empty string as serverIp.
    if (!*serverIp) return R::fail(*serverIp->error);
    // Counted before the request, so a failed request counts too. Every registration that asked
    // the plug-in in the meantime will ask again.
    wentOut_++;
    auto accessPoint = loadOrRequestAccessPoint(
        param.dataKey, param.deviceId, serverIp->value->value_or(""), param.connectTimeout);
    if (!accessPoint) return R::fail(*accessPoint.error);
    // Only a registered reply reaches here. Its result is kept, so later calls return it at the
    // kept-result check until setRegisterToken clears it.
    RegisterResult result = resolvePublicIp(*accessPoint.value);
    setRegisterToken(result);
    return R::ok(result);
}

RegisterResult ZvAccRegister::resolvePublicIp(const ZvAccessPoint &accessPoint) {
    // Multi-operator mode comes from the stored SLA response; with no response stored it is off.
    auto sla = ZvAccUserDefualt::slaConfigResponse();
    bool multi = sla && sla->multi_operator_enable;
    ZVLOG_D(std::string("multiOperatorEnable: ") + (multi ? "true" : "false"));
    return resolvePublicIp(accessPoint, multi);
}

RegisterResult ZvAccRegister::resolvePublicIp(const ZvAccessPoint &accessPoint,
                                              bool multiOperatorEnable) {
    // A static empty vector lets infos bind by reference when PublicInfos is absent, so both
    // branches then see no entries.
    static const std::vector<ZvAccessPoint::Info> none;
    const auto &infos = accessPoint.PublicInfos ? *accessPoint.PublicInfos : none;
    std::vector<std::string> ipList;
    int64_t port = -1;
    if (multiOperatorEnable) {
        for (const auto &info : infos) {
            auto pieces = split_colon(info.public_addr);
            if (pieces.size() < 2) continue;
            ipList.push_back(pieces[0] + ":" + std::to_string(info.weight));
            if (auto p = read_int(pieces[1])) port = *p;
        }
    } else if (!infos.empty()) {
        // A registered reply without any entry gives no node: empty list, port -1.
        auto pieces = split_colon(infos.front().public_addr);
        if (pieces.size() >= 2) {
            ipList.push_back(pieces[0]);
            port = read_int(pieces[1]).value_or(-1);
        }
    }
    return RegisterResult{std::make_shared<AccNode>(std::move(ipList), port), accessPoint.Token};
}

void ZvAccRegister::clearFileCacheIfNeed() {
    // An expiry never stored reads as 0, so the file is deleted whenever no expiry is known. A
    // missing file is no error, and a failed delete is only logged while registration goes on.
    if (now_seconds() > ZvAccUserDefualt::ipLibraryExpireTime())
        if (auto e = ZvFileStore::deleteCacheFileIfNeed(kZvCacheFileName))
            ZVLOG_E("delete file cache error: " + e->description());
}

std::optional<ZvError> ZvAccRegister::loadOrRequestSlaConfig(const std::string &dataKey,
                                                             AccMode accMode,
                                                             int64_t connectTimeout) {
    auto stored = ZvAccUserDefualt::slaConfigResponse();
    // An unexpired stored response ends this step without any request.
    if (stored && static_cast<double>(stored->expire_time) > now_seconds()) return std::nullopt;
    auto accType = ZvAccClient::shared()->accType();
    std::string request = ZvSlaConfigRequest::make(dataKey, accMode, accType).encode();
    auto reply = coreNative()->getSlaConfigWithRequestJson(request, connectTimeout);
    // A failed or undecodable SLA request is logged but does not stop registration; the stored
    // response, if any, stays as it was.
    if (!reply) {
        ZVLOG_E(reply.error->description());
        return std::nullopt;
    }
    auto response = ZvSlaConfigResponse::decode(*reply.value);
    if (!response) {
        ZVLOG_E(response.error->description());
        return std::nullopt;
    }
    // The fresh response is stored before the enable check, so its expire_time decides whether the
    // next call asks again.
    ZvAccUserDefualt::setSlaConfigResponse(*response.value);
    if (!response.value->zv_acc_enable)
        return ZvError::sdk("The device does not support acceleration",
                            AccErrorType::accelerationUnsupported);
    return std::nullopt;
}

ZvResult<ZvAccessPoint> ZvAccRegister::loadOrRequestAccessPoint(const std::string &dataKey,
                                                                const std::string &deviceId,
                                                                const std::string &serverIp,
                                                                int64_t connectTimeout) {
    using R = ZvResult<ZvAccessPoint>;
    std::string request = ZvRegisterRequest{dataKey, deviceId, serverIp}.toJson();
    auto native = coreNative();
    std::optional<ZvAccessPoint> accessPoint;
    auto reply = native->registerWithRequestJson(request, connectTimeout);
    if (!reply) {
        // A transport error or a decoded Code of -12 or -28 leaves accessPoint empty and leads to
        // the multi-interface attempt; any other transport or decode error fails at once.
        if (!retried_code(reply.error->code())) return R::fail(*reply.error);
    } else {
        auto decoded = ZvAccessPoint::decode(*reply.value);
        if (!decoded) return R::fail(*decoded.error);
        if (!retried_code(decoded.value->Code)) accessPoint = std::move(*decoded.value);
    }
    if (!accessPoint) {
        // One more try through every local interface; its outcome is final.
        auto multi = native->multiRegisterWithRequestJson(request, connectTimeout);
        if (!multi) return R::fail(*multi.error);
        auto decoded = ZvAccessPoint::decode(*multi.value);
        if (!decoded) return R::fail(*decoded.error);
        accessPoint = std::move(*decoded.value);
    }
    // A reply with IsRegistered false fails, and its Code becomes both the error code and part of
    // the message.
    if (!accessPoint->IsRegistered)
        return R::fail(ZvError::sdk("register error with code : " +
                                        std::to_string(accessPoint->Code),
                                    accessPoint->Code));
    // The expiry is stored only for a registered reply; later registrations compare it with
    // now_seconds in clearFileCacheIfNeed.
    ZvAccUserDefualt::setIpLibraryExpireTime(static_cast<double>(accessPoint->IpLibraryExpireTime));
    return R::ok(std::move(*accessPoint));
}

std::optional<std::string> ZvAccRegister::getCacheContent() {
    std::string path = ZvFileStore::getFilePath(kZvCacheFileName);
    std::error_code ec;
    // A failed existence check (ec set) counts as no file, and no file gives the empty text.
    if (!std::filesystem::exists(path, ec)) {
        ZVLOG_I("get cache success!");
        return std::string();
    }
    std::ifstream in(path, std::ios::binary);
    std::optional<ZvError> error;
    std::string text;
    if (!in) {
        error = ZvError::sdk("cannot open the cache file", AccErrorType::commonError);
    } else {
        std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        auto plain = ZvCryptoUtils::decryptAES(data);
        if (plain)
            text = std::move(*plain.value);
        else
            error = plain.error;
    }
    // A file that cannot be opened or deciphered is logged, reported as event -2003 and read as
    // empty text. Every path returns a value, never nullopt.
    if (error) {
        ZVLOG_E("get cache error: " + error->description());
        zv_seams().addEventInfo({-2003, error->localizedDescription()});
        return std::string();
    }
    ZVLOG_I("get cache success!");
    return text;
}

bool ZvAccRegister::setCacheContent(const std::string &text) {
    // Encrypting first means a failed encryption leaves the existing file untouched.
    auto sealed = ZvCryptoUtils::encryptAES(text);
    if (!sealed) {
        ZVLOG_E("set cache error: " + sealed.error->description());
        return false;
    }
    std::string path = ZvFileStore::getFilePath(kZvCacheFileName);
    // trunc replaces any previous content, so the file always holds exactly one sealed text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(sealed.value->data()),
              static_cast<std::streamsize>(sealed.value->size()));
    out.close();
    // close flushes, so checking the stream after it catches open, write and flush failures alike.
    if (!out) {
        ZVLOG_E("set cache error: cannot write " + path);
        return false;
    }
    ZVLOG_D("set cache success!");
    return true;
}

}  // namespace zvacc
