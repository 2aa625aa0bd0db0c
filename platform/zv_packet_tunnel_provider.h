// The tunnel extension's base class is public: zvacc/zv_packet_tunnel_provider.h
// (the protocol with the tunnel host: docs/tunnel_host.md).
#pragma once

#include <mutex>

#include "platform/zv_tunnel_settings.h"
#include "platform/zv_tunnel_types.h"
#include "zvacc/zv_packet_tunnel_provider.h"
