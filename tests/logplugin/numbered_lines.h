// Numbered lines ("n=<number>") in day files and archives: the tests that
// check no line is lost decode them with the project's test key.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "logreader/log_reader.h"
#include "zip_read.h"

namespace zvtest {

inline std::string keyFile(const char *name) {
    std::ifstream f(std::string(ZV_LW_KEY_DIR) + "/" + name);
    std::string line;
    std::getline(f, line);
    return line;
}

// Adds the numbers in the decoded text of one day file.
inline void collectNumbers(const std::string &data, const uint8_t *key, std::set<long> &seen) {
    logreader::ReadResult r =
        logreader::ReadLogData(reinterpret_cast<const uint8_t *>(data.data()), data.size(), key);
    for (size_t at = r.text.find("n="); at != std::string::npos; at = r.text.find("n=", at + 2))
        seen.insert(strtol(r.text.c_str() + at + 2, nullptr, 10));
}

inline void collectArchive(const std::string &zip, const uint8_t *key, std::set<long> &seen) {
    ZipEntries entries;
    if (!readZip(zip, entries)) return;
    for (auto &e : entries) collectNumbers(e.second, key, seen);
}

// Every .quill file in the folders.
inline void collectFolders(const std::vector<std::string> &dirs, const uint8_t *key,
                           std::set<long> &seen) {
    for (const std::string &dir : dirs) {
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".quill") continue;
            std::ifstream f(e.path(), std::ios::binary);
            collectNumbers(std::string(std::istreambuf_iterator<char>(f), {}), key, seen);
        }
    }
}

// Up to ten numbers below total that are not in seen.
inline std::vector<long> missingNumbers(const std::set<long> &seen, long total) {
    std::vector<long> missing;
    for (long i = 0; i < total && missing.size() < 10; i++)
        if (!seen.count(i)) missing.push_back(i);
    return missing;
}

}  // namespace zvtest
