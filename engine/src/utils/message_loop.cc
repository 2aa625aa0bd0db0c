#include "utils/message_loop.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "mpq/support/mpq_logger.h"

#define LOOP_LOG(level, ...) ZV_LOGM(MPQLM_SOCKS5, level, __VA_ARGS__)

// A message's type changes from another thread when a removal is posted for it
// (under the loop mutex), while the loop thread may read it in notify_cb
// without the mutex: all accesses are atomic.
static int32_t load_type(const message_body_t *msg) {
    return __atomic_load_n(&msg->type, __ATOMIC_ACQUIRE);
}

static void store_type(message_body_t *msg, int32_t type) {
    __atomic_store_n(&msg->type, type, __ATOMIC_RELEASE);
}

// The drain holds the loop mutex while it runs synchronous and one-shot calls;
// posts those calls make on the loop thread must not lock it again.
static thread_local message_loop *t_draining = nullptr;

static bool queue_lock(message_loop *loop) {
    if (t_draining == loop) return false;
    pthread_mutex_lock(&loop->mutex);
    return true;
}

static void queue_unlock(message_loop *loop, bool locked) {
    if (locked) pthread_mutex_unlock(&loop->mutex);
}

static bool on_loop_thread(const message_loop *loop) {
    return zv_thread_equal(zv_thread_id(), loop->loop_thread);
}

static void *thread_ptr(zv_thread_t t) { return reinterpret_cast<void *>((uintptr_t)t); }

// Cross-thread event_active needs libevent's locking, enabled once per
// process before any base exists.
static bool use_event_threads() {
    static std::once_flag once;
    static int rc = -1;
    std::call_once(once, [] { rc = evthread_use_pthreads(); });
    return rc == 0;
}

// Time-outs and intervals count when either part is above 0.
static bool make_timeval(int64_t sec, int32_t usec, struct timeval *tv) {
    if (sec <= 0 && usec <= 0) return false;
    if (sec < 0) sec = 0;
    if (usec < 0) usec = 0;
    tv->tv_sec = (time_t)(sec + usec / 1000000);
    tv->tv_usec = usec % 1000000;
    return true;
}

static bool has_interval(const message_body_t *msg) {
    struct timeval tv;
    return make_timeval(msg->async.interval_sec, msg->async.interval_usec, &tv);
}

static uint32_t take_id_locked(message_loop *loop) {
    uint32_t id = loop->next_id;
    loop->next_id = id >= MESSAGE_ID_MAX ? 0 : id + 1;
    return id;
}

static bool is_queued_locked(const message_loop *loop, const message_body_t *msg) {
    for (const zv_list_node *n = loop->queue.head; n; n = n->next)
        if (n->data == msg) return true;
    return false;
}

// Activating under the mutex keeps the wake event alive: the loop thread
// clears it under the same mutex before freeing it.
static void wake_locked(message_loop *loop) {
    if (loop->wake) event_active(loop->wake, EV_TIMEOUT, 1);
}

// Gives msg an id, appends it and wakes the loop. Returns the id: the loop
// may free a one-shot message before this returns.
static uint32_t post_message(message_loop *loop, message_body_t *msg) {
    bool locked = queue_lock(loop);
    uint32_t id = msg->id = take_id_locked(loop);
    add_tail(&loop->queue, msg, nullptr);
    wake_locked(loop);
    queue_unlock(loop, locked);
    return id;
}

static void complete_sync(message_body_t *msg, void *result) {
    pthread_mutex_lock(&msg->sync.mutex);
    msg->sync.result = result;
    msg->sync.done = 1;
    pthread_cond_signal(&msg->sync.cond);
    pthread_mutex_unlock(&msg->sync.mutex);
    // The caller may return and drop msg from here on.
}

void free_message_body(message_body_t *msg) {
    if (!msg) return;
    int32_t type = load_type(msg);
    LOOP_LOG(MPQ_LOG_DEBUG, "free message_id %d type %d ", (int)msg->id, (int)type);
    switch (type) {
        case MESSAGE_SOCK:
        case MESSAGE_SOCK | MESSAGE_REMOVAL:
            if (msg->sock.ev) event_free(msg->sock.ev);
            msg->sock.ev = nullptr;
            if (msg->sock.free_cb) msg->sock.free_cb(msg);
            if (msg->sock.fd >= 0) {
                LOOP_LOG(MPQ_LOG_DEBUG, "free message_id %d fd %d", (int)msg->id, msg->sock.fd);
                close(msg->sock.fd);
                msg->sock.fd = -1;
            }
            break;
        case MESSAGE_ASYNC:
        case MESSAGE_ASYNC | MESSAGE_REMOVAL:
            if (msg->async.ev) event_free(msg->async.ev);
            msg->async.ev = nullptr;
            if (msg->async.free_cb) msg->async.free_cb(msg);
            break;
        default:
            // Synchronous messages live on their caller's stack.
            LOOP_LOG(MPQ_LOG_WARN, "message type is invalid, type: %d", (int)type);
            return;
    }
    free(msg);
}

