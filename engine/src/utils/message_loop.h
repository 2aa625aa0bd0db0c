// Message loops: one thread that owns one libevent event base, fed through a
// mutex-guarded queue of messages (register a socket, run a call once or
// periodically, run a call for a waiting caller, remove an earlier message).
//
// Any thread may post; only the loop thread touches the base and runs the
// callbacks. The loop record belongs to whoever called init_message_loop and
// must be destroyed from another thread. Socket and asynchronous messages
// belong to the loop once posted: it frees them (free callback first) when
// they are removed, when a read callback returns a negative value, after a
// one-shot call, or when they are still queued as the loop ends. Messages the
// loop has registered (sockets, periodic calls) must be removed by their
// owners before the loop is destroyed.
//
// A callback may remove its own message: no further call is made, and the
// message is freed once the outermost of its callbacks has returned.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

#include "utils/zv_list.h"
#include "utils/zv_thread.h"

struct event;
struct event_base;

enum {
    MESSAGE_SOCK = 1,
    MESSAGE_SYNC = 2,
    MESSAGE_ASYNC = 3,
    MESSAGE_REMOVAL = 0xF0,  // OR-ed into a type: removal form of 1 or 3
};

// After handing out this id the counter restarts at 0.
enum : uint32_t { MESSAGE_ID_MAX = 268435454 };

struct message_loop {
    event_base *base;
    event *wake;
    zv_thread_t thread;       // handle for joining, set by the creator
    zv_thread_t loop_thread;  // set by the loop thread itself before it is ready
    pthread_cond_t cond;
    pthread_mutex_t mutex;  // guards queue, next_id and the start-up flag
    int ready;              // 1: base and wake event exist; -1: start-up failed
    uint32_t next_id;
    zv_list queue;  // message_body_t *, posting order, no release callbacks
};

struct message_body_t;

typedef int (*message_read_cb)(message_body_t *msg);
typedef void (*message_free_cb)(message_body_t *msg);
typedef void (*message_async_call)(void *data);
typedef void *(*message_sync_call)(void *data);

struct sock_message {
    int32_t fd;
    uint16_t events;  // flags of the last callback: EV_TIMEOUT, EV_READ
    int64_t timeout_sec;
    int32_t timeout_usec;
    event *ev;
    message_read_cb read_cb;
    message_free_cb free_cb;
};

struct async_message {
    int64_t interval_sec;
    int32_t interval_usec;
    event *ev;
    message_async_call call;
    message_free_cb free_cb;
};

struct sync_message {
    message_sync_call call;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    void *result;
    int done;
};

struct message_body_t {
    message_loop *loop;
    int32_t type;  // MESSAGE_*; read and changed across threads, see message_loop.cc
    uint32_t id;
    void *data;
    // Loop thread only: how many of its callbacks are running, and whether
    // one of them removed it (freed when the last returns).
    int32_t in_call;
    uint8_t free_after_call;
    union {
        sock_message sock;
        async_message async;
        sync_message sync;
    };
};

// Starts a loop thread; returns once its base dispatches, NULL on failure.
message_loop *init_message_loop(void);
// Stops and joins the loop thread, frees messages still queued and the record.
int destroy_message_loop(message_loop *loop);

// Registers fd for reading on the loop thread; read_cb runs on every read
// event (level-triggered) and every time-out, a negative result frees the
// message and closes fd. timeout may be NULL.
message_body_t *sock_message_notify(message_loop *loop, int fd, message_read_cb read_cb,
                                    message_free_cb free_cb, void *data,
                                    const struct timeval *timeout);
// Runs call(data) on the loop thread once (interval NULL or not above 0), or
// every interval until removed.
message_body_t *async_message_notify(message_loop *loop, message_async_call call,
                                     message_free_cb free_cb, void *data,
                                     const struct timeval *interval);
// Runs call(data) on the loop thread and returns its result once it returned.
void *sync_message_notify(message_loop *loop, message_sync_call call, void *data);
// Removes a socket or asynchronous message: at once on the loop thread (after
// its own callback returns when called from inside it), otherwise on the
// loop thread later.
int remove_message(message_body_t *msg);
uint32_t get_message_count(message_loop *loop);
void free_message_body(message_body_t *msg);
// libevent callback of every message event.
void notify_cb(int fd, short events, void *arg);
