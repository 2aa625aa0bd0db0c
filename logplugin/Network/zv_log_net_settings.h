// zv_log_net_settings: trust of the log plug-in's HTTP layer. A PEM file of
// extra trust anchors beside the system's; none by default. Any thread.
#pragma once

#include <string>

namespace zvacc {

void zvLogNetSetCaFile(const std::string &path);
std::string zvLogNetCaFile();

}  // namespace zvacc
