/*
 * Locates and removes the registration cache file in a fixed folder under the platform's documents
 * directory.
 */
#include "sdk/PublicCloud/zv_file_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/zv_data_root.h"

namespace zvacc {

namespace {
std::string folder() { return zv_documents_directory() + "/kestrune/zvacc"; }
}  // namespace

std::string ZvFileStore::getFilePath(const std::string &fileName) {
    std::string dir = folder();
    // The folder is made again on each call, and its result is not checked here.
    zv_make_dirs(dir);
    return dir + "/" + fileName;
}

std::optional<ZvError> ZvFileStore::deleteCacheFileIfNeed(const std::string &fileName) {
    std::string path = folder() + "/" + fileName;
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    // errno is saved at once, because building the message calls functions that may change it.
    int err = errno;
    return ZvError("file error", err, "removing " + path + " failed: " + strerror(err),
                   std::nullopt);
}

}  // namespace zvacc
