// zv_link_kind: naming which local interface is Wi-Fi and which cellular.
// Linux cannot tell them apart on ethernet, veth or most USB modems, and
// only Wi-Fi and cellular links carry paths and are measured. A link the
// host names keeps that kind; any other takes the kernel's answer (a
// wireless device is Wi-Fi, a wwan device cellular, anything else neither).
// A kind named while the SDK runs is a change of the network path, told to
// the SDK as any other; name them before start() or startMeasure() to have
// them from the first look. Process-wide; any thread. C: ZvSetInterfaceKind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_export.h"

namespace zvacc {

enum class ZvLinkKind : int64_t {
    unset = -1,   // forget what the host said: the kernel decides
    other = 0,    // no part in multipath or measurement, whatever the kernel says
    wifi = 1,
    cellular = 2,
};

// A configError for a name that is no interface name (empty, longer than 15
// bytes, "/", "." or "..") or a kind out of range; nothing changes then.
ZVACC_API std::optional<ZvError> zvSetInterfaceKind(const std::string &ifName, ZvLinkKind kind);

}  // namespace zvacc
