// Reader of the log writer's files (day files and the mapped cache file):
// finds the blocks, resynchronising byte by byte past damage, deciphers
// enciphered bodies with the reader's private key, decompresses them and
// gives back the text. Used by the tests and by the logreader tool; never
// shipped. The format is described in logwriter/README.md.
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

struct ReadResult {
    std::string text;  // every block's text in file order
    size_t blocks = 0;
    std::vector<std::string> errors;  // one entry per block that failed
};

ReadResult ReadLogData(const uint8_t* data, size_t len, const uint8_t* private_key);
bool ReadLogFile(const std::string& path, const uint8_t* private_key, ReadResult* result);

}  // namespace logreader
