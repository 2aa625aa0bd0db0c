// Cache folder, numbered day files, past-day queries, the one-shot flush of
// another process's cache file, and dumps.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tamsel/comm/thread/lock.h"
#include "tamsel/comm/time_utils.h"
#include "tamsel/quill/src/appender_internal.h"
#include "tamsel/quill/src/log_base_buffer.h"
#include "tamsel/quill/src/quiller_appender.h"

using tamsel::comm::ScopedLock;
namespace fs = boost::filesystem;

// Day files end in this extension; it is compared without its dot, so a name only has to end in
// "quill" to match.
static const char kLogExt[] = "quill";
// __CacheLogs accepts the cache folder only when more than this minus one byte is free, so exactly
// 1 GiB free is enough.
static const uintmax_t kCacheMinAvailable = 1ULL * 1024 * 1024 * 1024;
static const time_t kOneDay = 24 * 60 * 60;

// Builds prefix, an underscore and the local date as eight digits; month and day are zero-padded,
// so tm_mon 2 and tm_mday 5 become "03" and "05".
static std::string DatedPrefix(time_t t, const char* prefix) {
    struct tm tm;
    localtime_r(&t, &tm);
    char text[1024];
    snprintf(text, sizeof(text), "%s_%d%02d%02d", prefix, 1900 + tm.tm_year, 1 + tm.tm_mon,
             tm.tm_mday);
    return text;
}

static bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Appends bare file names, not paths, of regular files in dir that start with fileprefix and end
// with ext. A missing folder adds nothing, and an iteration error stops the scan with the names
// found so far kept.
void QuillerAppender::__GetFileNamesByPrefix(const std::string& dir, const std::string& fileprefix,
                                             const std::string& ext,
                                             std::vector<std::string>& out) {
    boost::system::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code ec2;
        if (!fs::is_regular_file(it->status(ec2))) continue;
        std::string name = it->path().filename().string();
        if (name.compare(0, fileprefix.size(), fileprefix) == 0 && EndsWith(name, ext))
            out.push_back(name);
    }
}

// Finds the highest index in use for one dated prefix across the log and cache folders. If that
// file is over the size limit, the next index is returned. With x.quill, x_1.quill and x_2.quill,
// the sort puts x_2.quill first, so the index is 2, and 3 if x_2.quill is too big.
long QuillerAppender::__GetNextFileIndex(const std::string& fileprefix, const std::string& ext) {
    std::vector<std::string> names;
    __GetFileNamesByPrefix(config_.logdir, fileprefix, ext, names);
    if (!config_.cachedir.empty()) __GetFileNamesByPrefix(config_.cachedir, fileprefix, ext, names);
    if (names.empty()) return 0;
    // Greatest first: a longer name is greater, equal lengths compare byte-wise.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Length first, so x_10 ranks above x_9, which a plain byte compare would get wrong.
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    });
    const std::string& last = names.front();
    size_t dot = last.rfind(std::string(".") + ext);
    long index = 0;
    if (dot != std::string::npos && dot >= fileprefix.size()) {
        std::string middle = last.substr(fileprefix.size(), dot - fileprefix.size());
        // A plain name without an index leaves the middle empty, which gives index 0.
        if (!middle.empty() && middle[0] == '_') middle.erase(0, 1);
        index = middle.empty() ? 0 : strtol(middle.c_str(), nullptr, 10);
    }
    uintmax_t size = 0;
    boost::system::error_code ec;
    // The same name may exist in both folders; the sizes are added, since both copies end up in
    // one day file.
    uintmax_t s = fs::file_size(fs::path(config_.logdir) / last, ec);
    if (!ec) size += s;
    if (!config_.cachedir.empty()) {
        s = fs::file_size(fs::path(config_.cachedir) / last, ec);
        if (!ec) size += s;
    }
    // Strictly greater, so a file exactly at the limit keeps its index.
    if (size > max_file_size_.load()) ++index;
    return index;
}

