/*
 * Unit tests of the gob encoding primitives: unsigned and zig-zag signed integers, booleans,
 * doubles, strings, struct and list markers, pieces of type definitions, and the integer reader
 * gob_get_int_and_size. These writers are expected to return the full encoded size even when the
 * room is too small, and never to write beyond the room. Write checks this for every smaller room,
 * starting from a size probe with zero room. PathInfoDefinition and the PathInfoFrame value test
 * follow the calling pattern used for whole messages. They reserve byte 0, append pieces at a
 * running offset, and finally write the content length into the reserved byte.
 */
#include "utils/zv_gob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back((uint8_t)b);
    return out;
}

void Append(Bytes *out, const std::string &s) { out->insert(out->end(), s.begin(), s.end()); }

using Writer = std::function<int(uint8_t *, size_t)>;

// Runs a writer with exact room, then checks that every smaller room writes
// nothing beyond it yet still reports the same size.
Bytes Write(const Writer &w) {
    // With zero room the writer only reports how many bytes it needs, so the one-byte probe is
    // never written.
    uint8_t probe[1];
    int need = w(probe, 0);
    EXPECT_GT(need, -1);
    Bytes out((size_t)need);
    EXPECT_EQ(w(out.data(), out.size()), need);
    // Every room from 0 to need - 1 must still return need and leave the guard bytes from that
    // room onward untouched.
    for (size_t room = 0; room < (size_t)need; room++) {
        Bytes guard(need + 8, 0xAA);
        EXPECT_EQ(w(guard.data(), room), need) << "room " << room;
        for (size_t i = room; i < guard.size(); i++) {
            if (guard[i] != 0xAA) {
                ADD_FAILURE() << "wrote byte " << i << " with room " << room;
                break;
            }
        }
    }
    return out;
}

struct UnsignedCase {
    uint64_t value;
    Bytes want;
};

// Values up to 127 are one byte. Larger values are one byte holding the negated byte count,
// followed by the big-endian bytes without leading zeros. For example, 300 is FE 01 2C: FE stands
// for two bytes, then 0x012C.
TEST(GobEncode, UnsignedTakesShortestForm) {
    const UnsignedCase cases[] = {
        {0, B({0x00})},
        {127, B({0x7F})},
        {128, B({0xFF, 0x80})},
        {255, B({0xFF, 0xFF})},
        {256, B({0xFE, 0x01, 0x00})},
        {300, B({0xFE, 0x01, 0x2C})},
        {0xFFFFFFFFull, B({0xFC, 0xFF, 0xFF, 0xFF, 0xFF})},
        {0x100000000ull, B({0xFB, 0x01, 0x00, 0x00, 0x00, 0x00})},
        {~0ull, B({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Write([&](uint8_t *b, size_t r) {
                      return gob_encode_unsigned_long_long(b, r, c.value);
                  }),
                  c.want)
            << c.value;
        // The 32-bit writer must match the 64-bit one for every value that fits.
        if (c.value <= 0xFFFFFFFFull) {
            EXPECT_EQ(Write([&](uint8_t *b, size_t r) {
                          return gob_encode_unsigned_int(b, r, (uint32_t)c.value);
                      }),
                      c.want)
                << c.value;
        }
    }
}

struct SignedCase {
    int64_t value;
    Bytes want;
};

// Zig-zag maps v >= 0 to 2v and v < 0 to 2(-v) - 1 before unsigned encoding. For example, -65
// becomes 129, which is FF 81, and INT64_MIN becomes all ones.
TEST(GobEncode, SignedIsZigZag) {
    const SignedCase cases[] = {
        {0, B({0x00})},
        {1, B({0x02})},
        {-1, B({0x01})},
        {-2, B({0x03})},
        {64, B({0xFF, 0x80})},
        {-64, B({0x7F})},
        {-65, B({0xFF, 0x81})},
        {2147483647, B({0xFC, 0xFF, 0xFF, 0xFF, 0xFE})},
        {-2147483648ll, B({0xFC, 0xFF, 0xFF, 0xFF, 0xFF})},
        {INT64_MAX, B({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {INT64_MIN, B({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Write([&](uint8_t *b, size_t r) { return gob_encode_long_long(b, r, c.value); }),
                  c.want)
            << c.value;
        // The int32 writer is checked only for rows inside its range.
        if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
            EXPECT_EQ(
                Write([&](uint8_t *b, size_t r) { return gob_encode_int(b, r, (int32_t)c.value); }),
                c.want)
                << c.value;
        }
    }
}

TEST(GobEncode, BooleanAndDouble) {
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_boolean(b, r, 0); }), B({0x00}));
    // Any non-zero value is written as 1.
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_boolean(b, r, 7); }), B({0x01}));
    // The double's bits are byte-reversed before unsigned encoding, so trailing zero bytes become
    // leading ones and drop away. 17.0 is 0x4031000000000000, which reversed is 0x3140, giving FE
    // 31 40.
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_double(b, r, 17.0); }),
              B({0xFE, 0x31, 0x40}));
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_double(b, r, 0.0); }), B({0x00}));
    // 1.5 = 0x3FF8000000000000: reversed 0xF83F.
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_double(b, r, 1.5); }),
              B({0xFE, 0xF8, 0x3F}));
}

