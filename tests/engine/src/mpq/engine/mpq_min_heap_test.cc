/*
 * Checks that the min-heap pops connections in ascending key order, keeps both entries with the
 * duplicate key 3, and returns null once it is empty.
 */
#include "mpq/engine/mpq_min_heap.h"

#include <gtest/gtest.h>

#include "mpq/conn/mpq_conn.h"

namespace {

TEST(MinHeapTest, PopsSmallestKeyFirst) {
    mpq_conn conns[6] = {};
    mpq_mh_elem elems[6];
    mpq_min_heap heap{elems, 6, 0};
    const uint64_t keys[] = {7, 3, 9, 1, 3, 5};
    for (int i = 0; i < 6; ++i) mpq_mh_insert(&heap, conns + i, keys[i]);
    std::vector<uint64_t> out;
    // Each popped pointer's offset from conns indexes keys, so no separate map from connection to
    // key is needed.
    mpq_conn *c;
    while ((c = mpq_mh_pop(&heap))) out.push_back(keys[c - conns]);
    EXPECT_EQ((std::vector<uint64_t>{1, 3, 3, 5, 7, 9}), out);
    EXPECT_EQ(nullptr, mpq_mh_pop(&heap));
}

}  // namespace
