/*
 * Picks an access point by round-trip time. access_data_parse fills an access_record from the
 * registration's JSON. update_access_point then opens one UDP socket per IPv4 interface and access
 * item, and sends each detect address 20 JSON pings stamped with the wall clock in microseconds.
 * The message loop's read callback on_pong matches the echoed stamps and adds up the times under
 * each probe's mutex. After waiting until two seconds past the last ping, it folds each probe's
 * minimum and average into its item, keeping the lower values, and choose_access_item returns the
 * item with the lowest average.
 */
#include "register/access_point.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "conn/zv_conn.h"
#include "mpq/support/mpq_logger.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"

namespace {

constexpr int kPingsPerProbe = 20;
// Used both as the sockets' idle timeout (2 whole seconds) and as the wait after the last ping.
constexpr int kPingWaitMs = 2000;
constexpr int kPongBuffer = 1024;

// One interface and one access item during the pings. The loop thread
// updates the counters for every pong and the caller reads them after its
// wait; mu guards both sides.
struct probe {
    std::mutex mu;
    std::condition_variable cv;
    int64_t echoed_ts = 0;
    uint64_t sum = 0;
    // min and avg start at ACCESS_RTT_NONE, so any measured time is lower and an unanswered probe
    // keeps the marker.
    uint64_t avg = ACCESS_RTT_NONE;
    uint64_t min = ACCESS_RTT_NONE;
    uint32_t count = 0;
    bool timed_out = false;
    struct sockaddr_in remote {};
    std::string remote_text;
    std::string if_name;
    zv_conn *conn = nullptr;
    message_body_t *msg = nullptr;
    // Points into record->items, so the record's items must not change while probes exist.
    access_item *item = nullptr;
    std::vector<int64_t> sent;  // time stamps of this run, each answered at most once
    // Parallel to sent: true once a pong for that stamp was counted.
    std::vector<bool> answered;
};

// The same clock as SO_TIMESTAMP's receive times, so a kernel receive stamp and a ping stamp can
// be subtracted.
int64_t wall_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

std::string text_of(const cJSON *obj, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

int32_t int_of(const cJSON *obj, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(v) ? v->valueint : 0;
}

// A JSON number as a whole number; out of range saturates, NaN is 0.
int64_t whole(double d) {
    // e.g. 1.5e3 gives 1500 and 1e19 gives INT64_MAX; the comparison d == d is false only for NaN.
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return (int64_t)d;
}

void split_addr(const std::string &text, std::string *host, int32_t *port) {
    zv_string h;
    zv_string_init(&h);
    int p = 0;
    // host is empty when the splitter leaves no data; port keeps 0 unless the splitter sets it.
    zv_strin_addr_slip(text.c_str(), &h, &p);
    *host = h.data ? std::string(h.data, h.len) : "";
    *port = p;
    zv_string_destroy(&h);
}

// Read callback of a probe's socket (loop thread).
int on_pong(message_body_t *msg) {
    auto *p = static_cast<probe *>(msg->data);
    // The socket stayed silent for the idle period; the flag ends the caller's wait for this probe
    // early.
    if (msg->sock.events & EV_TIMEOUT) {
        std::lock_guard<std::mutex> lock(p->mu);
        p->timed_out = true;
        ZV_LOG(MPQ_LOG_ERROR, "Timeout occurred. addr:%s", p->remote_text.c_str());
        p->cv.notify_all();
        return 0;
    }
    // One byte more than a pong may fill, for the text's terminator.
    char buf[kPongBuffer + 1];
    // Room for ancillary data, where the kernel puts the SO_TIMESTAMP receive time.
    char ctl[1024];
    struct sockaddr_in from {};
    struct iovec iov = {buf, kPongBuffer};
    struct msghdr mh {};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    ssize_t n = recvmsg(msg->sock.fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ZV_LOG(MPQ_LOG_ERROR, "Received error %d", errno);
        return 0;
    }
    // Only the address that was pinged answers for it.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != p->remote.sin_addr.s_addr ||
        from.sin_port != p->remote.sin_port)
        return 0;
    // n is at most kPongBuffer, so the terminator lands inside buf.
    buf[n] = '\0';
    int64_t recv_us = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
            struct timeval tv;
            memcpy(&tv, CMSG_DATA(c), sizeof(tv));
            recv_us = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
        }
    }
    // Without a kernel time stamp, for example when SO_TIMESTAMP could not be set, the time of the
    // callback is used instead.
    if (recv_us < 0) recv_us = wall_us();
    ZV_LOG(MPQ_LOG_DEBUG, "Received data at %ld.%06ld seconds\n", (long)(recv_us / 1000000),
           (long)(recv_us % 1000000));
    // Anything before the first brace is skipped; a pong without one is ignored.
    const char *start = static_cast<const char *>(memchr(buf, '{', (size_t)n));
    if (!start) return 0;
    cJSON *pong = cJSON_ParseWithLength(start, (size_t)(buf + n - start));
    const cJSON *content = cJSON_GetObjectItemCaseSensitive(pong, "content");
    const cJSON *ts = cJSON_GetObjectItemCaseSensitive(pong, "timestamp");
    // The pong must carry the lowercase keys content (a string) and timestamp (a number); other
    // datagrams are dropped.
    if (cJSON_IsString(content) && cJSON_IsNumber(ts)) {
        int64_t echoed = whole(ts->valuedouble);
        std::lock_guard<std::mutex> lock(p->mu);
        for (size_t i = 0; i < p->sent.size(); i++) {
            // The echoed stamp must equal a stamp this probe sent and has not yet counted, so a
            // repeated pong adds nothing; a receive time that is not after the stamp counts as 0.
            if (p->sent[i] != echoed || p->answered[i]) continue;
            p->answered[i] = true;
            uint64_t rtt = recv_us > echoed ? (uint64_t)(recv_us - echoed) : 0;
            ZV_LOG(MPQ_LOG_DEBUG, "remote_addr %s, rtt %llu", p->remote_text.c_str(),
                   (unsigned long long)rtt);
            if (rtt < p->min) p->min = rtt;
            p->sum += rtt;
            p->count++;
            p->echoed_ts = echoed;
            break;
        }
    }
    cJSON_Delete(pong);
    return 0;
}