TEST(GobEncode, StringIsLengthThenBytesAndZeroesTheRoomAfter) {
    // A null string is encoded the same as the empty string: a zero length and no bytes.
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_string(b, r, ""); }), B({0x00}));
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_string(b, r, nullptr); }),
              B({0x00}));
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_encode_string(b, r, "abc"); }),
              B({0x03, 'a', 'b', 'c'}));

    std::string longer(200, 'x');
    Bytes got =
        Write([&](uint8_t *b, size_t r) { return gob_encode_string(b, r, longer.c_str()); });
    // A length of 200 exceeds 127, so it takes FF C8, and the 200 characters follow for 202 bytes
    // in all.
    ASSERT_EQ(got.size(), 202u);
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[1], 200);
    EXPECT_EQ(std::string(got.begin() + 2, got.end()), longer);

    uint8_t buf[8];
    memset(buf, 0xAA, sizeof buf);
    // The return counts only the three encoded bytes, yet the five bytes of room after them are
    // set to zero, as the test name says.
    EXPECT_EQ(gob_encode_string(buf, sizeof buf, "hi"), 3);
    EXPECT_EQ(Bytes(buf, buf + 8), B({0x02, 'h', 'i', 0, 0, 0, 0, 0}));
}

TEST(GobEncode, StructAndListMarkers) {
    uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // These three markers write nothing and return 0, so buf[0] still holds 0xAA.
    EXPECT_EQ(gob_start_struct(buf, sizeof buf), 0);
    EXPECT_EQ(gob_end_array(buf, sizeof buf), 0);
    EXPECT_EQ(gob_end_slice(buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0xAA);
    // Each of these end markers writes a single zero byte.
    for (auto end : {gob_end_struct, gob_end_struct_type, gob_end_type_definition}) {
        EXPECT_EQ(Write([&](uint8_t *b, size_t r) { return end(b, r); }), B({0x00}));
    }
    // The array start writes its element count. A slice count of 300 takes the same three-byte
    // form as the unsigned 300.
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_start_array(b, r, 3); }), B({0x03}));
    EXPECT_EQ(Write([](uint8_t *b, size_t r) { return gob_start_slice(b, r, 300); }),
              B({0xFE, 0x01, 0x2C}));
}

struct TypeCase {
    const char *what;
    Writer w;
    Bytes want;
};

TEST(GobEncode, TypeDefinitionPieces) {
    // The type id is written negated as a signed value, so 64 becomes -64, which is 0x7F, and 67
    // becomes FF 85. The byte after it comes from the kind argument: 17 gives 1, 19 gives 2, 23
    // gives 4, and 20 or any unknown kind gives 3. In the common type, an empty name or an id of 0
    // is left out, and the next field's delta grows to 2.
    const TypeCase cases[] = {
        {"struct kind",
         [](uint8_t *b, size_t r) { return gob_start_type_definition(b, r, 67, 20); },
         B({0xFF, 0x85, 0x03})},
        {"array kind", [](uint8_t *b, size_t r) { return gob_start_type_definition(b, r, 64, 17); },
         B({0x7F, 0x01})},
        {"slice kind", [](uint8_t *b, size_t r) { return gob_start_type_definition(b, r, 64, 19); },
         B({0x7F, 0x02})},
        {"map kind", [](uint8_t *b, size_t r) { return gob_start_type_definition(b, r, 64, 23); },
         B({0x7F, 0x04})},
        {"unknown kind is struct",
         [](uint8_t *b, size_t r) { return gob_start_type_definition(b, r, 64, 99); },
         B({0x7F, 0x03})},
        {"common type without name",
         [](uint8_t *b, size_t r) { return gob_encode_common_type(b, r, "", 5); },
         B({0x02, 0x0A, 0x00})},
        {"common type without id",
         [](uint8_t *b, size_t r) { return gob_encode_common_type(b, r, "T", 0); },
         B({0x01, 0x01, 'T', 0x00})},
        {"common type empty",
         [](uint8_t *b, size_t r) { return gob_encode_common_type(b, r, nullptr, 0); }, B({0x00})},
        {"field", [](uint8_t *b, size_t r) { return gob_encode_field_type(b, r, "Seq", 3); },
         B({0x01, 0x03, 'S', 'e', 'q', 0x01, 0x06, 0x00})},
        {"struct type", [](uint8_t *b, size_t r) { return gob_start_struct_type(b, r, "A", 65); },
         B({0x01, 0x01, 0x01, 'A', 0x01, 0xFF, 0x82, 0x00})},
        {"array type",
         [](uint8_t *b, size_t r) { return gob_encode_array_type(b, r, "", 70, 6, 4); },
         B({0x01, 0x02, 0xFF, 0x8C, 0x00, 0x01, 0x0C, 0x01, 0x08, 0x00})},
        {"array type without element",
         [](uint8_t *b, size_t r) { return gob_encode_array_type(b, r, "", 70, 0, 4); },
         B({0x01, 0x02, 0xFF, 0x8C, 0x00, 0x02, 0x08, 0x00})},
        {"slice type", [](uint8_t *b, size_t r) { return gob_encode_slice_type(b, r, "S", 0, 6); },
         B({0x01, 0x01, 0x01, 'S', 0x00, 0x01, 0x0C, 0x00})},
    };
    for (const auto &c : cases) EXPECT_EQ(Write(c.w), c.want) << c.what;
}

