/*
 * Tests the page-based object allocator: mpq_malo_create fixes an object size, get hands out slots
 * from 4096-byte pages, and put returns them. fill_pages learns the slot size and the objects per
 * page by watching when the returned address moves to a new page. Other tests check that pages are
 * walked newest first with slots in address order, that a page given a free slot back is used
 * next, and that emptied pages are kept rather than freed.
 */
#include "mpq/support/mpq_malo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Objects are taken to live in 4096-byte aligned pages; masking off the low 12 bits gives their
// page.
uintptr_t page_of(const void *p) { return (uintptr_t)p & ~(uintptr_t)4095; }

// Objects handed out per page, in the order the pages were opened, and the
// slot size: the offset of the first object on a later page, which is slot 1.
struct Layout {
    std::vector<size_t> per_page;
    size_t stride;
};

// Takes objects until one lands on page n_pages + 1 and stops there, leaving that object taken;
// destroy reclaims it.
Layout fill_pages(struct malo *m, size_t n_pages) {
    Layout l{{}, 0};
    uintptr_t cur = 0;
    for (;;) {
        void *p = mpq_malo_get(m);
        if (page_of(p) != cur) {
            if (l.per_page.size() == n_pages) break;
            cur = page_of(p);
            // The first object on the second page sits one slot past the page start, so its offset
            // is the slot size.
            if (!l.per_page.empty() && !l.stride) l.stride = (uintptr_t)p - cur;
            l.per_page.push_back(0);
        }
        ++l.per_page.back();
    }
    return l;
}

TEST(MaloTest, SlotGeometryFollowsObjectSize) {
    // Example: 144-byte slots fit 4096 / 144 = 28 times and one goes to the header, leaving 27.
    // 72-byte slots fit 56 times, giving 55 on later pages and 54 on the first.
    struct {
        size_t obj_size;
        size_t slot;
        size_t first_page, later_page;
        const char *why;
    } cases[] = {
        {0, 64, 62, 63, "smallest slot; header and allocator record take two"},
        {1, 64, 62, 63, "rounded up to 8, then to the smallest slot"},
        {56, 64, 62, 63, "56-byte objects in 64-byte slots"},
        {64, 64, 62, 63, "64 slots fill the whole bitmap"},
        {72, 72, 54, 55, "72/128 is below 3/4: exact slots"},
        {120, 128, 31, 31, "120/128 is above 3/4: power-of-two slots"},
        {144, 144, 27, 27, "144/256 is below 3/4: exact slots, 28 per page"},
        {2048, 2048, 1, 1, "largest object: two slots, one for the header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        struct malo *m = mpq_malo_create(c.obj_size);
        ASSERT_NE(m, nullptr);
        Layout l = fill_pages(m, 2);
        EXPECT_EQ(l.stride, c.slot);
        EXPECT_EQ(l.per_page[0], c.first_page);
        EXPECT_EQ(l.per_page[1], c.later_page);
        mpq_malo_destroy(m);
    }
}

TEST(MaloTest, ObjectsOver2048BytesAreRefused) {
    for (size_t size : {(size_t)2049, (size_t)4096, SIZE_MAX}) {
        errno = 0;
        // Too-large sizes, SIZE_MAX included, fail with null and set errno to EOVERFLOW.
        EXPECT_EQ(mpq_malo_create(size), nullptr) << size;
        EXPECT_EQ(errno, EOVERFLOW) << size;
    }
}

class MaloFixture : public ::testing::Test {
  protected:
    // With 56-byte objects, 62 fit on the first page and 63 on each later one; the counts in the
    // tests below rely on this.
    void SetUp() override { m = mpq_malo_create(56); }
    void TearDown() override { mpq_malo_destroy(m); }

    std::vector<void *> walk() {
        std::vector<void *> seen;
        for (void *p = mpq_malo_first(m); p; p = mpq_malo_next(m)) seen.push_back(p);
        return seen;
    }

    struct malo *m;
};

TEST_F(MaloFixture, ObjectsDoNotOverlap) {
    std::vector<unsigned char *> objs;
    for (int i = 0; i < 200; ++i) {
        objs.push_back((unsigned char *)mpq_malo_get(m));
        // Each object is filled with its own index, so any overlap would leave a later index in an
        // earlier object.
        memset(objs.back(), i, 56);
    }
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 56; ++j) ASSERT_EQ(objs[i][j], (unsigned char)i);
}

TEST_F(MaloFixture, PutIntoFullPageMakesItTheNextUsed) {
    std::vector<void *> first_page;
    for (int i = 0; i < 62; ++i) first_page.push_back(mpq_malo_get(m));
    void *on_second = mpq_malo_get(m);
    ASSERT_NE(page_of(on_second), page_of(first_page[0]));

    // Putting a slot back into the full first page makes that page the one get uses next, so the
    // freed slot comes straight back.
    mpq_malo_put(first_page[10]);
    EXPECT_EQ(mpq_malo_get(m), first_page[10]);
    // Full again: the next object comes from the second page.
    EXPECT_EQ(page_of(mpq_malo_get(m)), page_of(on_second));
}

TEST_F(MaloFixture, WalksPagesNewestFirstAndSlotsInOrder) {
    std::vector<void *> objs;
    for (int i = 0; i < 100; ++i) objs.push_back(mpq_malo_get(m));  // 62 + 38
    // Objects 0-61 are on page one and 62-99 on page two. The walk gives page two first (63-98),
    // then page one (1-60 without 5).
    for (int i : {0, 5, 61, 62, 99}) mpq_malo_put(objs[i]);

    std::vector<void *> expected;
    for (int i = 63; i < 99; ++i) expected.push_back(objs[i]);
    for (int i = 1; i < 61; ++i)
        if (i != 5) expected.push_back(objs[i]);
    EXPECT_EQ(walk(), expected);
}

TEST_F(MaloFixture, EmptiedAllocatorKeepsPagesAndWalksNothing) {
    // A fresh allocator reports 64. Opening three pages brings this to three times that, and
    // putting every object back does not lower it.
    EXPECT_EQ(mpq_malo_mem_used(m), 64u);
    EXPECT_TRUE(walk().empty());

    std::vector<void *> objs;
    for (int i = 0; i < 130; ++i) objs.push_back(mpq_malo_get(m));  // 62 + 63 + 5
    EXPECT_EQ(mpq_malo_mem_used(m), 3 * 64u);
    for (void *p : objs) mpq_malo_put(p);

    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(mpq_malo_mem_used(m), 3 * 64u);
    // The kept pages serve new objects before another page is opened.
    for (int i = 0; i < 130; ++i) mpq_malo_get(m);
    EXPECT_EQ(mpq_malo_mem_used(m), 3 * 64u);
}

TEST_F(MaloFixture, DestroyFreesObjectsStillInUse) {
    for (int i = 0; i < 300; ++i) mpq_malo_get(m);
    // TearDown destroys; the leak checker of the sanitizer build verifies it.
}

TEST(MaloTest, ExactSlotsRoundTrip) {
    struct malo *m = mpq_malo_create(144);
    std::vector<void *> objs;
    // With 27 objects to a page, objs[3] is on page one and objs[30] on page two, and objects
    // 54-59 go to a third page.
    for (int i = 0; i < 60; ++i) objs.push_back(mpq_malo_get(m));
    mpq_malo_put(objs[30]);
    mpq_malo_put(objs[3]);
    // Both pages were full; the one that got room last is used first.
    EXPECT_EQ(mpq_malo_get(m), objs[3]);
    EXPECT_EQ(mpq_malo_get(m), objs[30]);
    mpq_malo_destroy(m);
}

}  // namespace
