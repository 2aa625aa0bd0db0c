// Thread with an optional delayed start that can be cancelled. The target
// and its state live in a shared reference that both the Thread object and
// the running system thread hold, so deleting the Thread while its thread
// still runs is safe (the thread is detached). A delayed start waits on the
// reference's own condition, so cancel_after never blocks on the target.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <utility>

#include "../assert/__assert.h"

namespace tamsel::comm {

struct RunnableReference;

// The target of a Thread: run() is called on the thread.
class ZV_LW_EXPORT Runnable {
  public:
    virtual ~Runnable();
    virtual void run() = 0;
};

// A Runnable over any callable (a bound member or free function).
template <typename F>
class RunnableFunctor : public Runnable {
  public:
    explicit RunnableFunctor(F f) : f_(std::move(f)) {}
    void run() override { f_(); }

  private:
    F f_;
};

class ZV_LW_EXPORT Thread {
  public:
    explicit Thread(std::function<void()> target, const char* name = nullptr,
                    bool outside_join = false);
    // Takes the runnable: it is deleted with the last reference to the
    // thread's state (the Thread's or the running thread's), not before
    // run() has returned. A null runnable makes a thread that never starts.
    explicit Thread(Runnable* runnable, const char* name = nullptr, bool outside_join = false);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 on success or when already running (newone then false); an errno
    // value when the system thread could not be made.
    int start(bool* newone = nullptr);
    int start_after(long after_ms);
    void cancel_after();
    int join();
    bool isruning() const;
    bool isended() const;

  private:
    int StartInternal(long after_ms, bool* newone);

    std::shared_ptr<RunnableReference> ref_;
    bool outside_join_;
};

}  // namespace tamsel::comm
