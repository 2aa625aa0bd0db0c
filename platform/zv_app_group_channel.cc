/*
 * Implements a folder-based message channel. passMessage writes each message to a hidden temporary
 * file in the identifier's folder, then renames it without replacing anything to a name that sorts
 * in sending order. A thread started by the constructor polls an inotify descriptor and an
 * eventfd, maps each watch descriptor to its identifier through by_wd_, and scans those folders.
 * scan reads each pending message in name order, deletes it, and calls a copy of the listener's
 * callback outside mu_, recording delivering_ so stopListening can wait for a running callback.
 * scan_mu_ lets only one scan run at a time, and it is recursive so a callback can drain.
 */
#include "platform/zv_app_group_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/zv_data_root.h"

namespace zvacc {

namespace {

// Names sort in sending order: wall-clock nanoseconds (never going back within
// this process), then pid and a counter so two senders never pick one name.
std::string nextName() {
    // mu guards last and counter across the threads of this process; each process has its own
    // copies, so names from two processes differ only by the pid field.
    static std::mutex mu;
    static uint64_t last = 0, counter = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t ns = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    std::lock_guard<std::mutex> lock(mu);
    // If the realtime clock steps back, or two calls read the same nanosecond, ns is moved past
    // last, so this process's names rise strictly: with last 100 and a reading of 90, ns becomes
    // 101.
    if (ns <= last) ns = last + 1;
    last = ns;
    char buf[64];
    // Fixed-width, zero-padded hex makes string order match numeric order: 16 digits for ns, 8 for
    // the pid and at least 8 for the counter.
    snprintf(buf, sizeof buf, "%016" PRIx64 "-%08x-%08" PRIx64, ns, (unsigned)getpid(), ++counter);
    return buf;
}

// Dot names cover the senders' ".<name>.tmp" files and the "." and ".." entries, so these are
// never counted, capped or delivered.
bool isMessageName(const char *name) { return name[0] != '.'; }

// Whatever sits in a message folder goes: files, symlinks, empty folders.
void removeEntry(const std::string &path) {
    // Depending on the system, unlink on a directory fails with EISDIR or EPERM, and only then is
    // rmdir tried; it removes only an empty folder. Other errors, such as ENOENT, are ignored.
    if (unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) rmdir(path.c_str());
}

// Reads a message file that must be a regular file of ours within the cap.
// False (and the reason) for anything else.
bool readMessage(const std::string &path, std::string &out, const char **why) {
    // With O_NOFOLLOW, opening a symlink fails with ELOOP, which is reported as "a symlink".
    // O_NONBLOCK keeps the open from blocking on a FIFO, which fstat then rejects as not a regular
    // file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symlink" : "unreadable";
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) *why = "not a regular file", ok = false;
    if (ok && st.st_uid != geteuid()) *why = "another owner's", ok = false;
    // The size comes from fstat and is checked before the buffer is resized, so a file over the
    // cap never causes a larger allocation.
    if (ok && (size_t)st.st_size > ZvAppGroupChannel::kMaxMessageBytes) *why = "oversized", ok = false;
    if (ok) {
        out.resize((size_t)st.st_size);
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // A zero-byte read means the file shrank after fstat; the loop ends and the length
            // check reports "short".
            if (n <= 0) break;
            got += (size_t)n;
        }
        if (got != out.size()) *why = "short", ok = false;
    }
    close(fd);
    return ok;
}

// Applies the same dot-name rule as pendingNames, but only counts: nothing is sorted or deleted.
size_t countNames(const std::string &folder) {
    size_t n = 0;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d)) n += isMessageName(e->d_name);
        closedir(d);
    }
    return n;
}

}  // namespace

// Any early return leaves dir_ empty, so valid() is false and no thread starts; the destructor
// still closes whichever descriptor did open.
ZvAppGroupChannel::ZvAppGroupChannel(const std::string &groupId, const std::string &directory) {
    std::string container = zv_app_group_container(groupId);
    if (container.empty() || !zv_safe_name(directory)) {
        syslog(LOG_WARNING, "channel: unsafe group id or directory, channel closed");
        return;
    }
    std::string dir = container + "/" + directory;
    if (!zv_make_dirs(dir)) {
        syslog(LOG_WARNING, "channel: mkdir(%s) failed: %s", dir.c_str(), strerror(errno));
        return;
    }
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0) {
        syslog(LOG_WARNING, "channel: inotify_init1/eventfd failed: %s", strerror(errno));
        return;
    }
    // dir_ is set only once both descriptors exist, so a valid channel always has its thread
    // started.
    dir_ = dir;
    thread_ = std::thread([this] { run(); });
}

