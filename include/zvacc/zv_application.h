// The application's life events that the SDK and the log plug-in follow.
#pragma once

#include "zvacc/zv_export.h"

namespace zvacc {

// Tells the SDK and the log plug-in that the application is about to end:
// the log plug-in's writer closes its day file. Call it from the host's
// shutdown path, on any thread but never from a signal handler (it takes
// locks and writes files). Posted at most once per process: when the host
// did not post it, the SDK posts it itself on normal exit (return from main
// or exit()), not when the process is killed or ends through _exit().
ZVACC_API void zvApplicationWillTerminate();

}  // namespace zvacc
