// The fake engine with scripted registration: each registration call asks
// the cache callbacks as the engine does (get before, set after a scripted
// write) and answers the next scripted reply of its function.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/sdk_fixture.h"

namespace zvacc::test {

// Registration calls are answered from per-function queues of scripted replies. Every call is
// logged in regCalls, with what the cache callbacks saw and did.
class FakeRegisterEngine : public FakeEngine {
  public:
    struct Reply {
        // A default Reply is success with no text written, no error, and no cache write.
        Reply(int rc = 0, std::optional<std::string> out = std::nullopt, std::string error = "",
              std::optional<std::string> cacheWrite = std::nullopt)
            : rc(rc), out(std::move(out)), error(std::move(error)), cacheWrite(std::move(cacheWrite)) {}
        int rc;
        std::optional<std::string> out;         // the text written, none for nothing
        std::string error;                      // the last error text of a negative rc
        std::optional<std::string> cacheWrite;  // handed to the set-cache callback
    };
    struct Call {
        std::string fn, request;
        int env, timeout;
        std::optional<std::string> cacheSeen;  // what the get-cache callback gave
        bool cacheWriteOk = false;
    };
    // Each reply is consumed once, front first.
    std::map<std::string, std::deque<Reply>> replies;  // function -> replies in order
    std::vector<Call> regCalls;
    void *registerContext = nullptr;
    // If two results are scripted, the third and later sends return 0.
    std::vector<int> sendResults;  // SendMessage results in order; 0 once used up
    std::vector<std::string> sent;

    void script(const std::string &fn, Reply r) { replies[fn].push_back(std::move(r)); }
    std::vector<std::string> fns() const {
        std::vector<std::string> out;
        for (auto &c : regCalls) out.push_back(c.fn);
        return out;
    }

    int SetupContextRegister(void *ctx) override {
        calls.push_back("SetupContextRegister");
        registerContext = ctx;
        return 0;
    }
    int ZvRegister(const std::string &request, int env, zv_register_cache_get get,
                   zv_register_cache_set set, int timeout,
                   std::optional<std::string> *out) override {
        return reg("ZvRegister", request, env, get, set, timeout, out);
    }
    int ZvMultiRegister(const std::string &request, int env, zv_register_cache_get get,
                        zv_register_cache_set set, int timeout,
                        std::optional<std::string> *out) override {
        return reg("ZvMultiRegister", request, env, get, set, timeout, out);
    }
    int GetSlaConfig(const std::string &request, int env, int timeout,
                     std::optional<std::string> *out) override {
        // No cache callbacks are passed, so GetSlaConfig calls never record cacheSeen or
        // cacheWriteOk.
        return reg("GetSlaConfig", request, env, nullptr, nullptr, timeout, out);
    }
    int SendMessage(const std::string &, const std::string &b) override {
        // Sends are locked so that sentCount can be read from another thread while they arrive.
        std::lock_guard<std::mutex> lock(sendMu);
        sent.push_back(b);
        if (sent.size() > sendResults.size()) return 0;
        return sendResults[sent.size() - 1];
    }
    size_t sentCount() {
        std::lock_guard<std::mutex> lock(sendMu);
        return sent.size();
    }

  private:
    // The get-cache callback is consulted before the reply is taken, and set-cache only after,
    // which matches the engine's order. The call is logged even when it fails.
    int reg(const std::string &fn, const std::string &request, int env, zv_register_cache_get get,
            zv_register_cache_set set, int timeout, std::optional<std::string> *out) {
        Call c{fn, request, env, timeout, std::nullopt, false};
        // A null text from the get-cache callback leaves cacheSeen empty, distinct from an empty
        // string.
        if (get)
            if (const char *t = get(registerContext)) c.cacheSeen = t;
        Reply r;
        auto &q = replies[fn];
        if (!q.empty()) {
            r = q.front();
            q.pop_front();
        } else {
            // An unscripted call fails with -11 and a text naming the function, so a missing
            // script shows in the error instead of passing.
            r = Reply(-11, std::nullopt, "nothing scripted for " + fn);
        }
        // set-cache is called only when both the callback and a scripted write exist, and its
        // return value is kept as cacheWriteOk.
        if (set && r.cacheWrite) c.cacheWriteOk = set(registerContext, r.cacheWrite->c_str());
        regCalls.push_back(c);
        if (r.rc < 0) {
            // An empty error text leaves GetError with nothing, as in an engine failure that gave
            // no text; out is not touched.
            last_error = r.error.empty() ? std::nullopt : std::optional<std::string>(r.error);
            return r.rc;
        }
        last_error.reset();
        // A reply without text leaves *out as the caller had it.
        if (r.out) *out = r.out;
        return r.rc;
    }
    std::mutex sendMu;
};

}  // namespace zvacc::test