// A removal posted from another thread while a callback ran has queued the
// message; the drain frees it then.
static bool removal_queued(message_body_t *msg) {
    message_loop *loop = msg->loop;
    bool locked = queue_lock(loop);
    bool queued = load_type(msg) & MESSAGE_REMOVAL;
    queue_unlock(loop, locked);
    return queued;
}

// Ends one callback of msg. True when msg is gone or must not be used any
// more: it removed itself (freed here once the outermost callback is done).
static bool end_call(message_body_t *msg) {
    if (--msg->in_call > 0) return msg->free_after_call;
    if (!msg->free_after_call) return false;
    free_message_body(msg);
    return true;
}

void notify_cb(int, short events, void *arg) {
    auto *msg = static_cast<message_body_t *>(arg);
    int32_t type = load_type(msg);
    LOOP_LOG(MPQ_LOG_DEBUG, "notify_cb message_id %d type %d", (int)msg->id, (int)type);
    switch (type) {
        case MESSAGE_SOCK: {
            msg->sock.events = (uint16_t)events;
            if (!msg->sock.read_cb) break;
            msg->in_call++;
            int rc = msg->sock.read_cb(msg);
            if (end_call(msg) || rc >= 0 || msg->in_call > 0) break;
            if (!removal_queued(msg)) free_message_body(msg);
            break;
        }
        case MESSAGE_SYNC:
            complete_sync(msg, msg->sync.call ? msg->sync.call(msg->data) : nullptr);
            break;
        case MESSAGE_ASYNC: {
            bool periodic = has_interval(msg);
            msg->in_call++;
            if (msg->async.call) msg->async.call(msg->data);
            if (end_call(msg) || periodic || msg->in_call > 0) break;
            if (!removal_queued(msg)) free_message_body(msg);
            break;
        }
        default:
            // Removal queued: no more calls, the drain frees it.
            break;
    }
}

static void register_event(message_loop *loop, message_body_t *msg, event **ev, int fd, short what,
                           const struct timeval *tv) {
    *ev = event_new(loop->base, fd, what, notify_cb, msg);
    if (!*ev || event_add(*ev, tv) != 0) {
        LOOP_LOG(MPQ_LOG_ERROR, "event_new/event_add failed, message_id %d dropped", (int)msg->id);
        free_message_body(msg);
    }
}

// Runs on the loop thread with the mutex held and t_draining set.
static void take_message(message_loop *loop, message_body_t *msg) {
    struct timeval tv;
    switch (load_type(msg)) {
        case MESSAGE_SOCK: {
            bool timed = make_timeval(msg->sock.timeout_sec, msg->sock.timeout_usec, &tv);
            register_event(loop, msg, &msg->sock.ev, msg->sock.fd, EV_READ | EV_PERSIST,
                           timed ? &tv : nullptr);
            break;
        }
        case MESSAGE_ASYNC:
            if (make_timeval(msg->async.interval_sec, msg->async.interval_usec, &tv))
                register_event(loop, msg, &msg->async.ev, -1, EV_PERSIST, &tv);
            else
                notify_cb(-1, EV_TIMEOUT, msg);
            break;
        case MESSAGE_SYNC:
            notify_cb(-1, EV_TIMEOUT, msg);
            break;
        case MESSAGE_SOCK | MESSAGE_REMOVAL:
        case MESSAGE_ASYNC | MESSAGE_REMOVAL:
            free_message_body(msg);
            break;
        default:
            LOOP_LOG(MPQ_LOG_WARN, "message type is invalid, type: %d", (int)load_type(msg));
            break;
    }
}

static void drain_cb(evutil_socket_t, short, void *arg) {
    auto *loop = static_cast<message_loop *>(arg);
    pthread_mutex_lock(&loop->mutex);
    // Once destroy asked the base to leave, what is queued is freed, not run.
    if (!event_base_got_exit(loop->base)) {
        message_loop *outer = t_draining;
        t_draining = loop;
        while (auto *msg = static_cast<message_body_t *>(remove_head(&loop->queue)))
            take_message(loop, msg);
        t_draining = outer;
    }
    pthread_mutex_unlock(&loop->mutex);
}