std::string QuillerAppender::__MakeLogFileNamePath(time_t t, const std::string& dir,
                                                   const char* prefix, const char* ext) {
    std::string dated = DatedPrefix(t, prefix);
    // With no size limit (0), no folder is scanned and the name never carries an index; index 0 is
    // also written without a suffix.
    long index = max_file_size_.load() > 0 ? __GetNextFileIndex(dated, ext) : 0;
    std::string path = dir + "/" + dated;
    if (max_file_size_.load() > 0 && index > 0) path += "_" + std::to_string(index);
    path += std::string(".") + ext;
    if (path.size() > 1023) path.resize(1023);
    return path;
}

// True only when a cache folder and a positive cache_days are set, today's day file is not already
// in the log folder, and the cache folder has room. Any error from the space query gives false.
bool QuillerAppender::__CacheLogs() {
    if (config_.cachedir.empty() || config_.cache_days <= 0) return false;
    std::string log_path = __MakeLogFileNamePath(tamsel::comm::wallclock_seconds(), config_.logdir,
                                                 config_.nameprefix.c_str(), kLogExt);
    boost::system::error_code ec;
    if (fs::exists(log_path, ec)) return false;
    fs::space_info info = fs::space(config_.cachedir, ec);
    return !ec && info.available > kCacheMinAvailable - 1;
}

// Appends src to the end of dst. The same path is refused. An empty src counts as done without
// opening dst. True only when dst grew by at least src's size.
bool QuillerAppender::__AppendFile(const std::string& src, const std::string& dst) {
    if (src == dst) return false;
    boost::system::error_code ec;
    if (!fs::exists(src, ec)) return false;
    uintmax_t src_size = fs::file_size(src, ec);
    if (ec) return false;
    if (src_size == 0) return true;
    FILE* in = fopen(src.c_str(), "rb");
    if (!in) return false;
    FILE* out = fopen(dst.c_str(), "ab");
    if (!out) {
        fclose(in);
        return false;
    }
    // Moves to the end so that ftell reports the size before the copy; the size after is compared
    // with it.
    fseek(out, 0, SEEK_END);
    long start = ftell(out);
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), in)) > 0) {
        if (fwrite(piece, 1, n, out) != n) break;
    }
    fflush(out);
    long end = ftell(out);
    bool ok = start >= 0 && end >= start + static_cast<long>(src_size);
    // A short copy is cut back to dst's old length, so dst never keeps part of src.
    if (!ok && start >= 0) {
        if (ftruncate(fileno(out), start) != 0) {
            // Nothing more to do: the copy is reported as failed.
        }
    }
    fclose(in);
    fclose(out);
    return ok;
}

// Takes the process-wide folder mutex before the file mutex, then lists src before moving
// anything. Holding the file mutex keeps the day file's writer out while files are copied and
// removed.
void QuillerAppender::__MoveOldFiles(const std::string& src, const std::string& dest,
                                     const std::string& prefix) {
    ScopedLock dir_lock(appender_dir_mutex());
    if (src == dest) return;
    boost::system::error_code ec;
    if (!fs::is_directory(src, ec)) return;
    ScopedLock file_lock(mutex_log_file_);
    time_t now = tamsel::comm::wallclock_seconds();
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path& p : entries) {
        std::string name = p.filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0 || !EndsWith(p.string(), kLogExt)) continue;
        boost::system::error_code ec2;
        time_t mtime = fs::last_write_time(p, ec2);
        if (ec2) continue;
        // A file moves when cache_days is below 1, when its time is in the future, or when it is
        // at least cache_days days old. With cache_days 3, a file two days old stays and one three
        // days old moves.
        bool move = config_.cache_days < 1 || mtime >= now ||
                    now - mtime >= static_cast<time_t>(config_.cache_days) * kOneDay;
        if (!move) continue;
        // The first failed append stops the pass, and that file and the rest stay for a later run.
        // A source is removed only after its copy succeeded.
        if (!__AppendFile(p.string(), (fs::path(dest) / name).string())) break;
        fs::remove(p, ec2);
    }
}

