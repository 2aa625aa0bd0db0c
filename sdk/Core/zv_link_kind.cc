#include "zvacc/zv_link_kind.h"

#include "zv_engine.h"

namespace zvacc {

std::optional<ZvError> zvSetInterfaceKind(const std::string &ifName, ZvLinkKind kind) {
    // An empty name must not reach the C call, where NULL means every name.
    if (ZvSetInterfaceKind(ifName.c_str(), static_cast<int>(kind)) == 0) return std::nullopt;
    char *text = GetError();
    ZvError e = ZvError::sdk(text ? text : "interface kind refused", AccErrorType::configError);
    FreeString(&text);
    return e;
}

}  // namespace zvacc
