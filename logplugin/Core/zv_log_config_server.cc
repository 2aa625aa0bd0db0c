/*
 * Fetches the upload policy with one blocking POST and keeps the three settable base URLs that it
 * can target. A fetch reads the current base for host_ under the hosts mutex. It refuses
 * placeholder hosts and calls made on a serial completion queue. Otherwise it builds an archive
 * name from the data key and the clock, then waits on a semaphore until a success or error handler
 * fills the shared Slots.
 */
#include "logplugin/Core/zv_log_config_server.h"

#include <cctype>
#include <mutex>
#include <semaphore>
#include <string_view>

#include "logplugin/Network/zv_http_manager.h"

namespace zvacc {

namespace {

// Guards g_hosts: hosts may be set, reset and read from different threads.
std::mutex g_hosts_mutex;
const char *const kDefaultHosts[3] = {"https://logcfg.test.zvacc.invalid",
                                      "https://logcfg.pre.zvacc.invalid",
                                      "https://logcfg.zvacc.invalid"};
// Never destroyed: uploads still queued when the process exits read them.
std::string *const g_hosts = new std::string[3]{kDefaultHosts[0], kDefaultHosts[1], kDefaultHosts[2]};

// "https://" and host[:port]: a host name or IPv4 address, a port 1-65535.
bool valid_base_url(const std::string &url) {
    constexpr std::string_view kScheme = "https://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
    std::string rest = url.substr(kScheme.size());
    // The last colon separates the port. With no colon, substr(0, npos) makes the whole remainder
    // the host. Only letters, digits, '.' and '-' pass, so a path, user info or bracketed IPv6
    // host is refused.
    size_t colon = rest.rfind(':');
    std::string host = rest.substr(0, colon);
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-') return false;
    if (colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        // At most five digits before stoi, so it cannot overflow. "0" and "70000" both fail the
        // range check.
        if (port.empty() || port.size() > 5) return false;
        for (char c : port)
            if (!isdigit((unsigned char)c)) return false;
        int p = std::stoi(port);
        if (p < 1 || p > 65535) return false;
    }
    return true;
}

// The host of a base URL ends in ".invalid": one of the built-in placeholders.
bool is_placeholder(const std::string &url) {
    constexpr std::string_view kSuffix = ".invalid";
    size_t colon = url.rfind(':');
    // The colon must come after index 5 to mark a port. The colon at index 5 belongs to "https:",
    // so with no port the whole URL is checked.
    std::string host = colon != std::string::npos && colon > 5 ? url.substr(0, colon) : url;
    return host.size() >= kSuffix.size() &&
           host.compare(host.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

std::optional<ZvError> zvLogConfigSetHosts(const std::string &test, const std::string &pre,
                                           const std::string &product) {
    const std::string *given[3] = {&test, &pre, &product};
    // All three are checked before any is stored, so one bad URL leaves every host unchanged. An
    // empty string keeps the current value for its slot.
    for (const std::string *url : given)
        if (!url->empty() && !valid_base_url(*url))
            return zvLogPluginError(-1, "log policy host \"" + url->substr(0, 100) +
                                            "\" is not https://host or https://host:port");
    std::lock_guard<std::mutex> lock(g_hosts_mutex);
    for (int i = 0; i < 3; i++)
        if (!given[i]->empty()) g_hosts[i] = *given[i];
    return std::nullopt;
}

void zvLogConfigResetHosts() {
    std::lock_guard<std::mutex> lock(g_hosts_mutex);
    for (int i = 0; i < 3; i++) g_hosts[i] = kDefaultHosts[i];
}

std::string ZvLogConfigServer::hostRawValue(Host host) {
    std::lock_guard<std::mutex> lock(g_hosts_mutex);
    return g_hosts[static_cast<int>(host)];
}

// Compares with the current values in test, pre, product order, so duplicates resolve to the
// earliest.
std::optional<ZvLogConfigServer::Host> ZvLogConfigServer::hostFromRaw(const std::string &raw) {
    for (Host h : {Host::testHost, Host::preHost, Host::productHost})
        if (hostRawValue(h) == raw) return h;
    return std::nullopt;
}

ZvLogConfigServer::ZvLogConfigServer()
    : manager_(&ZvHttpManager::shared()), clock_([] { return std::chrono::system_clock::now(); }) {}

ZvLogConfigServer::ZvLogConfigServer(ZvHttpManager *manager, Clock clock)
    : manager_(manager), clock_(std::move(clock)) {}

std::string ZvLogConfigServer::archiveName(const std::string &dataKey,
                                           std::chrono::system_clock::time_point now) {
    // Six characters, not bytes: stop before the seventh UTF-8 lead byte.
    size_t end = 0;
    int chars = 0;
    while (end < dataKey.size()) {
        // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) count as characters.
        // "abcdefgh" ends at 6. A key of six two-byte characters ends at byte 12, keeping all
        // twelve bytes.
        if (((unsigned char)dataKey[end] & 0xC0) != 0x80) {
            if (chars == 6) break;
            chars++;
        }
        end++;
    }
    // duration_cast truncates toward zero; 64-bit seconds always fit.
    int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return "acc_log_ios_" + dataKey.substr(0, end) + "_" + std::to_string(seconds) + ".zip";
}

ZvResult<ZvLogConfig> ZvLogConfigServer::loadConfigSync(const std::string &dataKey,
                                                        const std::string &deviceId) {
    using R = ZvResult<ZvLogConfig>;
    ZvQueue &queue = manager_->completionQueue();
    auto *concurrent = dynamic_cast<ZvConcurrentQueue *>(&queue);
    // Refused when the caller is on the completion queue and it is serial. The wait below would
    // then occupy that queue's only slot.
    if (queue.isCurrent() && (!concurrent || concurrent->width() == 1))
        return R::fail(zvLogPluginError(-1, "called on the completion queue"));

    std::string base = hostRawValue(host_);
    if (is_placeholder(base))
        return R::fail(zvLogPluginError(-1, "log policy host " + base.substr(8) +
                                                " is a placeholder: set the log policy hosts "
                                                "(zvLogConfigSetHosts)"));
    std::string name = archiveName(dataKey, clock_());
    struct Slots {
        std::optional<ZvLogConfig> result;
        std::optional<ZvError> error;
        std::binary_semaphore done{0};
    };
    // Slots is shared with the handlers, so they stay valid however long the wait lasts.
    auto slots = std::make_shared<Slots>();
    std::string url = base + "/zv/getLogConfig";
    std::map<std::string, std::string> params = {
        {"data_key", dataKey}, {"uuid", deviceId}, {"file_name", name}};
    std::shared_ptr<ZvSessionTask> task = manager_->dataTask<ZvLogConfigResponse>(
        ZvMethod::post(), url, params, ZvParamsEncodeType::json, std::nullopt,
        [slots](const ZvHTTPURLResponse &, const ZvLogConfigResponse &reply) {
            slots->result = reply.logConfig;
            slots->done.release();
        },
        [slots](const ZvError &error) {
            slots->error = error;
            slots->done.release();
        });
    if (task) task->resume();
    // Blocks until exactly one handler has filled its slot and released the semaphore.
    slots->done.acquire();
    if (slots->error) return R::fail(*slots->error);
    return R::ok(*slots->result);
}

}  // namespace zvacc