// Collects full paths for the day of t in dir, with any index.
void QuillerAppender::__GetFilePathsFromTimeval(time_t t, const std::string& dir,
                                                const char* prefix, const char* ext,
                                                std::vector<std::string>& out) {
    std::vector<std::string> names;
    __GetFileNamesByPrefix(dir, DatedPrefix(t, prefix), ext, names);
    for (const std::string& n : names) out.push_back(dir + "/" + n);
}

bool QuillerAppender::GetFilePathFromTimespan(int timespan, const char* prefix,
                                              std::vector<std::string>& out) {
    if (config_.logdir.empty() || !prefix) return false;
    // timespan counts whole days back from now: 0 is today and 1 is yesterday. Paths come from the
    // log folder first, then the cache folder.
    time_t t = tamsel::comm::wallclock_seconds() - static_cast<time_t>(timespan) * kOneDay;
    __GetFilePathsFromTimeval(t, config_.logdir, prefix, kLogExt, out);
    if (!config_.cachedir.empty())
        __GetFilePathsFromTimeval(t, config_.cachedir, prefix, kLogExt, out);
    return true;
}

// Builds the name for that day in each folder, with the index rule applied. It returns the names
// that exist, and the log folder's name when neither does.
bool QuillerAppender::MakeLogfileName(int timespan, const char* prefix,
                                      std::vector<std::string>& out) {
    if (config_.logdir.empty() || !prefix) return false;
    time_t t = tamsel::comm::wallclock_seconds() - static_cast<time_t>(timespan) * kOneDay;
    std::string log_path = __MakeLogFileNamePath(t, config_.logdir, prefix, kLogExt);
    if (config_.cachedir.empty()) {
        out.push_back(log_path);
        return true;
    }
    std::string cache_path = __MakeLogFileNamePath(t, config_.cachedir, prefix, kLogExt);
    boost::system::error_code ec;
    bool in_log = fs::exists(log_path, ec), in_cache = fs::exists(cache_path, ec);
    if (in_log) out.push_back(log_path);
    if (in_cache) out.push_back(cache_path);
    if (!in_log && !in_cache) out.push_back(log_path);
    return true;
}

TFileIOAction QuillerAppender::OneshotFlush() {
    std::string path = CacheFilePath();
    boost::system::error_code ec;
    if (!fs::exists(path, ec)) return kActionUnnecessary;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return kActionOpenFailed;
    // A cache file shorter than one block is refused as a failed read; only the first block's
    // length is read.
    char* area = new char[kBufferBlockLength]();
    size_t got = fread(area, 1, kBufferBlockLength, f);
    fclose(f);
    if (got != kBufferBlockLength) {
        delete[] area;
        return kActionReadFailed;
    }
    LogBaseBuffer* buff;
    const char* key = config_.pub_key.c_str();
    // compress_mode 1 chooses zstd and any other value zlib, each built over the copied block with
    // the configured key.
    if (config_.compress_mode == 1)
        buff = new LogZstdBuffer(area, kBufferBlockLength, true, key, config_.compress_level);
    else
        buff = new LogZlibBuffer(area, kBufferBlockLength, true, key);
    // The sync magic and public key are taken from the buffer before it is deleted.
    sync_magic_ = buff->SyncMagic();
    memcpy(sync_pubkey_, buff->Crypt().PublicKey(), sizeof(sync_pubkey_));
    // Marks the appender open only for the span of this flush.
    log_close_.store(false);
    AutoBuffer block;
    buff->Flush(block);
    delete buff;
    delete[] area;
    TFileIOAction result;
    // An empty block leaves the other process's cache file in place.
    if (!block.Ptr() || block.Length() == 0) {
        result = kActionUnnecessary;
    } else {
        WriteTips2File("~~~~~ begin of mmap from other process ~~~~~\n");
        __Log2File(block.Ptr(), block.Length(), false);
        WriteTips2File("~~~~~ end of mmap from other process ~~~~~%s\n", __GetMarkInfo().c_str());
        // Removal counts as success only when a file was really deleted.
        result = fs::remove(path, ec) && !ec ? kActionSuccess : kActionRemoveFailed;
    }
    // Only the file state is open here: closing takes the one-shot
    // appender down without writing a closing line.
    log_close_.store(true);
    ScopedLock file_lock(mutex_log_file_);
    __CloseLogFile();
    return result;
}

