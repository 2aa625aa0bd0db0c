/*
 * Keeps the plug-in's log files on disk. Day files named "<prefix>_<date>[_<index>].quill" sit
 * under "<base>/logs". Before a send, today's files are renamed into "<base>/holding" under free
 * names. prepareUploadingFile drops expired held files, zips the rest into
 * "<base>/uploading/logfile.zip", and records each file's size and modification time.
 * removeLogfiles then deletes only the files whose size and time are unchanged. An app running
 * with a VPN also collects the extension's files from the app-group container.
 */
#include "logplugin/Core/zv_log_file_util.h"

#include <minizip/zip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "logplugin/Core/zv_log_diag.h"
#include "platform/zv_data_root.h"

namespace fs = std::filesystem;

namespace zvacc {

static const char kExtPrefix[] = "AccLog_Extension";
static const char kAppPrefix[] = "AccLog_App";

// Avoids a doubled slash: ("a", "/x") and ("a", "x") both give "a/x".
std::string ZvLogFileUtil::joinSubPath(const std::string &dir, const std::string &sub) {
    if (!sub.empty() && sub[0] == '/') return dir + sub;
    return dir + "/" + sub;
}

ZvLogFileUtil::ZvLogFileUtil(const ZvLogClientSetting &setting, Clock now)
    : setting_(setting), now_(now ? std::move(now) : Clock([] { return time(nullptr); })) {
    bool ext = setting.target() == ZvRunTarget::extension;
    filePrefix_ = ext ? kExtPrefix : kAppPrefix;
    std::string documents = joinSubPath(zv_documents_directory(), setting.logSubPath());
    std::string group;
    // Trace: for an extension with a resolvable group, logs live in the group container. For an
    // app with VPN accType, its own logs stay in documents and the group path becomes
    // vpnLogBasePath_, from which the extension's files are collected. Otherwise only documents is
    // used.
    if (ext || setting.accType() == AccType::vpn) {
        const std::optional<std::string> &id = setting.appGroupId();
        if (!id || id->empty()) {
            ZV_LOG_DIAG("Please set AppGroupId first!");
        } else if (std::string c = zv_app_group_container(*id); c.empty()) {
            ZV_LOG_DIAG("Please set a valid AppGroupId!");
        } else {
            group = joinSubPath(c, setting.logSubPath());
        }
    }
    logBasePath_ = ext && !group.empty() ? group : documents;
    if (!ext && !group.empty()) vpnLogBasePath_ = group;
}

std::string ZvLogFileUtil::todayText() const {
    time_t t = now_();
    struct tm tm;
    localtime_r(&t, &tm);
    char text[48];
    // Local date as eight zero-padded digits: year, month, day.
    snprintf(text, sizeof(text), "%04d%02d%02d", 1900 + tm.tm_year, 1 + tm.tm_mon, tm.tm_mday);
    return text;
}

static bool allDigits(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a day file (or a held copy of one) stands in writing order:
// "<prefix>_<date>[_<index>][-<hold>].quill". A later hold of the same day
// gets "-2", "-3"...; the unnumbered one was held first. Names of any other
// shape come after, bytewise.
struct DayFileOrder {
    bool other = true;
    std::string date;
    unsigned long hold = 1, index = 0;
    std::string name;

    static unsigned long number(const std::string &digits) {
        // More than nine digits are capped at 999999999 so stoul cannot overflow.
        return digits.size() > 9 ? 999999999ul : std::stoul(digits);
    }
    // Trace: "AccLog_App_<date>_3-2.quill" gives hold 2 and index 3. Without "-n", hold stays 1,
    // so the first held copy sorts before "-2". Any shape that fails to parse keeps other true.
    explicit DayFileOrder(const std::string &path) : name(fs::path(path).filename().string()) {
        const std::string ext = ".quill";
        if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            return;
        std::string stem = name.substr(0, name.size() - ext.size());
        if (size_t dash = stem.rfind('-'); dash != std::string::npos && allDigits(stem.substr(dash + 1))) {
            hold = number(stem.substr(dash + 1));
            stem.resize(dash);
        }
        size_t us = stem.rfind('_');
        if (us == std::string::npos) return;
        std::string last = stem.substr(us + 1);
        // When the last segment is not an 8-digit date, it is read as the index, and the date must
        // be the segment before it.
        if (last.size() != 8 || !allDigits(last)) {
            if (!allDigits(last)) return;
            index = number(last);
            stem.resize(us);
            us = stem.rfind('_');
            if (us == std::string::npos) return;
            last = stem.substr(us + 1);
            if (last.size() != 8 || !allDigits(last)) return;
        }
        date = last;
        other = false;
    }
    bool operator<(const DayFileOrder &o) const {
        // other is false for parsed names and false sorts before true, so recognized files come
        // first. name breaks ties.
        return std::tie(other, date, hold, index, name) <
               std::tie(o.other, o.date, o.hold, o.index, o.name);
    }
};

// Oldest first: by date, then by hold, then by index within the day.
static void sortDayFiles(std::vector<std::string> &paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        return DayFileOrder(a) < DayFileOrder(b);
    });
}

