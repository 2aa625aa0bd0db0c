/*
 * Resolves the data root from the environment on every call, builds paths under it, checks single
 * path components and creates chains of folders.
 */
#include "platform/zv_data_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace zvacc {

std::string zv_data_root() {
    // An empty variable is skipped just like an unset one.
    if (const char *d = getenv("ZV_DATA_DIR"); d && *d) return d;
    if (const char *x = getenv("XDG_DATA_HOME"); x && *x) return x;
    if (const char *h = getenv("HOME"); h && *h) return std::string(h) + "/.local/share";
    return "/tmp";
}

std::string zv_documents_directory() { return zv_data_root() + "/Documents"; }

bool zv_safe_name(const std::string &name) {
    // Only the exact names "." and ".." are rejected, so "..." and names beginning with a dot
    // pass; the allowed characters are ASCII only.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

std::string zv_app_group_container(const std::string &groupId) {
    if (!zv_safe_name(groupId)) return "";
    return zv_data_root() + "/app-groups/" + groupId;
}

bool zv_make_dirs(const std::string &dir) {
    // Each prefix that ends before a '/' is made, then the whole path; starting at 1 skips the
    // root of an absolute path, so "/a/b" makes "/a" and then "/a/b". Existing folders give EEXIST
    // and keep their mode.
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos == dir.size() || dir[pos] == '/') {
            std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    // mkdir also returns EEXIST for an existing file, so this stat confirms the path is really a
    // directory.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zvacc
