// Plug-ins the host may hand to the SDK: a log plug-in that takes every log
// line, and a proxy plug-in in front of the local SOCKS5 proxy. The manager
// keeps them strongly; plug-ins are called from several SDK threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZVACC_API AccLogPlugin {
  public:
    virtual ~AccLogPlugin();
    virtual void upLoadLogCacheIfNeed() = 0;
    // A LogLevel raw value; anything else leaves the SDK's level as it is.
    virtual int64_t getLogLevel() = 0;
    virtual void writeLogWithMessage(const std::string &message) = 0;
    virtual void flushLogCacheToFile() = 0;
    virtual void uploadLogFile() = 0;
    virtual void checkConfigWithIsWifi(bool isWifi) = 0;
};

class ZVACC_API AccProxyPlugin {
  public:
    virtual ~AccProxyPlugin();
    virtual uint16_t getSocksPort() = 0;
    virtual std::string getServerIp() = 0;
    virtual void enableProxyWithEnable(bool enable) = 0;
};

class ZVACC_API AccPluginManager {
  public:
    static AccPluginManager &shared();

    // Stores the plug-in (absent clears it) and asks a new one to upload its cache.
    void setLogPlugin(std::shared_ptr<AccLogPlugin> plugin);
    std::shared_ptr<AccLogPlugin> getLogPlugin() const;
    void setAccProxyPlugin(std::shared_ptr<AccProxyPlugin> plugin);
    std::shared_ptr<AccProxyPlugin> getAccProxyPlugin() const;

    // The proxy plug-in's server address: absent without a plug-in, error -25 when empty.
    static ZvResult<std::optional<std::string>> getServerIp();

  private:
    AccPluginManager() = default;
    mutable std::mutex mu_;
    std::shared_ptr<AccLogPlugin> logPlugin_;
    std::shared_ptr<AccProxyPlugin> accProxyPlugin_;
};

}  // namespace zvacc
