// Public: zvacc/zv_notification_center.h
#pragma once

#include "zvacc/zv_notification_center.h"

namespace zvacc {

// Arms the post of kZvAppWillTerminate at normal exit (once; the first
// observer of it calls this, so the post runs before the statics made up to
// then are torn down). The post itself is zvApplicationWillTerminate()
// (zvacc/zv_application.h): at most once per process. Internal: the centre
// calls it, a host never needs to.
void zvPostWillTerminateAtExit();

}  // namespace zvacc
