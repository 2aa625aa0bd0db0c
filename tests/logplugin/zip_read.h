// Reads a zip archive back for the plug-in's tests: entry names in order with
// their contents.
#pragma once

#include <minizip/unzip.h>

#include <string>
#include <utility>
#include <vector>

namespace zvtest {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// out is cleared first, then filled with (name, contents) pairs in archive order. The result is
// false if the archive cannot be opened or any entry fails.
inline bool readZip(const std::string &path, ZipEntries &out) {
    out.clear();
    unzFile uf = unzOpen64(path.c_str());
    if (!uf) return false;
    bool ok = true;
    for (int r = unzGoToFirstFile(uf); r == UNZ_OK; r = unzGoToNextFile(uf)) {
        char name[512];
        unz_file_info64 info;
        // If an entry's header cannot be read or the entry cannot be opened, the walk stops,
        // keeping the entries before it.
        if (unzGetCurrentFileInfo64(uf, &info, name, sizeof(name), nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            unzOpenCurrentFile(uf) != UNZ_OK) {
            ok = false;
            break;
        }
        std::string data;
        char buf[8192];
        int n;
        while ((n = unzReadCurrentFile(uf, buf, sizeof(buf))) > 0) data.append(buf, n);
        // A read error, or a bad checksum reported at close, marks the result false. The entry is
        // still kept with the bytes read, and the walk goes on.
        if (n < 0 || unzCloseCurrentFile(uf) != UNZ_OK) ok = false;
        out.emplace_back(name, std::move(data));
    }
    unzClose(uf);
    return ok;
}

}  // namespace zvtest
