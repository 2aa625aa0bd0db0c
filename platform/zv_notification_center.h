// Public: zvacc/zv_notification_center.h
#pragma once

#include "zvacc/zv_notification_center.h"
