// zv_if_kind: which local interface stands for Wi-Fi and which for cellular.
// The host (or a test naming its own interfaces) may set the kind of a name;
// names it did not set are asked of the kernel: a wireless device is Wi-Fi, a
// device of type wwan is cellular, anything else takes no part in multipath.
// Any thread; the map is guarded by its own mutex.
#pragma once

#include <functional>

enum zv_if_kind {
    ZV_IF_OTHER = 0,
    ZV_IF_WIFI = 1,
    ZV_IF_CELLULAR = 2,
};

// Sets the kind of one interface name; ZV_IF_OTHER is stored too (it hides
// a kernel answer). Returns 0, or -1 for a missing or over-long name.
int zv_if_kind_set(const char *name, zv_if_kind kind);
// Forgets what the host set for one name, or for every name when name is NULL.
void zv_if_kind_unset(const char *name);
// Map first, then the kernel; ZV_IF_OTHER for NULL or unknown names.
zv_if_kind zv_if_kind_of(const char *name);
// 1 when the interface is Wi-Fi or cellular.
int zv_if_is_multipath(const char *name);

// Called after each set or unset, on the setter's thread (the system path
// monitor rebuilds its path: a kind named later is a change of the path).
// Returns an id for zv_if_kind_unwatch, which waits for a call in progress.
int zv_if_kind_watch(std::function<void()> fn);
void zv_if_kind_unwatch(int id);