ZvAppGroupChannel::~ZvAppGroupChannel() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // stopping_ is set under mu_ so run and scan both see it; clearing listeners_ also makes a
        // scan in progress return before its next message.
        stopping_ = true;
        listeners_.clear();
    }
    if (thread_.joinable()) {
        // The eventfd write makes poll return, so run sees stopping_ and returns before the
        // descriptors are closed.
        wake();
        thread_.join();
    }
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
}

void ZvAppGroupChannel::wake() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

std::string ZvAppGroupChannel::identifierDirectory(const std::string &identifier) const {
    if (!valid() || !zv_safe_name(identifier)) return "";
    return dir_ + "/" + identifier;
}

bool ZvAppGroupChannel::passMessage(const std::string &identifier, const std::string &bytes) {
    std::string folder = identifierDirectory(identifier);
    // An oversized message is refused before any file is created.
    if (folder.empty() || bytes.size() > kMaxMessageBytes) return false;
    if (!zv_make_dirs(folder)) return false;
    std::string name = nextName();
    // The leading dot hides the file from listeners and from the cap count until the rename
    // publishes it.
    std::string tmp = folder + "/." + name + ".tmp";
    // O_EXCL fails on an existing name rather than reuse it; mode 0600 limits the file to its
    // owner.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        syslog(LOG_WARNING, "channel: open(%s) failed: %s", tmp.c_str(), strerror(errno));
        return false;
    }
    size_t put = 0;
    while (put < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += (size_t)n;
    }
    close(fd);
    if (put != bytes.size()) {
        syslog(LOG_WARNING, "channel: writing %s failed", tmp.c_str());
        unlink(tmp.c_str());
        return false;
    }
    // RENAME_NOREPLACE: a name taken (by a clock step back across
    // processes) is never overwritten; pick the next one.
    for (int attempt = 0; attempt < 8; attempt++) {
        std::string dst = folder + "/" + name;
        if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
            // countNames is the cheap check; pendingNames runs only past the cap, where it deletes
            // the oldest files (1025 entries drop 1), and the names it returns are unused.
            if (countNames(folder) > kMaxStoredMessages) pendingNames(folder);  // applies the cap
            return true;
        }
        if (errno != EEXIST) break;
        name = nextName();
    }
    syslog(LOG_WARNING, "channel: rename into %s failed: %s", folder.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
}

std::vector<std::string> ZvAppGroupChannel::pendingNames(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (isMessageName(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    // Sorting the names puts them in sending order because of nextName's fixed-width fields. With
    // 1030 names, drop is 6: the six oldest are removed from disk and from the vector, leaving
    // 1024.
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxStoredMessages) {
        size_t drop = names.size() - kMaxStoredMessages;
        syslog(LOG_WARNING, "channel: %zu messages in %s, dropping the %zu oldest", names.size(),
               folder.c_str(), drop);
        for (size_t i = 0; i < drop; i++) removeEntry(folder + "/" + names[i]);
        names.erase(names.begin(), names.begin() + (ptrdiff_t)drop);
    }
    return names;
}

bool ZvAppGroupChannel::listen(const std::string &identifier, Callback cb) {
    std::string folder = identifierDirectory(identifier);
    if (folder.empty() || !cb || !zv_make_dirs(folder)) return false;
    // Locks are taken as scan_mu_ then mu_, the same order scan uses. Holding scan_mu_ keeps any
    // scan from delivering while the stale files are removed.
    std::lock_guard<std::recursive_mutex> scan(scan_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    // IN_MOVED_TO fires when a file is renamed into the folder, which is how passMessage
    // publishes, and IN_ONLYDIR makes the call fail on anything but a directory. Watching a path
    // that is already watched returns the same wd.
    int wd = inotify_add_watch(inotify_, folder.c_str(), IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) {
        syslog(LOG_WARNING, "channel: inotify_add_watch(%s) failed: %s", folder.c_str(), strerror(errno));
        return false;
    }
    // The watch is in place: whatever is there now was passed before listen
    // returned and is stale.
    for (const std::string &n : pendingNames(folder)) unlink((folder + "/" + n).c_str());
    auto it = listeners_.find(identifier);
    // A different wd means the folder is now another inode; the old watch is removed so by_wd_
    // holds only live watches.
    if (it != listeners_.end() && it->second.wd != wd) {
        inotify_rm_watch(inotify_, it->second.wd);
        by_wd_.erase(it->second.wd);
    }
    listeners_[identifier] = Listener{std::move(cb), wd};
    by_wd_[wd] = identifier;
    return true;
}

void ZvAppGroupChannel::stopListening(const std::string &identifier) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = listeners_.find(identifier);
    if (it == listeners_.end()) return;
    // Erasing under mu_ makes a scan's next listener lookup miss, so that scan returns before
    // delivering further messages.
    inotify_rm_watch(inotify_, it->second.wd);
    by_wd_.erase(it->second.wd);
    listeners_.erase(it);
    // A callback of this identifier running on another thread finishes
    // first; inside one, the scan checks the listener before each message.
    cv_.wait(lock, [&] {
        return delivering_ != identifier || delivering_thread_ == std::this_thread::get_id();
    });
}

// Empties every safe-named subfolder of dir_, including hidden temporary files, whether or not it
// has a listener; no lock is taken.
void ZvAppGroupChannel::clearAllMessageContents() {
    if (!valid()) return;
    DIR *d = opendir(dir_.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        // zv_safe_name rejects "." and "..", so the walk never leaves dir_.
        if (!zv_safe_name(e->d_name)) continue;
        std::string folder = dir_ + "/" + e->d_name;
        DIR *f = opendir(folder.c_str());
        if (!f) continue;
        while (struct dirent *m = readdir(f))
            if (strcmp(m->d_name, ".") != 0 && strcmp(m->d_name, "..") != 0)
                removeEntry(folder + "/" + m->d_name);
        closedir(f);
    }
    closedir(d);
}

void ZvAppGroupChannel::drain() {
    if (!valid()) return;
    scanAll();
}

void ZvAppGroupChannel::scanAll() {
    // The identifiers are copied under mu_ and scanned without it, because scan takes scan_mu_ and
    // then mu_ for each message.
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &[id, l] : listeners_) ids.push_back(id);
    }
    for (const std::string &id : ids) scan(id);
}

