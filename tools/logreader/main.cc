// logreader: prints the lines of a log writer day file or cache file.
//   logreader [-k PRIVATE_KEY_HEX | -K KEY_FILE] FILE...
// Enciphered blocks need the private key of the public key the writer was
// given. Damaged blocks are reported on stderr; the exit status is 1 when
// any block or file failed.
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
        for (const std::string& e : result.errors) {
            fprintf(stderr, "logreader: %s: %s\n", argv[i], e.c_str());
            status = 1;
        }
    }
    return status;
}
