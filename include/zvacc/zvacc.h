// The SDK's public C++ interface (libZvVadAZU.so).
#pragma once

#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_acc_client.h"
#include "zvacc/zv_acc_config.h"
#include "zvacc/zv_acc_plugin.h"
#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_application.h"
#include "zvacc/zv_link_kind.h"
#include "zvacc/zv_measure_config.h"
#include "zvacc/zv_path_detail.h"
