/*
 * Checks a windowed running max and min filter that keeps three time-stamped samples. samples[0]
 * is the current best; the later entries are candidates that take over as the best ages past the
 * window. RunSteps feeds one (time, value) pair at a time to the max or min update and reads the
 * best after each. Every test uses a window of 10 time units.
 */
#include "mpq/cc/mpq_minmax.h"

#include <gtest/gtest.h>

namespace {

struct Step {
    uint64_t t, v;
    uint64_t want_best;
    const char *what;
};

// Steps run in order on one filter, so each want_best depends on every earlier step.
void RunSteps(struct minmax *mm, const Step *steps, size_t n, bool max) {
    for (size_t i = 0; i < n; ++i) {
        if (max)
            mpq_minmax_update_max(mm, steps[i].t, steps[i].v);
        else
            mpq_minmax_update_min(mm, steps[i].t, steps[i].v);
        EXPECT_EQ(steps[i].want_best, mpq_minmax_get(mm)) << "step " << i << ": " << steps[i].what;
    }
}

TEST(MinmaxTest, MaxFilterKeepsBestOverWindowAndAgesIt) {
    // With window 10, a quarter is 2.5 and a half is 5, so a lower sample at t=3 fills the second
    // slot and one at t=6 fills the third. The best from t=0 survives t=10 and expires at t=11
    // (age above the window), when (3,50) takes over. At t=14 that sample is 11 old, so (6,40)
    // takes over.
    const Step steps[] = {
        {0, 100, 100, "first sample fills the filter"},
        {1, 50, 100, "lower sample in the first quarter is not kept"},
        {3, 50, 100, "after a quarter window it becomes the second best"},
        {6, 40, 100, "after half a window the third"},
        {10, 30, 100, "best still inside the window"},
        {11, 30, 50, "best expired: second best takes over"},
        {14, 20, 40, "and then the third"},
        {15, 45, 45, "a higher sample than the best resets"},
        {40, 5, 5, "everything stale: the new sample is all there is"},
        {41, 5, 5, "equal value"},
    };
    struct minmax mm;
    mpq_minmax_init(&mm, 10);
    // An empty filter reads 0.
    EXPECT_EQ(0u, mpq_minmax_get(&mm));
    RunSteps(&mm, steps, sizeof(steps) / sizeof(steps[0]), true);
}

TEST(MinmaxTest, ExpiryShiftsTwiceWhenSecondIsStaleToo) {
    struct minmax mm;
    mpq_minmax_init(&mm, 10);
    mpq_minmax_update_max(&mm, 0, 100);
    mpq_minmax_update_max(&mm, 3, 90);  // second and third
    mpq_minmax_update_max(&mm, 6, 80);  // third
    // At 14 the best (0) and the second (3) are both older than the window.
    mpq_minmax_update_max(&mm, 14, 10);
    // The former third sample, (6,80), becomes the best, and the new sample fills the last slot.
    EXPECT_EQ(80u, mpq_minmax_get(&mm));
    EXPECT_EQ(6u, mm.samples[0].time);
    EXPECT_EQ(14u, mm.samples[2].time);
}

TEST(MinmaxTest, ZeroBestAlwaysTakesTheSample) {
    struct minmax mm;
    mpq_minmax_init(&mm, 10);
    mpq_minmax_update_max(&mm, 0, 0);
    mpq_minmax_update_max(&mm, 1, 7);
    EXPECT_EQ(7u, mpq_minmax_get(&mm));
    // Reset clears the value but keeps the window of 10.
    mpq_minmax_reset(&mm);
    EXPECT_EQ(0u, mpq_minmax_get(&mm));
    EXPECT_EQ(10u, mm.window);
}

TEST(MinmaxTest, MinFilterMirrorsMax) {
    // At t=5, 80 is below 100, so it replaces all three slots. At t=16, (5,80) is 11 old, so 200
    // stands alone.
    const Step steps[] = {
        {0, 100, 100, "first"},
        {3, 150, 100, "higher kept as second"},
        {5, 80, 80, "lower resets"},
        {16, 200, 200, "stale"},
    };
    struct minmax mm;
    mpq_minmax_init(&mm, 10);
    RunSteps(&mm, steps, sizeof(steps) / sizeof(steps[0]), false);
}

}  // namespace
