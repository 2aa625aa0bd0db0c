// Process-wide state of the exported interface, shared with the engine parts
// that report through it.
#pragma once

// Library load and unload (constructor and destructor of the shared library).
void zv_api_library_init();
void zv_api_library_cleanup();
