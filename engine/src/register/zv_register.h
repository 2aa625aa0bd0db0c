// zv_register: the engine's registration with the service (ZvRegister,
// ZvMultiRegister) and its SLA fetch (GetSlaConfig), exported in
// zv_engine.h. A registration runs on the caller's thread under
// g_quic_mutex: cache check, HTTPS POSTs to the environment's endpoints
// (register_settings.h), access-point pings on a short-lived message loop,
// the result JSON, and the chosen detect address handed to the measurement
// service. Nothing of a call survives it except the last error and that
// probe address. Wire formats: docs/registration.md.
#pragma once

#include <cstddef>
#include <string>

#include "register/access_point.h"
#include "zv_engine.h"

// Where the chosen detect address goes (AddProbeAddrs unless a test sets
// another; NULL restores it).
typedef int (*zv_probe_sink)(zv_probe_addr *addrs, int32_t count);
void zv_register_set_probe_sink(zv_probe_sink sink);

// One service reply of a registration: the result code it gives (0 with
// record filled from "data"), the text for the last error (empty when none
// is written) and the code stored with it.
struct register_reply {
    int code = 0;
    int error_code = 0;
    std::string error_text;
};
register_reply register_reply_parse(const char *text, size_t len, access_record *record);

// The cache check: 0 when the cached text holds the request's data key and
// uuid exactly and its data parse and have not expired (record filled);
// negative otherwise (-1 no match or no callback, -2 empty, -1007 unreadable,
// -12 expired).
int register_cache_check(const char *cached, const std::string &data_key, const std::string &uuid,
                         access_record *record, int64_t now_sec);
