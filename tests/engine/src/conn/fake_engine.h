// A stand-in for the engine client, the connection and the control session,
// installed as the engine hooks. The fake itself is the engine pointer, the
// connection pointer and the session owner, so every hook finds it. Packets,
// events and path calls are recorded under a mutex for tests that run the
// paths on a loop thread.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "conn/engine_hooks.h"
#include "conn/path_manager.h"
#include "conn/sport.h"
#include "conn/zv_conn.h"

struct fake_engine {
    message_loop *loop = nullptr;
    bool has_conn = true;
    path_manager *pm = nullptr;
    int packet_in_result = 0;
    // What the engine does inside a callback (run after it is recorded), e.g.
    // close the path the callback came from.
    std::function<void(sport *)> on_packet_in;
    std::function<void()> on_service;
    std::function<void(sport *)> on_cant_send;
    std::function<void(uint8_t)> on_init_ctl;
    std::function<void(uint8_t)> on_close_path;
    std::function<void(int)> on_post;

    struct packet {
        uint8_t path_id;
        sockaddr_storage local;
        sockaddr_storage peer;
        std::string data;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<packet> packets;
    std::vector<int> events;
    std::vector<int> init_ctl;
    std::vector<int> closed;
    std::vector<int> cant_send_errno;
    int cant_send_result = 0;  // 1: the packet waits
    int services = 0;

    zv_quic_ctx *ctx() { return reinterpret_cast<zv_quic_ctx *>(this); }
    mpq_conn *conn() { return reinterpret_cast<mpq_conn *>(this); }
    session_looper *owner() { return reinterpret_cast<session_looper *>(this); }

    // Waits (bounded, as a guard against a hang) until pred holds.
    template <typename Pred>
    bool wait_for(Pred pred, int seconds = 10) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }

    static fake_engine *of(void *p) { return static_cast<fake_engine *>(p); }

    static message_loop *hook_loop(zv_quic_ctx *e) { return e ? of(e)->loop : nullptr; }
    static mpq_conn *hook_conn(zv_quic_ctx *e) {
        return e && of(e)->has_conn ? of(e)->conn() : nullptr;
    }
    static int hook_packet_in(zv_quic_ctx *e, const unsigned char *data, size_t len,
                              const sockaddr *local, const sockaddr *peer, void *peer_ctx, int) {
        fake_engine *f = of(e);
        packet p{};
        p.path_id = static_cast<sport *>(peer_ctx)->path_id;
        memcpy(&p.local, local, sizeof(p.local));
        memcpy(&p.peer, peer, sizeof(p.peer));
        p.data.assign(reinterpret_cast<const char *>(data), len);
        {
            std::lock_guard<std::mutex> lock(f->mu);
            f->packets.push_back(p);
            f->cv.notify_all();
        }
        if (f->on_packet_in) f->on_packet_in(static_cast<sport *>(peer_ctx));
        return f->packet_in_result;
    }
    static int hook_service(zv_quic_ctx *e) {
        {
            std::lock_guard<std::mutex> lock(of(e)->mu);
            of(e)->services++;
        }
        if (of(e)->on_service) of(e)->on_service();
        return 1;
    }
    static int hook_cant_send(sport *port, int, uint8_t) {
        fake_engine *f = of(port->engine);
        int err = errno;
        {
            std::lock_guard<std::mutex> lock(f->mu);
            f->cant_send_errno.push_back(err);
        }
        if (f->on_cant_send) f->on_cant_send(port);
        return f->cant_send_result;
    }
    static int hook_init_ctl(mpq_conn *c, uint8_t id) {
        {
            std::lock_guard<std::mutex> lock(of(c)->mu);
            of(c)->init_ctl.push_back(id);
        }
        if (of(c)->on_init_ctl) of(c)->on_init_ctl(id);
        return 0;
    }
    // What the connection does: the path is closed and its socket goes.
    static void hook_close_path(mpq_conn *c, uint8_t id, int, int) {
        fake_engine *f = of(c);
        zv_path *p = f->pm ? paths_find(f->pm, id) : nullptr;
        if (p) {
            p->state = PATH_STATE_CLOSED;
            if (p->socket) path_closed(f->pm, p);
            zv_conn_destroy(p->socket);
            p->socket = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(f->mu);
            f->closed.push_back(id);
        }
        if (f->on_close_path) f->on_close_path(id);
    }
    static message_body_t *hook_post(session_looper *s, int event) {
        fake_engine *f = of(s);
        if (f->on_post) f->on_post(event);
        std::lock_guard<std::mutex> lock(f->mu);
        f->events.push_back(event);
        f->cv.notify_all();
        return nullptr;
    }

    static const zv_engine_hooks *hooks() {
        static const zv_engine_hooks table = {
            hook_loop,      hook_conn,     hook_packet_in,  hook_service, hook_cant_send,
            hook_cant_send, hook_init_ctl, hook_close_path, hook_post,
        };
        return &table;
    }
};

inline sockaddr_storage make_v4(const char *ip, uint16_t port) {
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin->sin_addr);
    return ss;
}