void *noop(void *) { return nullptr; }

}  // namespace

int access_data_parse(const cJSON *data, access_record *record, bool check_expiry,
                      int64_t now_sec) {
    const cJSON *token = cJSON_GetObjectItemCaseSensitive(data, "token");
    const cJSON *expire = cJSON_GetObjectItemCaseSensitive(data, "expire_time");
    const cJSON *library = cJSON_GetObjectItemCaseSensitive(data, "ip_library");
    const cJSON *library_expire = cJSON_GetObjectItemCaseSensitive(data, "ip_library_expire_time");
    // All four fields must be present with these types, or the record gets code -1007 and keeps
    // its earlier items.
    if (!cJSON_IsString(token) || !cJSON_IsNumber(expire) || !cJSON_IsString(library) ||
        !cJSON_IsNumber(library_expire)) {
        record->message = "parse error";
        record->code = -1007;
        ZV_LOG(MPQ_LOG_ERROR, "access_data_parse token error");
        return -1007;
    }
    if (check_expiry && whole(expire->valuedouble) <= now_sec) {
        // An expired registration is not used: the caller registers again.
        record->message = "expire time";
        record->code = -12;
        ZV_LOG(MPQ_LOG_INFO, "cached registration expired");
        return -12;
    }
    record->token = token->valuestring;
    record->ip_library = library->valuestring;
    record->token_expire_time = whole(expire->valuedouble);
    record->ip_library_expire_time = whole(library_expire->valuedouble);
    // Items are replaced only once the token is accepted; an absent or non-array access_info
    // leaves the list empty and still succeeds.
    record->items.clear();
    const cJSON *info = cJSON_GetObjectItemCaseSensitive(data, "access_info");
    if (!cJSON_IsArray(info)) info = nullptr;
    const cJSON *e;
    cJSON_ArrayForEach(e, info) {
        access_item item;
        item.region = text_of(e, "region");
        item.az = text_of(e, "az");
        split_addr(text_of(e, "public_addr"), &item.public_addr, &item.public_port);
        split_addr(text_of(e, "detect_addr"), &item.detect_addr, &item.detect_port);
        item.vendor = int_of(e, "vendor");
        item.cluster_id = text_of(e, "cluster_id");
        // A number, or a number written as text.
        const cJSON *w = cJSON_GetObjectItemCaseSensitive(e, "weight");
        // A weight of any other type keeps the access_item default; text that is not a number
        // gives 0.
        if (cJSON_IsNumber(w))
            item.weight = w->valueint;
        else if (cJSON_IsString(w) && w->valuestring)
            item.weight = (int32_t)strtol(w->valuestring, nullptr, 10);
        record->items.push_back(item);
    }
    ZV_LOG(MPQ_LOG_INFO, "access_data_parse token success");
    record->code = 0;
    return 0;
}

