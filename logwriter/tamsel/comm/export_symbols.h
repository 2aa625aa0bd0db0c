// Functions of the base library that do nothing. They are exported so that
// a host's linker keeps the library and its load-time services (a host that
// calls none of the plug-in's functions may still want the writer loaded).
// There is no comm_export_symbols_1.
#pragma once

#define ZV_LW_EXPORT_C __attribute__((visibility("default")))

extern "C" {
ZV_LW_EXPORT_C void comm_export_symbols_0(void);
ZV_LW_EXPORT_C void comm_export_symbols_2(void);
ZV_LW_EXPORT_C void comm_export_symbols_3(void);
ZV_LW_EXPORT_C void comm_export_symbols_4(void);
ZV_LW_EXPORT_C void comm_export_symbols_5(void);
}
