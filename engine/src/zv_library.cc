// Load and unload hooks of libZvVadAZU.so.
#include "zv_api_internal.h"

__attribute__((constructor)) static void zv_library_load() { zv_api_library_init(); }
__attribute__((destructor)) static void zv_library_unload() { zv_api_library_cleanup(); }