// Returns "<prefix>_<today>.quill" and "<prefix>_<today>_<digits>.quill" files, oldest first.
// Symlinks and other file types are skipped. A missing directory returns an empty list without a
// diagnostic.
std::vector<std::string> ZvLogFileUtil::todayFiles(const std::string &logDir,
                                                   const std::string &prefix,
                                                   const std::string &today) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(logDir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) ZV_LOG_DIAG("error: " + ec.message());
        return out;
    }
    const std::string head = prefix + "_" + today;
    const std::string ext = ".quill";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        std::string name = it->path().filename().string();
        if (name.size() < head.size() + ext.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        std::string mid = name.substr(head.size(), name.size() - head.size() - ext.size());
        if (!mid.empty() && !(mid[0] == '_' && allDigits(mid.substr(1)))) continue;
        out.push_back(logDir + "/" + name);
    }
    if (ec) ZV_LOG_DIAG("error: " + ec.message());
    sortDayFiles(out);
    return out;
}

// A free name in dir for base: base itself, else "-2", "-3"... before ".quill".
static std::string freeName(const std::string &dir, const std::string &base) {
    // freeName example: if "x.quill" and "x-2.quill" exist, the result is "x-3.quill". lstat
    // counts a dangling symlink as taken too.
    std::string stem = base, ext;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
        stem = base.substr(0, dot);
        ext = base.substr(dot);
    }
    std::string path = dir + "/" + base;
    struct stat st;
    for (int n = 2; lstat(path.c_str(), &st) == 0; ++n)
        path = dir + "/" + stem + "-" + std::to_string(n) + ext;
    return path;
}

bool ZvLogFileUtil::holdFiles(const std::string &base, const std::string &prefix) {
    // Returns true when there is nothing to hold. A failed rename is reported but the remaining
    // files are still moved, and the result is false.
    std::vector<std::string> files = todayFiles(base + "/logs", prefix, todayText());
    if (files.empty()) return true;
    std::string holding = base + "/holding";
    if (!zv_make_dirs(holding)) {
        ZV_LOG_DIAG("error: cannot make " + std::string("holding folder"));
        return false;
    }
    bool ok = true;
    for (const std::string &f : files) {
        std::string to = freeName(holding, fs::path(f).filename().string());
        if (rename(f.c_str(), to.c_str()) != 0) {
            ZV_LOG_DIAG("error: " + std::string(strerror(errno)));
            ok = false;
        }
    }
    return ok;
}

bool ZvLogFileUtil::holdOwnFiles() {
    // The VPN extension holds nothing. The app side holds its files through vpnLogBasePath_ at
    // archive time.
    if (setting_.accType() == AccType::vpn && setting_.target() == ZvRunTarget::extension)
        return true;
    return holdFiles(logBasePath_, filePrefix_);
}

void ZvLogFileUtil::dropExpiredHeld(const std::string &base) {
    time_t now = now_();
    for (const std::string &f : heldFiles(base)) {
        struct stat st;
        // Removed only when strictly older than the limit. With a limit of 86400, a file 90000 s
        // old is removed and one exactly 86400 s old is kept.
        if (stat(f.c_str(), &st) == 0 && now - st.st_mtim.tv_sec > setting_.logExpiredSeconds())
            unlink(f.c_str());
    }
}

std::vector<std::string> ZvLogFileUtil::heldFiles(const std::string &base) const {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(base + "/holding", ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (it->is_regular_file(sec) && !it->is_symlink(sec)) out.push_back(it->path().string());
    }
    sortDayFiles(out);
    return out;
}

