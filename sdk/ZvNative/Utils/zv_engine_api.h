// ZvEngineApi: the engine's exported C interface as the bridges call it,
// behind one small interface so tests can swap in a fake that records calls.
// ZvRealEngineApi calls the library's own functions. Strings the engine
// returns are copied and freed with FreeString here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zv_engine.h"

namespace zvacc {

class ZvEngineApi {
  public:
    virtual ~ZvEngineApi() = default;
    virtual int InitLogService(zv_log_callback cb, int level) = 0;
    virtual int InitMultipathService(zv_status_callback cb) = 0;
    virtual int InitStatService(zv_stat_callback cb, uint64_t interval) = 0;
    virtual int SetupContextAcc(void *context) = 0;
    virtual int StartMultipathCore(zv_core_profile core, zv_debug_profile debug) = 0;
    virtual int StopMultipathCore() = 0;
    // A start that a stop may end while it waits for the node: StartTicket()
    // names the starts begun from now on, CancelStarts() makes every start
    // of an older ticket give up at once (StartMultipathCoreFor returns
    // -101) without waiting for the engine's lock, which the start holds.
    // A fake that does not script them starts plainly and cancels nothing.
    virtual uint64_t StartTicket() { return 0; }
    virtual void CancelStarts() {}
    virtual int StartMultipathCoreFor(uint64_t ticket, zv_core_profile core,
                                      zv_debug_profile debug) {
        (void)ticket;
        return StartMultipathCore(core, debug);
    }
    virtual int StartSocksProxy(const char *ip, int port, const char *user,
                                const char *password) = 0;
    virtual int StopSocksProxy() = 0;
    virtual int AddRule(zv_speed_mode_rule rule) = 0;
    virtual int UpdateTCPDirect(bool enable) = 0;
    virtual int UpdateUDPDirect(bool enable) = 0;
    // GetConnectionID: the result, and the id when it is 0.
    virtual int GetConnectionID(std::optional<std::string> *out) = 0;
    // GetError: the last error text, absent when the engine has none.
    virtual std::optional<std::string> GetError() = 0;

    // Registration; *out receives the engine's text when it wrote one. A
    // fake that does not script them answers -11 (no registration service)
    // and never reaches the library.
    virtual int SetupContextRegister(void *context);
    virtual int ZvRegister(const std::string &request, int env, zv_register_cache_get get,
                           zv_register_cache_set set, int timeout, std::optional<std::string> *out);
    virtual int ZvMultiRegister(const std::string &request, int env, zv_register_cache_get get,
                                zv_register_cache_set set, int timeout,
                                std::optional<std::string> *out);
    virtual int GetSlaConfig(const std::string &request, int env, int timeout,
                             std::optional<std::string> *out);
    virtual int SendMessage(const std::string &a, const std::string &b);
    // Host settings; a fake that does not script them accepts them and keeps nothing.
    virtual int ZvSetRegisterEndpoints(int env, const char *first, const char *second);
    virtual int ZvSetRegisterCaFile(const char *path);
    virtual int ZvSetNodeTrust(const char *anchors_pem, const char *pins);

    // Measurement service. A fake that does not script them accepts the
    // calls, keeps nothing and has no summary (-1).
    virtual int StartZvMetricService(void *context, int64_t acc_mode, const char *data_key,
                                     zv_metric_callbacks callbacks);
    virtual int StopZvMetricService();
    virtual int SetMetricConfig(int64_t mode, const char *json, bool is_enhanced);
    virtual int SendZvMetricAccEvent(zv_metric_acc_event event);
    virtual int SendZvMetricPhyEvent(zv_metric_phy_event event);
    virtual int AddProbeAddrs(zv_probe_addr *addrs, int32_t count);
    // *out receives the summary when the result is 0.
    virtual int GetZvMetricSummary(int64_t mode, std::optional<std::string> *out);

    // The interface the bridges use (the real library unless a test set another).
    static std::shared_ptr<ZvEngineApi> current();
    static void setCurrent(std::shared_ptr<ZvEngineApi> api);
};

class ZvRealEngineApi : public ZvEngineApi {
  public:
    int InitLogService(zv_log_callback cb, int level) override;
    int InitMultipathService(zv_status_callback cb) override;
    int InitStatService(zv_stat_callback cb, uint64_t interval) override;
    int SetupContextAcc(void *context) override;
    int StartMultipathCore(zv_core_profile core, zv_debug_profile debug) override;
    int StopMultipathCore() override;
    uint64_t StartTicket() override;
    void CancelStarts() override;
    int StartMultipathCoreFor(uint64_t ticket, zv_core_profile core,
                              zv_debug_profile debug) override;
    int StartSocksProxy(const char *ip, int port, const char *user, const char *password) override;
    int StopSocksProxy() override;
    int AddRule(zv_speed_mode_rule rule) override;
    int UpdateTCPDirect(bool enable) override;
    int UpdateUDPDirect(bool enable) override;
    int GetConnectionID(std::optional<std::string> *out) override;
    std::optional<std::string> GetError() override;
    int SetupContextRegister(void *context) override;
    int ZvRegister(const std::string &request, int env, zv_register_cache_get get,
                   zv_register_cache_set set, int timeout,
                   std::optional<std::string> *out) override;
    int ZvMultiRegister(const std::string &request, int env, zv_register_cache_get get,
                        zv_register_cache_set set, int timeout,
                        std::optional<std::string> *out) override;
    int GetSlaConfig(const std::string &request, int env, int timeout,
                     std::optional<std::string> *out) override;
    int SendMessage(const std::string &a, const std::string &b) override;
    int ZvSetRegisterEndpoints(int env, const char *first, const char *second) override;
    int ZvSetRegisterCaFile(const char *path) override;
    int ZvSetNodeTrust(const char *anchors_pem, const char *pins) override;
    int StartZvMetricService(void *context, int64_t acc_mode, const char *data_key,
                             zv_metric_callbacks callbacks) override;
    int StopZvMetricService() override;
    int SetMetricConfig(int64_t mode, const char *json, bool is_enhanced) override;
    int SendZvMetricAccEvent(zv_metric_acc_event event) override;
    int SendZvMetricPhyEvent(zv_metric_phy_event event) override;
    int AddProbeAddrs(zv_probe_addr *addrs, int32_t count) override;
    int GetZvMetricSummary(int64_t mode, std::optional<std::string> *out) override;
};

}  // namespace zvacc
