// ZvPathDetail: the statistics of one path over one statistics interval, as
// the host receives them in onAccDataUpdate. Rates are bytes per second over
// the interval; totals and peaks are per kind of local interface for the
// session. Each delivered list ends with the aggregate record "tun" (type acc).
#pragma once

#include <cstdint>
#include <string>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZVACC_API ZvPathDetail {
  public:
    ZvPathDetail(int64_t rxBytes, int64_t txBytes, float lost, int64_t RTT, ZvInterfaceType type,
                 std::string InterfaceName, int64_t RxPackets, int64_t TxPackets,
                 int64_t TotalRxBytes, int64_t TotalTxBytes);

    int64_t rxBytes() const { return rxBytes_; }  // receive rate
    int64_t txBytes() const { return txBytes_; }  // send rate
    float lost() const { return lost_; }          // per cent
    ZvInterfaceType type() const { return type_; }
    const std::string &InterfaceName() const { return interfaceName_; }

    int64_t RTT = 0;  // milliseconds
    int64_t TotalRxBytes = 0;
    int64_t TotalTxBytes = 0;
    int64_t peakRxBytes = 0;
    int64_t peakTxBytes = 0;

    // "{rxBytes: 1, txBytes: 2, lost: 5.0, RTT: 40, type: wifi, InterfaceName: wl0,
    // TotalRxBytes: .., TotalTxBytes: .., peakRxBytes: .., peakTxBytes: .. }"
    std::string description() const;

  private:
    friend struct ZvPathDetailAccess;  // the SDK's packet counts
    int64_t rxBytes_;
    int64_t txBytes_;
    float lost_;
    ZvInterfaceType type_;
    std::string interfaceName_;
    int64_t rxPackets_;
    int64_t txPackets_;
};

}  // namespace zvacc
