/*
 * Exercises the stock shared hash through its stock_shi function table. Each test gets a fresh
 * hash whose clock is test_now, so expiry is driven by setting g_now by hand. The helpers pass
 * std::string bytes and sizes to shi_insert, shi_lookup and shi_delete. Lookup answers 1 for found
 * and 0 for absent, and delete answers 0 or -1.
 */
#include "mpq/crypto/mpq_shared_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

time_t g_now = 1000;
time_t test_now(void) { return g_now; }

class SharedHashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // g_now is global and tests move it, so it is reset before the clock is installed.
        g_now = 1000;
        hash_ = mpq_stock_shared_hash_new();
        ASSERT_TRUE(hash_);
        mpq_stock_shared_hash_set_clock(hash_, test_now);
    }
    void TearDown() override { mpq_stock_shared_hash_destroy(hash_); }

    int insert(std::string key, std::string value, long expiry = 0) {
        return stock_shi.shi_insert(hash_, key.data(), (unsigned)key.size(), value.data(),
                                    (unsigned)value.size(), expiry);
    }
    // The value, or "<absent>".
    std::string lookup(const std::string &key) {
        void *data = nullptr;
        unsigned sz = 0;
        const int rc = stock_shi.shi_lookup(hash_, key.data(), (unsigned)key.size(), &data, &sz);
        if (rc == 0) return "<absent>";
        // Any answer other than 0 or 1 fails the test.
        EXPECT_EQ(1, rc);
        return std::string(static_cast<char *>(data), sz);
    }
    int del(const std::string &key) {
        return stock_shi.shi_delete(hash_, key.data(), (unsigned)key.size());
    }

    mpq_stock_shared_hash *hash_ = nullptr;
};

TEST_F(SharedHashTest, InsertLookupDeleteCopyKeysAndValues) {
    std::string key = "k1", value = "v1";
    ASSERT_EQ(0, insert(key, value));
    // Changing the caller's strings after the insert shows the hash kept its own copies of key and
    // value.
    key[0] = 'x';
    value[0] = 'x';
    EXPECT_EQ("v1", lookup("k1"));
    EXPECT_EQ("<absent>", lookup("k2"));
    EXPECT_EQ(-1, del("k2"));
    EXPECT_EQ(0, del("k1"));
    EXPECT_EQ("<absent>", lookup("k1"));
    ASSERT_EQ(0, insert("empty", ""));
    EXPECT_EQ("", lookup("empty"));
}

TEST_F(SharedHashTest, DuplicateKeyKeepsBothOlderFirst) {
    ASSERT_EQ(0, insert("k", "old"));
    ASSERT_EQ(0, insert("k", "new"));
    // With duplicate keys, lookup sees the older entry and each delete removes the older one
    // first.
    EXPECT_EQ("old", lookup("k"));
    EXPECT_EQ(0, del("k"));
    EXPECT_EQ("new", lookup("k"));
    EXPECT_EQ(0, del("k"));
    EXPECT_EQ(-1, del("k"));
}

TEST_F(SharedHashTest, EntriesLeaveAfterTheirExpiry) {
    ASSERT_EQ(0, insert("short", "s", 1005));
    ASSERT_EQ(0, insert("never", "n", 0));
    g_now = 1005;
    // An entry with expiry 1005 is still found at now 1005 and gone at 1006. Expiry 0 never
    // expires.
    EXPECT_EQ("s", lookup("short")) << "not yet earlier than now";
    g_now = 1006;
    EXPECT_EQ("<absent>", lookup("short"));
    EXPECT_EQ(-1, del("short"));
    g_now = 1 << 30;
    EXPECT_EQ("n", lookup("never"));
}

TEST_F(SharedHashTest, DestroyFreesWhatIsLeft) {
    // Odd i expire at 2000 and even i never do; at g_now 1000 all 200 entries are still live at
    // destroy.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, insert("key" + std::to_string(i), "value", i % 2 ? 2000 : 0));
    // TearDown destroys with the entries in place; the sanitizer build checks nothing leaks.
}

}  // namespace
