// The registration cache file's place: "<Documents>/kestrune/zvacc/<name>",
// Documents being the folder of that name under the data root
// (platform/zv_data_root.h). Class-level operations only; any thread.
#pragma once

#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

inline constexpr const char *kZvCacheFileName = "ZvAccFile.kestrune";

class ZvFileStore {
  public:
    // The file's path; makes its folder (mode 0700) when missing. A folder
    // that cannot be made is ignored: writing the file fails later instead.
    static std::string getFilePath(const std::string &fileName);
    // Removes the file when it exists; a missing file is no error.
    static std::optional<ZvError> deleteCacheFileIfNeed(const std::string &fileName);
};

}  // namespace zvacc