int update_access_point(message_loop *loop, access_record *record,
                        const interface_record *interfaces) {
    std::vector<std::unique_ptr<probe>> probes;
    for (const interface_record *ifr = interfaces; ifr; ifr = ifr->next) {
        // Only IPv4 interfaces are probed.
        if (ifr->addr.ss_family != AF_INET) continue;
        for (access_item &item : record->items) {
            auto p = std::make_unique<probe>();
            if (create_sockaddr_storage(item.detect_addr.c_str(), (uint16_t)item.detect_port,
                                        AF_INET, &p->remote) != 1) {
                ZV_LOG(MPQ_LOG_ERROR, "detect address %s invalid", item.detect_addr.c_str());
                continue;
            }
            p->remote_text = item.detect_addr + ":" + std::to_string(item.detect_port);
            p->if_name = ifr->ifa_name;
            p->item = &item;
            struct sockaddr_storage remote {
            }, local{};
            memcpy(&remote, &p->remote, sizeof(p->remote));
            memcpy(&local, &ifr->addr, sizeof(struct sockaddr_in));
            // Port 0 lets the system choose the local port.
            reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
            // An empty interface name is passed as nullptr.
            p->conn = zv_conn_create(ifr->ifa_name[0] ? ifr->ifa_name : nullptr, &remote, &local,
                                     ZV_CONN_UDP, 0, loop, nullptr);
            if (!p->conn) continue;
            int on = 1;
            // A failure is only logged; pongs then fall back to the callback's wall time.
            if (setsockopt(p->conn->fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) != 0)
                ZV_LOG(MPQ_LOG_ERROR, "setsockopt SO_TIMESTAMP fail %d", errno);
            struct timeval idle = {kPingWaitMs / 1000, 0};
            // on_pong receives p.get() as msg->data; the probe object keeps that address when the
            // unique_ptr is moved into probes.
            p->msg = sock_message_notify(loop, p->conn->fd, on_pong, nullptr, p.get(), &idle);
            if (!p->msg) {
                close(p->conn->fd);
                zv_conn_destroy(p->conn);
                continue;
            }
            probes.push_back(std::move(p));
        }
    }

    cJSON *ping = cJSON_CreateObject();
    cJSON_AddStringToObject(ping, "Content", "ping");
    cJSON *stamp = cJSON_AddNumberToObject(ping, "Timestamp", 0);
    auto last_send = std::chrono::steady_clock::now();
    for (auto &p : probes) {
        for (int i = 0; i < kPingsPerProbe; i++) {
            int64_t now = wall_us();
            cJSON_SetNumberValue(stamp, (double)now);
            char *text = cJSON_Print(ping);
            if (!text) break;
            {
                std::lock_guard<std::mutex> lock(p->mu);
                // The stamp is recorded before the send, so a pong that arrives at once on the
                // loop thread already finds it.
                p->sent.push_back(now);
                p->answered.push_back(false);
            }
            ssize_t n = sendto(p->conn->fd, text, strlen(text), 0,
                               reinterpret_cast<sockaddr *>(&p->remote), sizeof(p->remote));
            free(text);
            last_send = std::chrono::steady_clock::now();
            // A failed send ends this probe's pings; the earlier ones still count.
            if (n < 0) {
                ZV_LOG(MPQ_LOG_ERROR, "access_point client: -> %s error:%d %s",
                       p->remote_text.c_str(), errno, strerror(errno));
                break;
            }
        }
    }
    cJSON_Delete(ping);

    // One deadline for all probes, counted from the very last ping; once it has passed, the
    // remaining waits return at once.
    auto deadline = last_send + std::chrono::milliseconds(kPingWaitMs);
    for (auto &p : probes) {
        std::unique_lock<std::mutex> lock(p->mu);
        if (p->timed_out) continue;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - last_send);
        ZV_LOG(MPQ_LOG_DEBUG, "if_name %s addr %s timedwait %lld", p->if_name.c_str(),
               p->remote_text.c_str(), (long long)elapsed.count());
        p->cv.wait_until(lock, deadline, [&] { return p->timed_out; });
    }

    for (auto &p : probes) {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->count == 0) {
            if (p->timed_out)
                ZV_LOG(MPQ_LOG_WARN, "pthread_cond_timedwait Timeout, no data received count %d",
                       (int)p->count);
            else
                ZV_LOG(MPQ_LOG_ERROR, "received error. is recv timeout %d", (int)p->timed_out);
        } else {
            ZV_LOG(MPQ_LOG_DEBUG, "timestamp %lld", (long long)p->echoed_ts);
        }
        // Example: times of 1000 and 3000 microseconds give avg 2000; with no pong, avg stays
        // ACCESS_RTT_NONE.
        p->avg = p->count ? p->sum / p->count : ACCESS_RTT_NONE;
        access_item *item = p->item;
        // An item probed from several interfaces keeps the best min and avg among them.
        if (p->min < item->min_rtt) item->min_rtt = p->min;
        if (p->avg < item->avg_rtt) item->avg_rtt = p->avg;
        ZV_LOG(MPQ_LOG_INFO, "if_name:%s, remote_addr:%s, min_rtt %d avg_rtt %d",
               p->if_name.c_str(), p->remote_text.c_str(), (int)p->min, (int)p->avg);
    }

    // The loop closes each socket as it frees the registration; the no-op
    // call returns once every removal has been carried out.
    for (auto &p : probes) {
        // The probes stay allocated until probes goes out of scope after the sync call, while the
        // loop may still refer to them as callback data.
        remove_message(p->msg);
        zv_conn_destroy(p->conn);
    }
    sync_message_notify(loop, noop, nullptr);
    // Always 0, even when no probe was answered.
    return 0;
}