// Builds the PathInfoFrame definition the way the PATH_INFO writer does.
int PathInfoDefinition(uint8_t *buf, size_t size) {
    struct Field {
        const char *name;
        int id;
    };
    const Field fields[] = {{"PathID", GOB_TYPE_UINT},
                            {"Priority", GOB_TYPE_UINT},
                            {"LocalAddr", GOB_TYPE_STRING},
                            {"NIC", GOB_TYPE_STRING}};
    // Byte 0 is kept for the content length, so the pieces start at offset 1.
    size_t n = 1;
    auto put = [&](int len) { n += (size_t)len; };
    // Once n reaches size, pieces get a null pointer and zero room. They still return their full
    // sizes, so n goes on counting the total length needed.
    auto pos = [&]() { return n < size ? buf + n : nullptr; };
    auto left = [&]() { return n < size ? size - n : 0; };
    put(gob_start_type_definition(pos(), left(), GOB_TYPE_PATH_INFO_FRAME, GOB_KIND_STRUCT));
    put(gob_start_struct_type(pos(), left(), "PathInfoFrame", GOB_TYPE_PATH_INFO_FRAME));
    put(gob_encode_unsigned_int(pos(), left(), 1));
    // The values 1 and 4 go between the struct-type header and the fields; 4 is the number of
    // entries in fields.
    put(gob_encode_unsigned_int(pos(), left(), 4));
    for (const Field &f : fields) put(gob_encode_field_type(pos(), left(), f.name, f.id));
    put(gob_end_struct_type(pos(), left()));
    put(gob_end_type_definition(pos(), left()));
    // A total larger than the buffer means some pieces were cut short, so the message is refused.
    if (n > size) return -1;
    // The content length must fit the single reserved byte, which holds values up to 127. A longer
    // definition is refused here rather than shifted.
    if (gob_encode_unsigned_int(buf, size, (uint32_t)(n - 1)) != 1) return -1;
    return (int)n;
}

TEST(GobEncode, PathInfoFrameDefinitionIsThe74ByteMessage) {
    Bytes want = B({0x49, 0xFF, 0x85, 0x03, 0x01, 0x01, 0x0D});
    Append(&want, "PathInfoFrame");
    for (int b : {0x01, 0xFF, 0x86, 0x00, 0x01, 0x04, 0x01, 0x06}) want.push_back(b);
    Append(&want, "PathID");
    for (int b : {0x01, 0x06, 0x00, 0x01, 0x08}) want.push_back(b);
    Append(&want, "Priority");
    for (int b : {0x01, 0x06, 0x00, 0x01, 0x09}) want.push_back(b);
    Append(&want, "LocalAddr");
    for (int b : {0x01, 0x0C, 0x00, 0x01, 0x03}) want.push_back(b);
    Append(&want, "NIC");
    for (int b : {0x01, 0x0C, 0x00, 0x00, 0x00}) want.push_back(b);
    // One length byte 0x49, which is 73, followed by 73 content bytes.
    ASSERT_EQ(want.size(), 74u);

    uint8_t buf[128];
    ASSERT_EQ(PathInfoDefinition(buf, sizeof buf), 74);
    EXPECT_EQ(Bytes(buf, buf + 74), want);
    ASSERT_EQ(PathInfoDefinition(buf, 74), 74);
    EXPECT_EQ(Bytes(buf, buf + 74), want);
    // One byte short makes n exceed size, so the function returns -1.
    EXPECT_EQ(PathInfoDefinition(buf, 73), -1);
}

