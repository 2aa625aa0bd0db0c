// The engine's statistics JSON turned into the host's per-path records
// (the session summary completes them with per-interface totals, peaks and
// the aggregate record "tun" before they are delivered). Parsing keeps no
// state and runs on the engine's statistics thread.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_path_detail.h"

namespace zvacc {

// The packet counts of a record, which the host does not see.
struct ZvPathDetailAccess {
    static int64_t RxPackets(const ZvPathDetail &d) { return d.rxPackets_; }
    static int64_t TxPackets(const ZvPathDetail &d) { return d.txPackets_; }
};

// JSON forms (the twelve field names; "tRx", "tTx", "pathDetails"). Reading
// requires every key; absent otherwise.
nlohmann::ordered_json zv_path_detail_to_json(const ZvPathDetail &d);
std::shared_ptr<ZvPathDetail> zv_path_detail_from_json(const nlohmann::json &j);
nlohmann::ordered_json zv_report_component_to_json(const AccReportComponent &c);
std::shared_ptr<AccReportComponent> zv_report_component_from_json(const nlohmann::json &j);

class AccReportParseUtil {
  public:
    // One report against the given local interfaces. An error when the JSON
    // cannot be read as a report; a null component when no sample gave a
    // record. Rates are the interval's bytes divided by intervel seconds; an
    // interval below 1 gives rates of 0.
    static ZvResult<std::shared_ptr<AccReportComponent>> parseFrom(
        const std::string &data, int64_t intervel, const std::vector<ZvInterfaceInfo> &interfaces);
    // The same against the network monitor's current interfaces (waits for its first path).
    static ZvResult<std::shared_ptr<AccReportComponent>> parseFrom(const std::string &data,
                                                                   int64_t intervel);
};

}  // namespace zvacc