static void *loop_main(void *arg) {
    auto *loop = static_cast<message_loop *>(arg);
    event_base *base = event_base_new();
    event *wake = base ? event_new(base, -1, EV_PERSIST, drain_cb, loop) : nullptr;
    const struct timeval second = {1, 0};
    bool ok = wake && event_add(wake, &second) == 0;

    pthread_mutex_lock(&loop->mutex);
    if (ok) {
        loop->base = base;
        loop->wake = wake;
        loop->loop_thread = zv_thread_id();
    }
    loop->ready = ok ? 1 : -1;
    pthread_cond_signal(&loop->cond);
    pthread_mutex_unlock(&loop->mutex);

    if (ok) event_base_dispatch(base);

    pthread_mutex_lock(&loop->mutex);
    t_draining = loop;  // free callbacks may remove or post on this loop
    while (auto *msg = static_cast<message_body_t *>(remove_head(&loop->queue))) {
        if (load_type(msg) == MESSAGE_SYNC)
            complete_sync(msg, nullptr);  // owned by its waiting caller
        else
            free_message_body(msg);
    }
    t_draining = nullptr;
    free_list(&loop->queue);
    loop->wake = nullptr;
    pthread_mutex_unlock(&loop->mutex);

    if (wake) event_free(wake);
    if (base) event_base_free(base);
    return nullptr;
}

message_loop *init_message_loop(void) {
    if (!use_event_threads()) {
        LOOP_LOG(MPQ_LOG_ERROR, "evthread_use_pthreads failed");
        return nullptr;
    }
    auto *loop = static_cast<message_loop *>(calloc(1, sizeof(message_loop)));
    if (!loop) {
        LOOP_LOG(MPQ_LOG_WARN, "loop calloc failed");
        return nullptr;
    }
    init_list(&loop->queue);
    pthread_mutex_init(&loop->mutex, nullptr);
    pthread_cond_init(&loop->cond, nullptr);
    if (zv_thread_create(&loop->thread, loop_main, loop) != 0) {
        LOOP_LOG(MPQ_LOG_ERROR, "zv_thread_create failed");
        goto fail;
    }
    pthread_mutex_lock(&loop->mutex);
    while (loop->ready == 0) pthread_cond_wait(&loop->cond, &loop->mutex);
    pthread_mutex_unlock(&loop->mutex);
    if (loop->ready > 0) return loop;
    LOOP_LOG(MPQ_LOG_ERROR, "event base not created");
    zv_thread_join(loop->thread, nullptr);
fail:
    pthread_cond_destroy(&loop->cond);
    pthread_mutex_destroy(&loop->mutex);
    free(loop);
    return nullptr;
}

int destroy_message_loop(message_loop *loop) {
    if (!loop) {
        LOOP_LOG(MPQ_LOG_WARN, "loop is null");
        return -1;
    }
    if (on_loop_thread(loop)) {
        // Joining itself would fail and leave the thread running on a freed loop.
        LOOP_LOG(MPQ_LOG_WARN, "called on the loop's own thread");
        return -1;
    }
    event_base_loopexit(loop->base, nullptr);
    zv_thread_join(loop->thread, nullptr);
    pthread_cond_destroy(&loop->cond);
    pthread_mutex_destroy(&loop->mutex);
    free(loop);
    return 0;
}

// A zeroed socket or asynchronous message, not yet posted.
static message_body_t *new_message(message_loop *loop, int32_t type, void *data) {
    if (!loop) {
        LOOP_LOG(MPQ_LOG_WARN, "loop is null");
        return nullptr;
    }
    auto *msg = static_cast<message_body_t *>(calloc(1, sizeof(message_body_t)));
    if (!msg) {
        LOOP_LOG(MPQ_LOG_WARN, "message_body is null calloc failed");
        return nullptr;
    }
    msg->loop = loop;
    msg->type = type;
    msg->data = data;
    return msg;
}

message_body_t *sock_message_notify(message_loop *loop, int fd, message_read_cb read_cb,
                                    message_free_cb free_cb, void *data,
                                    const struct timeval *timeout) {
    message_body_t *msg = new_message(loop, MESSAGE_SOCK, data);
    if (!msg) return nullptr;
    msg->sock.fd = fd;
    if (timeout) {
        msg->sock.timeout_sec = timeout->tv_sec;
        msg->sock.timeout_usec = (int32_t)timeout->tv_usec;
    }
    msg->sock.read_cb = read_cb;
    msg->sock.free_cb = free_cb;
    uint32_t id = post_message(loop, msg);
    LOOP_LOG(MPQ_LOG_DEBUG, "event_callback add sock message_id %d fd %d", (int)id, fd);
    return msg;
}

