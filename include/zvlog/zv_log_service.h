// zv_log_service: the log plug-in's service settings. Where it asks for its
// upload policy, which extra CA its HTTPS requests trust, and what the
// User-Agent says about the host app. Process-wide; any thread.
//
// Set them before the plug-in's first request (before AccPluginManager's
// setLogPlugin, which starts an upload). The built-in policy hosts are
// placeholders under ".invalid": until the host sets its own, every policy
// fetch (getLogLevel, an upload, the upload a registration starts) fails at
// once with -1 "... is a placeholder: set the log policy hosts
// (zvLogConfigSetHosts)" and sends nothing, not even a name lookup. A bad
// value is refused with an error of the plug-in's domain
// ("com.kestrune.zvacc.logplugin", code -1) and changes nothing.
#pragma once

#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_export.h"

namespace zvacc {

// The policy service's base URL per environment, each "https://host" or
// "https://host:port" (no path); "" keeps that one. The production one is
// used.
ZVACC_API std::optional<ZvError> zvLogConfigSetHosts(const std::string &test,
                                                     const std::string &pre,
                                                     const std::string &product);

// A PEM file of trust anchors beside the system's for the policy service and
// the upload address; "" for none. Refused unless it holds a certificate.
ZVACC_API std::optional<ZvError> zvLogNetSetCaFile(const std::string &path);

// What the User-Agent says about the host: "executable/version (bundle;
// build:build; Linux release)". Unset parts read "Unknown" (the executable
// name falls back to the program's name). Parts are printable ASCII without
// "/", ";", "(" or ")". Refused once the plug-in made its first request: the
// header is made once.
struct ZvApplicationInfo {
    std::optional<std::string> executable;
    std::optional<std::string> version;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> build;
};
ZVACC_API std::optional<ZvError> zvSetApplicationInfo(const ZvApplicationInfo &info);

}  // namespace zvacc