void ZvAppGroupChannel::scan(const std::string &identifier) {
    // The mutex is recursive so a callback that calls drain on this thread can re-enter scan.
    std::lock_guard<std::recursive_mutex> scan(scan_mu_);
    std::string folder = identifierDirectory(identifier);
    for (const std::string &name : pendingNames(folder)) {
        std::string path = folder + "/" + name;
        std::string bytes;
        const char *why = "";
        bool ok = readMessage(path, bytes, &why);
        // ENOENT means another scan already read and removed the file, so it is skipped without a
        // log entry; any other failure removes the entry and logs why.
        if (!ok && strcmp(why, "unreadable") == 0 && errno == ENOENT) continue;  // a drain took it
        // The file goes before the callback runs, so a drain nested inside the callback does not
        // see the message again.
        removeEntry(path);
        if (!ok) {
            syslog(LOG_WARNING, "channel: removed %s: %s", path.c_str(), why);
            continue;
        }
        Callback cb;
        std::string outer;
        std::thread::id outer_thread;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = listeners_.find(identifier);
            // Returning here leaves the remaining messages on disk.
            if (it == listeners_.end() || stopping_) return;
            // The callback is copied so it runs without mu_, and a listen that replaces it
            // meanwhile does not affect this delivery.
            cb = it->second.cb;
            // The outer delivering state is saved so that a nested drain restores it instead of
            // clearing it.
            outer = delivering_;
            outer_thread = delivering_thread_;
            delivering_ = identifier;
            delivering_thread_ = std::this_thread::get_id();
        }
        cb(bytes);
        {
            std::lock_guard<std::mutex> lock(mu_);
            delivering_ = outer;  // a drain inside a callback nests
            delivering_thread_ = outer_thread;
        }
        cv_.notify_all();
    }
}

void ZvAppGroupChannel::run() {
    // The buffer is aligned so event headers can be read in place.
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            syslog(LOG_ERR, "channel: poll failed: %s", strerror(errno));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
        }
        // Reading the eventfd resets its counter to zero, so the next poll blocks again.
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            (void)!read(wake_, &v, sizeof v);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        std::vector<std::string> ids;
        bool all = false;
        for (;;) {
            // inotify_ is non-blocking, so this loop ends with EAGAIN once the queue is empty.
            ssize_t n = read(inotify_, buf, sizeof buf);
            if (n <= 0) break;
            for (char *p = buf; p < buf + n;) {
                auto *ev = (struct inotify_event *)p;
                // An overflow event carries wd -1, which matches no entry in by_wd_.
                if (ev->mask & IN_Q_OVERFLOW) {
                    all = true;  // events lost: look at every folder
                    overflows_++;
                }
                std::lock_guard<std::mutex> lock(mu_);
                auto it = by_wd_.find(ev->wd);
                // Identifiers are deduplicated, so ten messages arriving in one folder lead to a
                // single scan.
                if (it != by_wd_.end() && std::find(ids.begin(), ids.end(), it->second) == ids.end())
                    ids.push_back(it->second);
                // Each record is its header followed by ev->len bytes of name.
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        if (all)
            scanAll();
        else
            for (const std::string &id : ids) scan(id);
    }
}

}  // namespace zvacc
