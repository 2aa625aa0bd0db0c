/*
 * Maps a file of a fixed size read-write with boost::iostreams. OpenMmapFile first makes sure the
 * file exists at exactly the requested size, by creating it zero-filled or by resizing an existing
 * regular file. It then maps that many bytes and reports success only when the mapping has that
 * size. The close and check helpers act on the same mapped_file.
 */
#include "tamsel/comm/mmap_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tamsel/comm/quiller/quiller.h"

// Creates the file at the given size, zero-filled by a separate write.
static bool CreateZeroFile(const char* path, unsigned int size) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    std::vector<char> zeros(size, 0);
    bool ok = fwrite(zeros.data(), 1, size, f) == size;
    // The file is closed even when the write fell short, and either failure makes the result
    // false.
    ok = (fclose(f) == 0) && ok;
    return ok;
}

// An existing file of another size is cut or grown (with zeros) to the
// size: a block at its start survives.
static bool FitFileSize(const char* path, unsigned int size, off_t current) {
    if (current == static_cast<off_t>(size)) return true;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0;
    if (!ok) {
        int err = errno;
        ASSERT2(ok, "ftruncate(%s, %u) errno:(%d, %s)", path, size, err, strerror(err));
    }
    close(fd);
    return ok;
}

bool OpenMmapFile(const char* path, unsigned int size, boost::iostreams::mapped_file& file) {
    if (!path || !*path || size == 0) return false;
    // From here on, a failed call leaves file closed, because any earlier mapping is closed first.
    if (file.is_open()) file.close();
    struct stat st;
    bool existed = stat(path, &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) return false;
    if (!existed) {
        if (!CreateZeroFile(path, size)) {
            // A half-written new file is removed, so the next call creates it afresh.
            remove(path);
            return false;
        }
    } else if (!FitFileSize(path, size, st.st_size)) {
        return false;
    }
    try {
        boost::iostreams::mapped_file_params params;
        params.path = path;
        params.flags = boost::iostreams::mapped_file::readwrite;
        params.length = size;
        file.open(params);
    } catch (const std::exception& e) {
        if (quiller_IsEnabledFor(kLevelFatal)) {
            Quiller q(kLevelFatal, "tamsel::comm", __FILE__, __func__, __LINE__);
            q("boost exception:%s", e.what());
        }
        return false;
    }
    return file.is_open() && file.size() == size;
}

void CloseMmapFile(boost::iostreams::mapped_file& file) {
    if (file.is_open()) file.close();
}

bool IsMmapFileOpenSucc(const boost::iostreams::mapped_file& file) {
    return file.is_open() && file.data() != nullptr;
}

bool setAttrProtectionNone(const char* path) {
    struct stat st;
    // Only reports whether stat succeeds on path; nothing is changed.
    return path && stat(path, &st) == 0;
}
