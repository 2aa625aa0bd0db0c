// zv_log_net_settings: trust of the log plug-in's HTTP layer. A PEM file of
// extra trust anchors beside the system's; none by default. Any thread.
#pragma once

#include <string>

#include "zvlog/zv_log_service.h"

namespace zvacc {

// zvLogNetSetCaFile: zvlog/zv_log_service.h. The file set, "" for none.
std::string zvLogNetCaFile();

}  // namespace zvacc
