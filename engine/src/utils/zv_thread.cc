#include "utils/zv_thread.h"

#include <unistd.h>

#include <climits>

int zv_thread_create(zv_thread_t *handle, zv_thread_fn fn, void *arg) {
    return pthread_create(handle, nullptr, fn, arg);
}

int zv_thread_join(zv_thread_t handle, void **result) { return pthread_join(handle, result); }

int zv_thread_detach(zv_thread_t handle) { return pthread_detach(handle); }

zv_thread_t zv_thread_id(void) { return pthread_self(); }

bool zv_thread_equal(zv_thread_t a, zv_thread_t b) { return pthread_equal(a, b) != 0; }

int zv_msleep(uint32_t ms) {
    // usleep takes a 32-bit count: sleep whole seconds first so long sleeps
    // do not wrap around.
    if (ms > UINT_MAX / 1000) {
        unsigned left = sleep(ms / 1000);
        if (left) return -1;
        ms %= 1000;
    }
    return usleep((useconds_t)ms * 1000);
}
