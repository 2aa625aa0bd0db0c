// Process-wide pieces shared by the appender's source files.
#pragma once

#include <atomic>

#include "tamsel/comm/quiller/quiller.h"
#include "tamsel/comm/thread/mutex.h"

// Guards folder creation, expiry and moving of files.
tamsel::comm::Mutex& appender_dir_mutex();
// Console output of one record by the selected console function.
void quiller_console_log(const QuillerInfo_t* info, const char* log);
extern std::atomic<int> g_console_fun;
