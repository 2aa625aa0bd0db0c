// Runs the test registration service (tools/regsvc) as a child process and
// talks to its control socket. The service makes its CA at start-up and
// writes it to ca_file(); it ends when this object closes its stdin.
//
// Header-only; one object per test. ZV_REGSVC is the service's path, set by
// the build; available() is false when the build had no Go toolchain.
#pragma once

#include "child_service.h"

#include <cjson/cJSON.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#ifndef ZV_REGSVC
// Without a path from the build the macro is an empty string, which available() reports as false.
#define ZV_REGSVC ""
#endif

class RegService {
  public:
    // True only when a path was set and names a file this process may execute; the first test
    // keeps access() from being asked about an empty path.
    static bool available() { return ZV_REGSVC[0] && access(ZV_REGSVC, X_OK) == 0; }

    // listeners: "ADDR=NAME[,NAME...]" each; prefix: command words run
    // before the service (e.g. {"ip", "netns", "exec", "ns"}).
    bool start(const std::vector<std::string> &listeners, const std::string &dns = "",
               const std::vector<std::string> &prefix = {}) {
        // mkdtemp replaces the six X's in place, so tmpl becomes the new directory's name; the
        // control socket and the CA file live inside it, and the destructor removes both and then
        // the directory.
        char tmpl[] = "/tmp/zvregsvc.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir_ = tmpl;
        ctl_ = dir_ + "/ctl.sock";
        ca_ = dir_ + "/ca.pem";
        // prefix goes first, so {"ip","netns","exec","ns"} gives "ip netns exec ns <service> -ctl
        // … -ca …"; each listener then adds its own "-https" pair, and "-dns" is passed only when
        // an address was given.
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {ZV_REGSVC, "-ctl", ctl_, "-ca", ca_});
        for (const std::string &l : listeners) args.insert(args.end(), {"-https", l});
        if (!dns.empty()) args.insert(args.end(), {"-dns", dns});
        // The line child_.start returns is read as a JSON ready report: an "https" array of bound
        // addresses and an optional "dns" string.
        const std::string line = child_.start(std::move(args));
        cJSON *ready = cJSON_Parse(line.c_str());
        // A line that does not parse gives false with no address recorded.
        if (!ready) return false;
        cJSON *https = cJSON_GetObjectItem(ready, "https");
        cJSON *item;
        // A missing "https" is a null array, over which the loop runs zero times, so https_ stays
        // empty and the size check below fails.
        cJSON_ArrayForEach(item, https) https_.push_back(item->valuestring);
        cJSON *d = cJSON_GetObjectItem(ready, "dns");
        if (cJSON_IsString(d)) dns_ = d->valuestring;
        cJSON_Delete(ready);
        // One reported address is needed per requested listener; for example, two asked and one
        // reported gives false.
        return https_.size() == listeners.size();
    }

    // The control connection is closed before the child is stopped; the files are removed only if
    // start made the directory.
    ~RegService() {
        if (ctl_fd_ >= 0) close(ctl_fd_);
        child_.stop();
        if (!dir_.empty()) {
            unlink(ca_.c_str());
            unlink(ctl_.c_str());
            rmdir(dir_.c_str());
        }
    }

    const std::string &ca_file() const { return ca_; }
    // "ip:port" of listener i.
    const std::string &https(size_t i) const { return https_.at(i); }
    std::string port(size_t i) const { return https(i).substr(https(i).rfind(':') + 1); }
    const std::string &dns() const { return dns_; }

    // One control request; the parsed reply (caller deletes) or nullptr.
    cJSON *control(cJSON *request) {
        // The request is deleted here before sending, so the caller gives up ownership and must
        // not touch it afterwards.
        char *text = cJSON_PrintUnformatted(request);
        cJSON_Delete(request);
        std::string line = std::string(text) + "\n";
        free(text);
        // The connection is made on the first request and kept in ctl_fd_ for every later one.
        if (ctl_fd_ < 0) {
            ctl_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sun{};
            sun.sun_family = AF_UNIX;
            snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", ctl_.c_str());
            if (connect(ctl_fd_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0)
                return nullptr;
        }
        // A short write gives nullptr; the reply is read one byte at a time up to its newline, so
        // nothing past this reply is taken, and an empty reply parses to nullptr.
        if (write(ctl_fd_, line.data(), line.size()) != (ssize_t)line.size()) return nullptr;
        std::string reply;
        char ch;
        while (read(ctl_fd_, &ch, 1) == 1 && ch != '\n') reply += ch;
        return cJSON_Parse(reply.c_str());
    }

    // The answers of a service that accelerates, each valid for an hour:
    // enabled, and a registration handing out the token and one access node
    // at public_addr, probed at detect.
    void accept(const std::string &token, const std::string &public_addr,
                const std::string &detect) {
        // Seconds since the epoch, one hour ahead; both rules and the node's ip library use the
        // same expiry.
        const long long later = (long long)time(nullptr) + 3600;
        using nlohmann::json;
        // getConfig answers code 0 with acceleration enabled until the expiry.
        rule("/zv/getConfig",
             json({{"code", 0},
                   {"message", "ok"},
                   {"data", {{"zv_acc_enable", true}, {"expire_time", later}}}})
                 .dump());
        // Only public_addr and detect_addr come from the caller; region, az, cluster, vendor and
        // weight are fixed values.
        json node = {{"public_addr", public_addr}, {"detect_addr", detect}, {"region", "r"},
                     {"az", "a"}, {"cluster_id", "c"}, {"vendor", 1}, {"weight", 1}};
        rule("/zv/sdkRegister",
             json({{"code", 0},
                   {"message", "ok"},
                   {"data",
                    {{"token", token},
                     {"expire_time", later},
                     {"ip_library", "lib"},
                     {"ip_library_expire_time", later},
                     {"access_info", json::array({node})}}}})
                 .dump());
    }

    // A reply rule; listener -1 and an empty from match any.
    void rule(const std::string &path, const std::string &body, int status = 200, int delay_ms = 0,
              const std::string &raw = "", int listener = -1, const std::string &from = "",
              const std::vector<std::pair<std::string, std::string>> &headers = {}) {
        // Every field is sent, the defaults included (-1 listener, empty from and raw), and
        // headers is always an object, empty when none are given.
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", "rule");
        cJSON_AddStringToObject(r, "path", path.c_str());
        cJSON_AddStringToObject(r, "body", body.c_str());
        cJSON_AddNumberToObject(r, "status", status);
        cJSON_AddNumberToObject(r, "delay_ms", delay_ms);
        cJSON_AddStringToObject(r, "raw", raw.c_str());
        cJSON_AddNumberToObject(r, "listener", listener);
        cJSON_AddStringToObject(r, "from", from.c_str());
        cJSON *h = cJSON_AddObjectToObject(r, "headers");
        for (const auto &kv : headers)
            cJSON_AddStringToObject(h, kv.first.c_str(), kv.second.c_str());
        // The reply is deleted unread, so a rejected rule goes unnoticed by the caller.
        cJSON_Delete(control(r));
    }
    // A reply rule with a binary body (base64), repeated, or trickled one
    // byte per trickle_ms.
    void rule_bytes(const std::string &path, const std::string &body_b64, int status = 200,
                    int repeat = 1, int trickle_ms = 0,
                    const std::vector<std::pair<std::string, std::string>> &headers = {}) {
        // Like rule, but always for any listener and without delay, raw or source filter.
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", "rule");
        cJSON_AddStringToObject(r, "path", path.c_str());
        cJSON_AddStringToObject(r, "body_b64", body_b64.c_str());
        cJSON_AddNumberToObject(r, "status", status);
        cJSON_AddNumberToObject(r, "repeat", repeat);
        cJSON_AddNumberToObject(r, "trickle_ms", trickle_ms);
        cJSON_AddNumberToObject(r, "listener", -1);
        cJSON *h = cJSON_AddObjectToObject(r, "headers");
        for (const auto &kv : headers)
            cJSON_AddStringToObject(h, kv.first.c_str(), kv.second.c_str());
        cJSON_Delete(control(r));
    }
    void clear() { simple("clear"); }

    // The PUT sink: the next count uploads end as mode ("reset", "stall", "500").
    void sink(const std::string &mode, int count) {
        // Sets how many of the next uploads fail and how; the reply is discarded.
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", "sink");
        cJSON_AddStringToObject(r, "fail_mode", mode.c_str());
        cJSON_AddNumberToObject(r, "fail_count", count);
        cJSON_Delete(control(r));
    }
    // length comes from valuedouble, so sizes beyond the int range survive.
    struct upload {
        std::string path, sha256, outcome;
        long long length;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    std::vector<upload> uploads() {
        std::vector<upload> out;
        // The reply is owned here and deleted below; a null reply yields no items, so the result
        // is empty.
        cJSON *reply = simple("uploads", false);
        cJSON *item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(reply, "uploads")) {
            // A missing or non-string field becomes "" instead of a null pointer.
            auto s = [&](const char *k) {
                cJSON *v = cJSON_GetObjectItem(item, k);
                return std::string(cJSON_IsString(v) ? v->valuestring : "");
            };
            // length and status are read unchecked, so every entry must carry both.
            upload u{s("path"), s("sha256"), s("outcome"),
                     (long long)cJSON_GetObjectItem(item, "length")->valuedouble,
                     cJSON_GetObjectItem(item, "status")->valueint, {}};
            cJSON *h;
            // Each member of the headers object gives a pair of its key and its string value.
            cJSON_ArrayForEach(h, cJSON_GetObjectItem(item, "headers"))
                u.headers.emplace_back(h->string, h->valuestring);
            out.push_back(u);
        }
        cJSON_Delete(reply);
        return out;
    }

    struct request {
        int listener;
        std::string path, host, sni, body, from, method;
        int body_len;  // body stops at a zero byte; this counts all
        std::vector<std::pair<std::string, std::string>> headers;  // Go's canonical names
    };
    std::vector<request> requests() {
        std::vector<request> out;
        cJSON *reply = simple("requests", false);
        cJSON *item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(reply, "requests")) {
            auto s = [&](const char *k) {
                cJSON *v = cJSON_GetObjectItem(item, k);
                return std::string(cJSON_IsString(v) ? v->valuestring : "");
            };
            // listener and body_len are read unchecked, so every entry must carry both.
            request r{cJSON_GetObjectItem(item, "listener")->valueint, s("path"), s("host"),
                      s("sni"), s("body"), s("from"), s("method"),
                      cJSON_GetObjectItem(item, "body_len")->valueint, {}};
            cJSON *h;
            cJSON_ArrayForEach(h, cJSON_GetObjectItem(item, "headers"))
                r.headers.emplace_back(h->string, h->valuestring);
            out.push_back(r);
        }
        cJSON_Delete(reply);
        return out;
    }

    // A ping responder; its bound "ip:port", or "" on failure. mode: "echo",
    // "bad_ts" (echoes another time stamp) or "other_source" (answers from
    // another port).
    std::string responder(const std::string &addr, int delay_ms, bool silent = false,
                          int loss_pct = 0, const std::string &mode = "echo") {
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", "responder");
        cJSON_AddStringToObject(r, "addr", addr.c_str());
        cJSON_AddNumberToObject(r, "delay_ms", delay_ms);
        cJSON_AddBoolToObject(r, "silent", silent);
        cJSON_AddNumberToObject(r, "loss_pct", loss_pct);
        cJSON_AddStringToObject(r, "mode", mode.c_str());
        // A failed request gives a null reply, whose lookup finds nothing, so out is "".
        cJSON *reply = control(r);
        cJSON *a = cJSON_GetObjectItem(reply, "addr");
        std::string out = cJSON_IsString(a) ? a->valuestring : "";
        cJSON_Delete(reply);
        return out;
    }
    // Pings responder i received from source ip (all sources when empty).
    int pings(size_t i, const std::string &from = "") {
        cJSON *reply = simple("pings", false);
        // Responders are indexed in the service's list order; an index past the end gives a null
        // entry and a count of 0.
        cJSON *r = cJSON_GetArrayItem(cJSON_GetObjectItem(reply, "pings"), (int)i);
        int n = 0;
        if (from.empty()) {
            // With no source given, the entry's total "count" is used and must be present.
            n = r ? cJSON_GetObjectItem(r, "count")->valueint : 0;
        } else if (r) {
            // With a source given, its count is looked up in the entry's "from" object, keyed by
            // source ip; an absent source counts 0.
            cJSON *c = cJSON_GetObjectItem(cJSON_GetObjectItem(r, "from"), from.c_str());
            n = c ? c->valueint : 0;
        }
        cJSON_Delete(reply);
        return n;
    }
    // Adds a name-to-address answer to the service's DNS server; the reply is discarded.
    void dns_record(const std::string &name, const std::string &ip) {
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", "dns");
        cJSON_AddStringToObject(r, "name", name.c_str());
        cJSON_AddStringToObject(r, "ip", ip.c_str());
        cJSON_Delete(control(r));
    }
    // Source addresses of the DNS queries for name.
    std::vector<std::string> dns_queries(const std::string &name) {
        std::vector<std::string> out;
        cJSON *reply = simple("dnsqueries", false);
        cJSON *item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(reply, "queries")) {
            // Each query entry must have string "name" and "from"; only those whose name matches
            // exactly are kept.
            if (name == cJSON_GetObjectItem(item, "name")->valuestring)
                out.push_back(cJSON_GetObjectItem(item, "from")->valuestring);
        }
        cJSON_Delete(reply);
        return out;
    }

  private:
    // Sends {"op": op}. With drop the reply is deleted and nullptr returned; without it the caller
    // owns the reply and deletes it.
    cJSON *simple(const char *op, bool drop = true) {
        cJSON *r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", op);
        cJSON *reply = control(r);
        if (drop) {
            cJSON_Delete(reply);
            return nullptr;
        }
        return reply;
    }

    // dir_ is empty until start makes the directory, which the destructor uses to decide whether
    // to clean up; dns_ stays empty unless the ready report named one.
    std::string dir_, ctl_, ca_, dns_;
    std::vector<std::string> https_;
    // -1 until the first control request connects.
    int ctl_fd_ = -1;
    ChildService child_;
};