std::optional<std::string> ZvLogFileUtil::createUploadingFolder() {
    std::string path = logBasePath_ + "/uploading";
    std::error_code ec;
    // Clears the archive from any previous run. A missing folder is not an error.
    fs::remove_all(path, ec);
    if (ec) {
        ZV_LOG_DIAG("error: " + ec.message());
        return std::nullopt;
    }
    if (!zv_make_dirs(path)) {
        ZV_LOG_DIAG("error: cannot create the uploading folder");
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> ZvLogFileUtil::prepareUploadingFile() {
    // Cleared first, so a failed prepare leaves removeLogfiles nothing to delete.
    archived_.clear();
    if (setting_.accType() == AccType::vpn && setting_.target() == ZvRunTarget::extension) {
        ZV_LOG_DIAG("The VPN side does not allow uploading logs");
        return std::nullopt;
    }
    std::optional<std::string> folder = createUploadingFolder();
    if (!folder) return std::nullopt;
    // The extension's files are held here, since the extension never holds its own.
    if (vpnLogBasePath_) holdFiles(*vpnLogBasePath_, kExtPrefix);
    dropExpiredHeld(logBasePath_);
    if (vpnLogBasePath_) dropExpiredHeld(*vpnLogBasePath_);
    std::vector<std::string> files = heldFiles(logBasePath_);
    if (vpnLogBasePath_) {
        std::vector<std::string> ext = heldFiles(*vpnLogBasePath_);
        files.insert(files.end(), ext.begin(), ext.end());
    }
    if (files.empty()) {
        ZV_LOG_DIAG("no current day log");
        return std::nullopt;
    }
    // Sizes and times before zipping: a file that grows meanwhile differs at removal.
    std::vector<Archived> taken;
    for (const std::string &f : files) {
        struct stat st;
        // A file that vanished since listing is left out of both the archive and the record.
        if (stat(f.c_str(), &st) != 0) continue;
        taken.push_back({f, st.st_size, st.st_mtim});
    }
    std::vector<std::string> paths;
    for (const Archived &a : taken) paths.push_back(a.path);
    std::string zip = *folder + "/logfile.zip";
    if (paths.empty() || !zipFiles(zip, paths)) return std::nullopt;
    // Set only after the zip was written, so only files that went into the archive are candidates
    // for removal.
    archived_ = std::move(taken);
    return zip;
}

void ZvLogFileUtil::removeLogfiles() {
    for (const Archived &a : archived_) {
        struct stat st;
        if (stat(a.path.c_str(), &st) != 0) continue;
        // A file whose size or modification time differs from the record was written after
        // zipping, so it is kept.
        if (st.st_size != a.size || st.st_mtim.tv_sec != a.mtime.tv_sec ||
            st.st_mtim.tv_nsec != a.mtime.tv_nsec)
            continue;
        if (unlink(a.path.c_str()) != 0) {
            ZV_LOG_DIAG("error: " + std::string(strerror(errno)));
            // Stops at the first unlink failure. The record is cleared either way, so the
            // remaining files stay on disk.
            break;
        }
    }
    archived_.clear();
}

std::vector<std::string> ZvLogFileUtil::archivedPaths() const {
    std::vector<std::string> out;
    for (const Archived &a : archived_) out.push_back(a.path);
    return out;
}

// Streams each file into its own entry in 64 KiB chunks, named by file name only. The final
// argument requests zip64. The first failure stops the loop, and the archive is closed in every
// case before false is returned.
bool ZvLogFileUtil::zipFiles(const std::string &zipPath, const std::vector<std::string> &files) {
    zipFile zf = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (!zf) {
        ZV_LOG_DIAG("error: cannot create the archive");
        return false;
    }
    bool ok = true;
    std::vector<char> buf(64 * 1024);
    for (const std::string &f : files) {
        FILE *in = fopen(f.c_str(), "rb");
        if (!in) {
            ZV_LOG_DIAG("error: " + std::string(strerror(errno)));
            ok = false;
            break;
        }
        zip_fileinfo info{};
        struct stat st;
        // If fstat fails, the entry keeps the zeroed date from info{}.
        if (fstat(fileno(in), &st) == 0) {
            struct tm tm;
            localtime_r(&st.st_mtime, &tm);
            info.tmz_date = {(uInt)tm.tm_sec, (uInt)tm.tm_min, (uInt)tm.tm_hour,
                             (uInt)tm.tm_mday, (uInt)tm.tm_mon, (uInt)(tm.tm_year + 1900)};
        }
        std::string name = fs::path(f).filename().string();
        if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) != ZIP_OK) {
            fclose(in);
            ok = false;
            break;
        }
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
            if (zipWriteInFileInZip(zf, buf.data(), (unsigned)n) != ZIP_OK) {
                ok = false;
                break;
            }
        }
        if (ferror(in)) ok = false;
        fclose(in);
        if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
        if (!ok) break;
    }
    if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
    if (!ok) ZV_LOG_DIAG("error: the archive could not be written");
    return ok;
}

}  // namespace zvacc