message_body_t *async_message_notify(message_loop *loop, message_async_call call,
                                     message_free_cb free_cb, void *data,
                                     const struct timeval *interval) {
    message_body_t *msg = new_message(loop, MESSAGE_ASYNC, data);
    if (!msg) return nullptr;
    if (interval) {
        msg->async.interval_sec = interval->tv_sec;
        msg->async.interval_usec = (int32_t)interval->tv_usec;
    }
    msg->async.call = call;
    msg->async.free_cb = free_cb;
    uint32_t id = post_message(loop, msg);
    LOOP_LOG(MPQ_LOG_DEBUG, "add async message_id %d", (int)id);
    return msg;
}

void *sync_message_notify(message_loop *loop, message_sync_call call, void *data) {
    if (!loop) {
        LOOP_LOG(MPQ_LOG_WARN, "loop is null");
        return nullptr;
    }
    if (!call) {
        LOOP_LOG(MPQ_LOG_WARN, "call is null");
        return nullptr;
    }
    if (on_loop_thread(loop)) {
        // Waiting here would wait for this very thread: run it in place.
        LOOP_LOG(MPQ_LOG_WARN, "sync message on its own loop thread, run in place");
        return call(data);
    }
    message_body_t msg{};
    msg.loop = loop;
    msg.type = MESSAGE_SYNC;
    msg.data = data;
    msg.sync.call = call;
    msg.sync.result = nullptr;
    msg.sync.done = 0;
    pthread_cond_init(&msg.sync.cond, nullptr);
    pthread_mutex_init(&msg.sync.mutex, nullptr);
    uint32_t id = post_message(loop, &msg);
    LOOP_LOG(MPQ_LOG_DEBUG, "add sync message_id %d", (int)id);

    pthread_mutex_lock(&msg.sync.mutex);
    while (!msg.sync.done) pthread_cond_wait(&msg.sync.cond, &msg.sync.mutex);
    void *result = msg.sync.result;
    pthread_mutex_unlock(&msg.sync.mutex);
    pthread_cond_destroy(&msg.sync.cond);
    pthread_mutex_destroy(&msg.sync.mutex);
    return result;
}

int remove_message(message_body_t *msg) {
    if (!msg || !msg->loop) {
        LOOP_LOG(MPQ_LOG_WARN, "body is invalid");
        return -1;
    }
    int32_t type = load_type(msg);
    if (type != MESSAGE_SOCK && type != MESSAGE_ASYNC) {
        LOOP_LOG(MPQ_LOG_WARN, "message type is invalid, type: %d", (int)type);
        return -1;
    }
    message_loop *loop = msg->loop;
    LOOP_LOG(MPQ_LOG_DEBUG, "remove message_id %d %p %p", (int)msg->id, thread_ptr(zv_thread_id()),
             thread_ptr(loop->loop_thread));
    bool locked = queue_lock(loop);
    if (on_loop_thread(loop)) {
        // Posted but not yet taken (e.g. within the running drain): unlink it
        // so the drain never sees a freed message.
        remove_element(&loop->queue, msg);
        if (msg->in_call > 0) {
            // Removed from inside its own callback: no more events, freed
            // when the callback returns.
            store_type(msg, type | MESSAGE_REMOVAL);
            msg->free_after_call = 1;
            event *ev = type == MESSAGE_SOCK ? msg->sock.ev : msg->async.ev;
            if (ev) event_del(ev);
            queue_unlock(loop, locked);
            return 0;
        }
        queue_unlock(loop, locked);
        free_message_body(msg);
        return 0;
    }
    // Not taken yet: the queued entry itself becomes the removal, so the
    // message is queued once and freed once.
    bool queued = is_queued_locked(loop, msg);
    store_type(msg, type | MESSAGE_REMOVAL);
    if (!queued) add_tail(&loop->queue, msg, nullptr);
    wake_locked(loop);
    queue_unlock(loop, locked);
    return 0;
}

uint32_t get_message_count(message_loop *loop) {
    if (!loop) return 0;
    bool locked = queue_lock(loop);
    uint32_t id = take_id_locked(loop);
    queue_unlock(loop, locked);
    return id;
}
