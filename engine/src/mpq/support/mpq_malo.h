// malo: fixed-size object allocator. Objects of one size are carved from
// 4096-byte, 4096-aligned pages; a 64-bit bitmap per page marks the slots in
// use, so get and put are constant-time and put needs only the object.
//
// The allocator record lives inside its own first page; destroying the
// allocator frees every page, objects still in use included. Not locked: each
// allocator belongs to the engine-loop thread.
#pragma once

#include <cstddef>

struct malo;

// NULL when the first page cannot be allocated, or with errno EOVERFLOW for
// objects over 2048 bytes.
struct malo *mpq_malo_create(size_t obj_size);

void mpq_malo_destroy(struct malo *);

// An object, not zeroed; NULL when a page is needed and cannot be allocated.
void *mpq_malo_get(struct malo *);

// Returns an object to the allocator it came from.
void mpq_malo_put(void *obj);

// Walk the objects in use: pages newest first, slots in increasing order.
// One walk per allocator at a time.
void *mpq_malo_first(struct malo *);
void *mpq_malo_next(struct malo *);

size_t mpq_malo_mem_used(const struct malo *);
