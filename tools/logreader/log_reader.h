// Reader of the log writer's files (day files and the mapped cache file):
// finds the blocks, resynchronising byte by byte past damage, deciphers
// enciphered bodies with the reader's private key, decompresses them and
// gives back the text. Used by the tests and by the logreader tool, which
// the package installs. The format is described in logwriter/README.md.
//
// Every byte range of a day file that is not a whole block is reported as
// skipped; a damaged or cut block in such a range is still decoded up to
// its last good byte. An asynchronous block that repeats an earlier one
// byte for byte (a writer killed after writing a block and before clearing
// its cache writes it again at the next open) is reported, and its lines
// are given once. A cache file holds one block at its start whose end byte
// is not written yet; whatever follows its body is left-over and ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace logreader {

struct Block {
    size_t offset = 0;  // of the header in the input
    uint8_t magic = 0;
    uint16_t seq = 0;
    uint8_t begin_hour = 0;
    uint8_t end_hour = 0;
    uint8_t pubkey[64] = {};
    const uint8_t* body = nullptr;  // points into the input
    uint32_t length = 0;
};

// Blocks of data in order. A candidate counts when its magic is 6..13, its
// body and end byte lie inside the data and the end byte is 0; otherwise the
// search goes on at the next byte.
std::vector<Block> FindBlocks(const uint8_t* data, size_t len);

bool IsSyncMagic(uint8_t magic);
bool IsEncipheredMagic(uint8_t magic);
bool IsZstdMagic(uint8_t magic);

// Parses 64 hex digits into a private key.
bool ParsePrivateKey(const std::string& hex, uint8_t out[32]);

// Text of one block. An enciphered block needs the private key (nullptr:
// the block fails). A body cut short or damaged gives the text decoded up
// to the damage and false, with the reason in error.
bool DecodeBlock(const Block& block, const uint8_t* private_key, std::string* text,
                 std::string* error);

// A header that a writer could have made: magic 6..13, hours 0..23, a
// sequence number of 0 exactly for synchronous blocks, and a key field that
// is a curve point for a writer with a key and zero without one.
bool IsPlausibleHeader(const uint8_t* header);

struct Skipped {
    size_t offset = 0;
    size_t length = 0;
    std::string why;
};

struct Repeat {
    size_t offset = 0;  // of the repeated block
    size_t first = 0;   // of the block it repeats
    uint16_t seq = 0;
};

struct ReadResult {
    std::string text;                 // every block's text in file order; each ends in a line feed
    size_t blocks = 0;                // whole blocks
    std::vector<std::string> errors;  // one entry per block that failed to decode
    std::vector<Skipped> skipped;     // byte ranges that are not whole blocks
    std::vector<Repeat> repeats;      // blocks whose lines were given already
};

// Day-file rules: whole blocks, resynchronising byte by byte.
ReadResult ReadLogData(const uint8_t* data, size_t len, const uint8_t* private_key);
// Cache-file rules: one block at the start, no end byte.
ReadResult ReadCacheData(const uint8_t* data, size_t len, const uint8_t* private_key);
// By name: a ".mmap3" file is a cache file, anything else a day file.
bool IsCacheFileName(const std::string& path);
bool ReadLogFile(const std::string& path, const uint8_t* private_key, ReadResult* result);

}  // namespace logreader
