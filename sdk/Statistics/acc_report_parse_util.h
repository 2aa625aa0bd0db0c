// The engine's statistics JSON turned into the host's per-path records, and
// the session-wide pre-processing that completes them (per-interface totals
// and peaks, the aggregate record "tun") before they are delivered.
// Parsing keeps no state and runs on the engine's statistics thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// What a session keeps of its statistics: one record per interface type
// with accumulated totals and peak rates, and the highest summed rates.
class ZvAccDataPreProcessor {
  public:
    static ZvAccDataPreProcessor &shared();

    // Merges one parsed report and completes its records: each takes its
    // type's totals and peaks, and the aggregate record "tun" is appended.
    void preProcessAccData(AccReportComponent &accInfo, int64_t intervel);
    // A new session: forgets records and maxima.
    void reset();

    std::vector<std::shared_ptr<ZvPathDetail>> pathDetails() const;
    int64_t maxRx() const;
    int64_t maxTx() const;

  private:
    mutable std::recursive_mutex lock_;
    std::vector<std::shared_ptr<ZvPathDetail>> pathDetails_;  // at most 20
    int64_t maxRx_ = 0;
    int64_t maxTx_ = 0;
};

}  // namespace zvacc
