// zv_path_monitor: the device's network path, as the SDK's network monitor
// reads it. ZvSystemPathMonitor watches the kernel's link and IPv4 address
// announcements (NETLINK_ROUTE) on a thread of its own and, after each burst,
// delivers the path rebuilt from getifaddrs on the queue given to start();
// the first path is delivered at once. Interface kinds come from the
// zv_if_kind classifier. ZvFakePathMonitor delivers what the test tells it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_queue.h"

namespace zvacc {

enum class ZvPathStatus { satisfied, unsatisfied, requiresConnection };
enum class ZvNwInterfaceType { other, wifi, cellular, wiredEthernet, loopback };

struct ZvNwInterface {
    std::string name;
    ZvNwInterfaceType type = ZvNwInterfaceType::other;
    bool operator==(const ZvNwInterface &) const = default;
};

struct ZvNwPath {
    ZvPathStatus status = ZvPathStatus::unsatisfied;
    bool isExpensive = false;
    std::vector<ZvNwInterface> availableInterfaces;
    bool operator==(const ZvNwPath &) const = default;
};

// One entry of the system's interface-address list.
struct ZvIfAddress {
    std::string name;
    int family = 0;       // AF_INET, AF_INET6 ...; 0 for an entry without address
    std::string address;  // numeric host text; empty when it could not be made
};

class ZvPathMonitor {
  public:
    using Handler = std::function<void(const ZvNwPath &)>;
    virtual ~ZvPathMonitor() = default;
    // Starts delivering paths to handler on queue; called once.
    virtual void start(std::shared_ptr<ZvQueue> queue, Handler handler) = 0;
    // The latest path (unsatisfied before the first).
    ZvNwPath currentPath();
    // getifaddrs, in the system's order.
    virtual std::vector<ZvIfAddress> interfaceAddresses() = 0;

  protected:
    // Where start() sends the paths.
    void setHandler(std::shared_ptr<ZvQueue> queue, Handler handler);
    // Makes path the current one and queues it to the handler (once set).
    void publish(const ZvNwPath &path);

  private:
    std::mutex mu_;
    ZvNwPath current_;
    std::shared_ptr<ZvQueue> queue_;
    Handler handler_;
};

class ZvSystemPathMonitor : public ZvPathMonitor {
  public:
    ZvSystemPathMonitor() = default;
    ~ZvSystemPathMonitor() override;
    void start(std::shared_ptr<ZvQueue> queue, Handler handler) override;
    std::vector<ZvIfAddress> interfaceAddresses() override;

    // The path the interface list gives now: every interface that is up and
    // running with an IPv4 address, loopback excluded; satisfied when one of
    // them is not loopback; expensive when cellular is the only kind.
    static ZvNwPath buildPath(const std::vector<ZvIfAddress> &addrs);
    static std::vector<ZvIfAddress> systemAddresses(bool upOnly);

  private:
    void deliver();
    void run(int nlfd);
    int stop_fd_ = -1;
    int kind_watch_ = 0;  // the host naming a link's kind rebuilds the path
    std::thread thread_;
};

class ZvFakePathMonitor : public ZvPathMonitor {
  public:
    void start(std::shared_ptr<ZvQueue> queue, Handler handler) override;
    std::vector<ZvIfAddress> interfaceAddresses() override;

    // Makes path the current one and delivers it (once started).
    void deliver(const ZvNwPath &path);
    void setAddresses(std::vector<ZvIfAddress> addrs);

  private:
    std::mutex mu_;
    std::vector<ZvIfAddress> addrs_;
};

}  // namespace zvacc
