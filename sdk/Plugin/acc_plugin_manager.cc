/*
 * Keeps the process-wide log and proxy plug-ins behind one mutex, and reads the proxy plug-in's
 * server address as a result that can fail.
 */
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

AccLogPlugin::~AccLogPlugin() = default;
AccProxyPlugin::~AccProxyPlugin() = default;

AccPluginManager &AccPluginManager::shared() {
    // It is never destroyed, so callers can still reach it during static destruction at exit.
    static AccPluginManager *m = new AccPluginManager();  // never released
    return *m;
}

void AccPluginManager::setLogPlugin(std::shared_ptr<AccLogPlugin> plugin) {
    std::shared_ptr<AccLogPlugin> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The previous plug-in is moved out and released after the lock, so its destructor runs
        // without mu_ held.
        old = std::move(logPlugin_);
        logPlugin_ = plugin;
    }
    // The cached-log upload runs outside the lock, on the plug-in just installed.
    if (plugin) plugin->upLoadLogCacheIfNeed();
}

std::shared_ptr<AccLogPlugin> AccPluginManager::getLogPlugin() const {
    std::lock_guard<std::mutex> lock(mu_);
    return logPlugin_;
}

void AccPluginManager::setAccProxyPlugin(std::shared_ptr<AccProxyPlugin> plugin) {
    std::shared_ptr<AccProxyPlugin> old;
    // The lock is declared after old, so it is released first and the replaced plug-in is
    // destroyed unlocked.
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(accProxyPlugin_);
    accProxyPlugin_ = std::move(plugin);
}

std::shared_ptr<AccProxyPlugin> AccPluginManager::getAccProxyPlugin() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accProxyPlugin_;
}

ZvResult<std::optional<std::string>> AccPluginManager::getServerIp() {
    using R = ZvResult<std::optional<std::string>>;
    auto plugin = shared().getAccProxyPlugin();
    // Having no proxy plug-in is not an error: the result is ok with no address.
    if (!plugin) return R::ok(std::nullopt);
    std::string ip = plugin->getServerIp();
    if (ip.empty())
        return R::fail(
            ZvError::sdk("accProxyPlugin param.serverIp error", AccErrorType::proxyPluginError));
    return R::ok(ip);
}

}  // namespace zvacc
