// Public: zvacc/zv_reachability.h
#pragma once

#include "zvacc/zv_reachability.h"
