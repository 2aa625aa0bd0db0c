// logreader: prints the lines of a log writer day file or cache file.
//   logreader [-k PRIVATE_KEY_HEX | -K KEY_FILE] FILE...
// Enciphered blocks need the private key of the public key the writer was
// given. A FILE ending in .mmap3 is read as a cache file (one block at its
// start). Every skipped byte range (offset, length, why) and every block
// that failed to decode is reported on stderr, and the exit status is then
// 1; a damaged block's lines are printed up to the damage. A block that
// repeats an earlier one is noted on stderr and its lines printed once.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "logreader/log_reader.h"

static void Usage() {
    fprintf(stderr, "usage: logreader [-k PRIVATE_KEY_HEX | -K KEY_FILE] FILE...\n");
}

int main(int argc, char** argv) {
    std::string key_hex;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!strcmp(argv[i], "-k") && i + 1 < argc) {
            key_hex = argv[++i];
        } else if (!strcmp(argv[i], "-K") && i + 1 < argc) {
            std::ifstream f(argv[++i]);
            std::getline(f, key_hex);
            while (!key_hex.empty() && isspace(static_cast<unsigned char>(key_hex.back())))
                key_hex.pop_back();
        } else {
            Usage();
            return 2;
        }
    }
    if (i >= argc) {
        Usage();
        return 2;
    }
    uint8_t key[32];
    const uint8_t* key_ptr = nullptr;
    if (!key_hex.empty()) {
        if (!logreader::ParsePrivateKey(key_hex, key)) {
            fprintf(stderr, "logreader: the private key must be 64 hex digits\n");
            return 2;
        }
        key_ptr = key;
    }
    int status = 0;
    for (; i < argc; ++i) {
        logreader::ReadResult result;
        if (!logreader::ReadLogFile(argv[i], key_ptr, &result)) {
            fprintf(stderr, "logreader: cannot read %s\n", argv[i]);
            status = 1;
            continue;
        }
        fwrite(result.text.data(), 1, result.text.size(), stdout);
        for (const logreader::Skipped& s : result.skipped) {
            fprintf(stderr, "logreader: %s: skipped %zu bytes at offset %zu: %s\n", argv[i],
                    s.length, s.offset, s.why.c_str());
            status = 1;
        }
        for (const std::string& e : result.errors) {
            fprintf(stderr, "logreader: %s: %s\n", argv[i], e.c_str());
            status = 1;
        }
        for (const logreader::Repeat& r : result.repeats)
            fprintf(stderr,
                    "logreader: %s: block at %zu repeats the block at %zu (sequence %u); its "
                    "lines are printed once\n",
                    argv[i], r.offset, r.first, static_cast<unsigned>(r.seq));
    }
    return status;
}
