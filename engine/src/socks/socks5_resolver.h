// Name resolution off the engine loop: the SOCKS5 server hands names the
// access node did not resolve to one worker thread, which asks the system
// resolver and posts each answer back to the loop. The worker is started and
// joined with the server, so a stopped server leaves no thread behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct message_loop;

// Runs on the loop with the first IPv4 address (network order), 0 for none.
typedef void (*socks_resolved_fn)(void *owner, uint64_t client_serial, uint32_t addr);

class socks_resolver {
  public:
    // `alive` is cleared on the loop when the owner goes: answers posted after
    // that are dropped without touching it.
    socks_resolver(message_loop *loop, socks_resolved_fn done, void *owner,
                   std::shared_ptr<bool> alive);
    ~socks_resolver();  // joins the worker
    void resolve(uint64_t client_serial, const std::string &name);

  private:
    void run();

    message_loop *loop_;
    socks_resolved_fn done_;
    void *owner_;
    std::shared_ptr<bool> alive_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<uint64_t, std::string>> jobs_;
    bool stop_ = false;
    std::thread worker_;
};
