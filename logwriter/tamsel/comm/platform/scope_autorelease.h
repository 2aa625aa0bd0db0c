// Autorelease scope around platform calls that make temporary objects.
// Nothing on Linux needs draining; the scope stays so call sites keep their
// shape.
#pragma once

class [[maybe_unused]] Scope_AutoReleasePool {
  public:
    Scope_AutoReleasePool() = default;
    ~Scope_AutoReleasePool() = default;
    Scope_AutoReleasePool(const Scope_AutoReleasePool&) = delete;
    Scope_AutoReleasePool& operator=(const Scope_AutoReleasePool&) = delete;
};
