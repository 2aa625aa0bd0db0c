/*
 * Tests creating token generators whose persistent state lives in a stock shared hash under the
 * key TOKGEN2. The fixture points an engine public struct at stock_shi and a fresh hash, and
 * clears MPQ_NULL_TOKGEN so each test starts in the normal mode. mpq_tg_new either takes the
 * stored state or creates and stores new state, and the generator's reset key comes from that
 * state. Stored state of the wrong shape makes it return null.
 */
#include "mpq/crypto/mpq_tokgen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/src/mpq/hex_bytes.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_shared_hash.h"

namespace {

class TokgenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mpq_crypto_init();
        unsetenv("MPQ_NULL_TOKGEN");
        enpub_ = std::make_unique<mpq_engine_public>();
        shm_ = mpq_stock_shared_hash_new();
        ASSERT_TRUE(shm_);
        enpub_->enp_shi = &stock_shi;
        enpub_->enp_shi_ctx = shm_;
    }
    void TearDown() override {
        unsetenv("MPQ_NULL_TOKGEN");
        mpq_stock_shared_hash_destroy(shm_);
    }
    std::string stored() {
        void *data = nullptr;
        unsigned sz = 0;
        if (stock_shi.shi_lookup(shm_, "TOKGEN2", 7, &data, &sz) != 1) return "";
        return std::string(static_cast<char *>(data), sz);
    }
    std::string srst_of(token_generator *tg) {
        return std::string(reinterpret_cast<char *>(tg->tg_srst_key), tg->tg_srst_key_len);
    }

    std::unique_ptr<mpq_engine_public> enpub_;
    mpq_stock_shared_hash *shm_ = nullptr;
};

TEST_F(TokgenTest, FreshStateIsStoredAndUsed) {
    token_generator *tg = mpq_tg_new(enpub_.get());
    ASSERT_TRUE(tg);
    const std::string st = stored();
    // Layout checked here: version 2 at byte 0, key length 32 at byte 38, and the 32 reset-key
    // bytes at 39..70.
    ASSERT_EQ(110u, st.size());
    EXPECT_EQ(2, st[0]);
    EXPECT_EQ("Feliz", st.substr(1, 5));
    EXPECT_EQ(32, st[38]);
    EXPECT_EQ("Navidad", st.substr(103, 7));
    EXPECT_EQ(st.substr(39, 32), srst_of(tg));
    EXPECT_EQ(10u, tg->tg_lifetime) << "0 in the settings means 10 seconds";
    // A second generator of the same store reuses the state.
    token_generator *tg2 = mpq_tg_new(enpub_.get());
    ASSERT_TRUE(tg2);
    EXPECT_EQ(srst_of(tg), srst_of(tg2));
    mpq_tg_destroy(tg);
    mpq_tg_destroy(tg2);
}

TEST_F(TokgenTest, UnusableStoredStateFailsTheGenerator) {
    // Only the version and the key-length bytes are set; the remaining bytes are taken as they
    // are.
    std::string good(110, '\0');
    good[0] = 2;
    good[38] = 32;
    struct {
        std::string state;
        bool ok;
        const char *why;
    } cases[] = {
        {good, true, "valid state is taken as it is"},
        {good.substr(0, 109), false, "wrong size"},
        {"\x03" + good.substr(1), false, "wrong version"},
        {good.substr(0, 38) + "\x41" + good.substr(39), false, "reset key too long"},
    };
    for (const auto &c : cases) {
        // TearDown then SetUp gives each case an empty hash before its state is inserted.
        TearDown();
        SetUp();
        ASSERT_EQ(0, stock_shi.shi_insert(shm_, const_cast<char *>("TOKGEN2"), 7,
                                          const_cast<char *>(c.state.data()),
                                          (unsigned)c.state.size(), 0));
        token_generator *tg = mpq_tg_new(enpub_.get());
        EXPECT_EQ(c.ok, tg != nullptr) << c.why;
        mpq_tg_destroy(tg);
    }
}

TEST_F(TokgenTest, NullTokgenGivesTheSameResetKeyEverywhere) {
    setenv("MPQ_NULL_TOKGEN", "1", 1);
    token_generator *a = mpq_tg_new(enpub_.get());
    mpq_stock_shared_hash *other = mpq_stock_shared_hash_new();
    mpq_engine_public enpub2 = {};
    enpub2.enp_shi = &stock_shi;
    enpub2.enp_shi_ctx = other;
    // A generator over a second, separate hash; in null mode its reset key still matches a's.
    token_generator *b = mpq_tg_new(&enpub2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(srst_of(a), srst_of(b));
    EXPECT_EQ(std::string(32, '\0'), stored().substr(6, 32)) << "zero token keys";
    mpq_tg_destroy(a);
    mpq_tg_destroy(b);
    mpq_stock_shared_hash_destroy(other);
}

TEST_F(TokgenTest, NoSharedHashNoGenerator) {
    // Without a shared-hash interface there is nowhere to keep state, so creation fails.
    enpub_->enp_shi = nullptr;
    EXPECT_EQ(nullptr, mpq_tg_new(enpub_.get()));
}

}  // namespace