// Hex form of n bytes: "xx " per byte, a line feed, then each visible
// character (else a blank) followed by two blanks.
static void HexForm(const unsigned char* p, size_t n, std::string& out) {
    // Room for two hex digits, a blank and the terminator.
    char hex[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(hex, sizeof(hex), "%02x ", p[i]);
        out += hex;
    }
    out += "\n";
    for (size_t i = 0; i < n; ++i) {
        // isgraph gets an unsigned byte, so bytes above 127 never reach it as negative values.
        out += isgraph(p[i]) ? static_cast<char>(p[i]) : ' ';
        out += "  ";
    }
}

std::string QuillerAppender::Dump(const void* buffer, size_t len) {
    // Gives an empty string for no data, a zero length or no log folder.
    if (!buffer || len == 0 || config_.logdir.empty()) return "";
    time_t now = tamsel::comm::wallclock_seconds();
    struct tm tm;
    localtime_r(&now, &tm);
    char name[1024];
    snprintf(name, sizeof(name), "%s/%d%02d%02d/", config_.logdir.c_str(), 1900 + tm.tm_year,
             1 + tm.tm_mon, tm.tm_mday);
    std::string dir = name;
    boost::system::error_code ec;
    // An error here is not checked; fopen below then fails and is reported.
    fs::create_directories(dir, ec);
    // The name is the time to the second plus the length. Two dumps of equal length in the same
    // second overwrite each other, since the file is opened with "wb".
    snprintf(name, sizeof(name), "%d%02d%02d%02d%02d%02d_%zu.dump", 1900 + tm.tm_year,
             1 + tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, len);
    std::string path = dir + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        int err = errno;
        ASSERT2(nullptr != f, "%s, errno:(%d, %s)", path.c_str(), err, strerror(err));
        return "";
    }
    fwrite(buffer, 1, len, f);
    fclose(f);
    std::string text = "\n dump file to " + path + " :\n";
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    // The returned text shows at most 32 rows of 16 bytes, 512 bytes, while the file gets all len
    // bytes.
    for (size_t off = 0, lines = 0; off < len && lines < 32; off += 16, ++lines) {
        HexForm(p + off, std::min<size_t>(16, len - off), text);
        text += "\n";
    }
    return text;
}

const char* quiller_memory_dump(const void* dumpbuffer, size_t len) {
    // Thread-local, so the pointer returned stays valid until the next call on the same thread.
    // errno is restored on every return.
    static thread_local std::string result;
    int saved = errno;
    result.clear();
    if (!dumpbuffer || len == 0) {
        errno = saved;
        return result.c_str();
    }
    result = "\n" + std::to_string(len) + " bytes:\n";
    const unsigned char* p = static_cast<const unsigned char*>(dumpbuffer);
    size_t off = 0;
    while (off < len) {
        // Each byte costs 3 characters of hex and 3 of text; a piece ends
        // with 2 line feeds.
        size_t left = 4095 - result.size();
        if (left < 2 + 6) break;
        // Each piece adds 6n+2 characters and the text is held under 4096. For 100 bytes the
        // header "\n100 bytes:\n" is 12 characters, and pieces of 32, 32, 32 and 4 bytes give 620
        // characters in all.
        size_t fit = (left - 2) / 6;
        size_t n = std::min<size_t>({32, len - off, fit});
        if (n == 0) break;
        HexForm(p + off, n, result);
        result += "\n";
        off += n;
    }
    errno = saved;
    return result.c_str();
}