TEST(GobEncode, PathInfoFrameValue) {
    uint8_t buf[64];
    // The same reserved-first-byte pattern as PathInfoDefinition, without room checks, since 64
    // bytes is enough here.
    size_t n = 1;
    auto pos = [&]() { return buf + n; };
    auto left = [&]() { return sizeof buf - n; };
    // The value is tagged with the type id as a positive signed number (FF 86), where the
    // definition carried it negated (FF 85).
    n += gob_encode_int(pos(), left(), GOB_TYPE_PATH_INFO_FRAME);
    n += gob_start_struct(pos(), left());
    // Each field is preceded by a delta of 1 because all four fields are sent in order with none
    // skipped: PathID 2, Priority 64, then the two strings.
    n += gob_encode_unsigned_int(pos(), left(), 1);
    n += gob_encode_unsigned_int(pos(), left(), 2);
    n += gob_encode_unsigned_int(pos(), left(), 1);
    n += gob_encode_unsigned_int(pos(), left(), 64);
    n += gob_encode_unsigned_int(pos(), left(), 1);
    n += gob_encode_string(pos(), left(), "10.0.0.2");
    n += gob_encode_unsigned_int(pos(), left(), 1);
    n += gob_encode_string(pos(), left(), "wlan0");
    n += gob_end_struct(pos(), left());
    // The content length, 0x18 here, goes into the reserved byte 0. It fits in one byte, so the
    // return value is not checked.
    gob_encode_unsigned_int(buf, sizeof buf, (uint32_t)(n - 1));
    Bytes want = B({0x18, 0xFF, 0x86, 0x01, 0x02, 0x01, 0x40, 0x01, 0x08});
    Append(&want, "10.0.0.2");
    for (int b : {0x01, 0x05}) want.push_back(b);
    Append(&want, "wlan0");
    want.push_back(0x00);
    EXPECT_EQ(Bytes(buf, buf + n), want);
}

struct ReadCase {
    Bytes data;
    int ret;
    int size;
    uint32_t value;
    const char *what;
};

TEST(GobRead, UnsignedNumbers) {
    // On success the reader returns 1, with size being the bytes consumed including the count
    // byte. It returns -1 if the input ends early, if the count byte claims more than four value
    // bytes, or for the 0x80 count byte.
    const ReadCase cases[] = {
        {B({0x00}), 1, 1, 0, "zero"},
        {B({0x7F, 0x99}), 1, 1, 127, "one byte, rest ignored"},
        {B({0xFF, 0x80}), 1, 2, 128, "two bytes"},
        {B({0xFE, 0x01, 0x2C}), 1, 3, 300, "three bytes"},
        {B({0xFC, 0xFF, 0xFF, 0xFF, 0xFF}), 1, 5, 0xFFFFFFFF, "four value bytes"},
        {B({0xFE, 0x01}), -1, 0, 0, "cut short"},
        {B({0xFF}), -1, 0, 0, "count byte only"},
        {B({0xFB, 1, 2, 3, 4, 5}), -1, 0, 0, "five value bytes"},
        {B({0xF8, 1, 2, 3, 4, 5, 6, 7, 8}), -1, 0, 0, "eight value bytes"},
        {B({0x80, 0, 0}), -1, 0, 0, "invalid count"},
        {Bytes(), -1, 0, 0, "empty"},
    };
    for (const auto &c : cases) {
        // Sentinel outputs. They are compared only on success, so nothing is required of them
        // after a failure.
        int size = -7;
        uint32_t value = 0xDEAD;
        // Copy so that a read past the end shows under the sanitizers.
        std::vector<uint8_t> heap(c.data);
        int ret =
            gob_get_int_and_size(heap.empty() ? nullptr : heap.data(), heap.size(), &size, &value);
        EXPECT_EQ(ret, c.ret) << c.what;
        if (c.ret == 1) {
            EXPECT_EQ(size, c.size) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
        }
    }
}

TEST(GobRead, ReadsBackWhatTheWriterWrote) {
    // Values up to 32 bits, since the reader's value is uint32_t. Each must read back whole from
    // exactly n bytes and fail with one byte fewer.
    for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 0xFFFFull, 0x10000ull, 0xFFFFFFFFull}) {
        uint8_t buf[9];
        int n = gob_encode_unsigned_long_long(buf, sizeof buf, v);
        int size = 0;
        uint32_t value = 0;
        ASSERT_EQ(gob_get_int_and_size(buf, (size_t)n, &size, &value), 1) << v;
        EXPECT_EQ(size, n);
        EXPECT_EQ(value, v);
        EXPECT_EQ(gob_get_int_and_size(buf, (size_t)n - 1, &size, &value), -1);
    }
}

}  // namespace
