/*
 * One worker thread takes (serial, name) jobs in arrival order, resolves each outside the lock and
 * posts the answer to the loop, where deliver calls the owner only while the shared flag reads
 * true. The destructor sets stop and joins, so jobs still queued then are dropped unanswered.
 */
#include "socks/socks5_resolver.h"

#include "utils/message_loop.h"
#include "utils/net_utils.h"

namespace {

struct answer {
    std::shared_ptr<bool> alive;
    socks_resolved_fn done;
    void *owner;
    uint64_t serial;
    uint32_t addr;
};

void deliver(void *arg) {
    auto *a = static_cast<answer *>(arg);
    // The flag is read on the loop thread, so an answer arriving after the owner let go never
    // reaches it.
    if (*a->alive) a->done(a->owner, a->serial, a->addr);
}

void free_answer(message_body_t *msg) { delete static_cast<answer *>(msg->data); }

}  // namespace

socks_resolver::socks_resolver(message_loop *loop, socks_resolved_fn done, void *owner,
                               std::shared_ptr<bool> alive)
    : loop_(loop), done_(done), owner_(owner), alive_(std::move(alive)) {
    worker_ = std::thread([this] { run(); });
}

socks_resolver::~socks_resolver() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void socks_resolver::resolve(uint64_t client_serial, const std::string &name) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.emplace_back(client_serial, name);
    }
    cv_.notify_one();
}

void socks_resolver::run() {
    for (;;) {
        std::pair<uint64_t, std::string> job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            // Stop is checked before the queue, so pending jobs are not resolved once stopping.
            if (stop_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        const uint32_t addr = resolve_domain(job.second.c_str());
        auto *a = new answer{alive_, done_, owner_, job.first, addr};
        // When posting fails the answer is deleted here and that serial gets no callback.
        if (!async_message_notify(loop_, deliver, free_answer, a, nullptr)) delete a;
    }
}