int choose_access_item(const access_record &record) {
    int best = -1;
    for (size_t i = 0; i < record.items.size(); i++) {
        uint64_t avg = record.items[i].avg_rtt;
        // Example: averages of 5000, ACCESS_RTT_NONE and 3000 give index 2; ties keep the earlier
        // item; the result is -1 when no item was measured.
        if (avg < ACCESS_RTT_NONE && (best < 0 || avg < record.items[(size_t)best].avg_rtt))
            best = (int)i;
    }
    return best;
}

cJSON *access_item_to_json(const access_item &item) {
    // Addresses are joined back as host:port, the form access_data_parse splits; the caller owns
    // the returned object.
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "region", item.region.c_str());
    cJSON_AddStringToObject(o, "az", item.az.c_str());
    std::string pub = item.public_addr + ":" + std::to_string(item.public_port);
    std::string det = item.detect_addr + ":" + std::to_string(item.detect_port);
    cJSON_AddStringToObject(o, "public_addr", pub.c_str());
    cJSON_AddStringToObject(o, "detect_addr", det.c_str());
    cJSON_AddNumberToObject(o, "vendor", item.vendor);
    cJSON_AddStringToObject(o, "cluster_id", item.cluster_id.c_str());
    cJSON_AddNumberToObject(o, "weight", item.weight);
    return o;
}
