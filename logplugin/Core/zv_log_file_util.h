// zv_log_file_util: where the log plug-in keeps its files in this process,
// which files belong to today, and the upload archive.
//
// Folder B holds logs/ (the writer's day files), holding/ (today's files
// taken out of the writer's way for the next archive) and uploading/
// (made anew for every archive, holding logfile.zip). The host app in VPN
// mode also reads the extension's B in the app-group container, and holds the
// extension's files in that folder's own holding/.
//
// No lock of its own: the log client calls it under its upload lock, with
// holdOwnFiles() while its writer is closed.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zvlog/zv_log_setting.h"

namespace zvacc {

class ZvLogFileUtil {
  public:
    using Clock = std::function<time_t()>;

    // Fixes the folders and the prefix; creates nothing on disk. A missing or
    // refused group id is a diagnostic: the extension then keeps its files in
    // its own Documents folder, and the app archives only its own files.
    explicit ZvLogFileUtil(const ZvLogClientSetting &setting, Clock now = nullptr);

    const std::string &logBasePath() const { return logBasePath_; }
    const std::string &filePrefix() const { return filePrefix_; }
    const std::optional<std::string> &vpnLogBasePath() const { return vpnLogBasePath_; }
    std::string logFolder() const { return logBasePath_ + "/logs"; }

    // "YYYYMMDD" of the clock in the local time zone.
    std::string todayText() const;
    // Today's day files of one writer in a logs folder, sorted: regular files
    // named <prefix>_YYYYMMDD.quill or <prefix>_YYYYMMDD_<n>.quill.
    static std::vector<std::string> todayFiles(const std::string &logDir,
                                               const std::string &prefix,
                                               const std::string &today);

    // Moves today's files of this process's writer into B/holding/. Call with
    // the writer closed. False when a move failed (the file stays in logs/).
    bool holdOwnFiles();

    // The archive of every held file, the app's first, each group sorted; the
    // extension's today's files are held first. Removes held files older than
    // the expiry. No archive: the VPN extension, nothing held, a folder or
    // zip failure (each with its diagnostic).
    std::optional<std::string> prepareUploadingFile();

    // Deletes the files of the last archive that still have the size and
    // modification time they had when zipped; the others stay for the next one.
    void removeLogfiles();

    // The files zipped by the last prepareUploadingFile(), in archive order.
    std::vector<std::string> archivedPaths() const;

    // Creates an archive at zipPath of the files under their base names.
    static bool zipFiles(const std::string &zipPath, const std::vector<std::string> &files);

  private:
    struct Archived {
        std::string path;
        off_t size;
        struct timespec mtime;
    };
    static std::string joinSubPath(const std::string &dir, const std::string &sub);
    bool holdFiles(const std::string &base, const std::string &prefix);
    void dropExpiredHeld(const std::string &base);
    std::vector<std::string> heldFiles(const std::string &base) const;
    std::optional<std::string> createUploadingFolder();

    ZvLogClientSetting setting_;
    Clock now_;
    std::string logBasePath_;
    std::string filePrefix_;
    std::optional<std::string> vpnLogBasePath_;
    std::vector<Archived> archived_;
};

}  // namespace zvacc
