// The remaining-time estimator: the restart on a sudden drop, the window of
// figures it averages and the mean of its averages.

#include "rate_estimator.h"
#include "progress_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the estimator with exact integer results, so each expected value includes the rounding
// down of every division. The table cases feed a fresh estimator and ask once, which shows the
// window alone; the later tests keep one estimator over several calls, where each estimate also
// adds an average that weighs on the next. The last test goes through the process-wide functions
// and has to reset their shared state first.
std::uint32_t estimate_of(const std::vector<std::uint32_t>& samples) {
    VXLX_rate_estimator estimator;
    for (const std::uint32_t s : samples) estimator.add(s);
    return estimator.estimate();
}

std::vector<std::uint32_t> counting_up(std::uint32_t from, std::uint32_t n) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(from + i);
    return out;
}

TEST(RateEstimator, AveragesTheFiguresInItsWindow) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> samples;
        std::uint32_t estimate;
    };
    // Eighty figures from 1000 leave 1030 to 1079 in the ring; without 1079, the next twenty are
    // 1078 down to 1059, whose mean 1068.5 is cut to 1068.
    const Case cases[] = {
        {"five figures: all of them", {100, 200, 300, 400, 500}, 300},
        {"zeros are ignored", {0, 100, 0, 200, 0}, 150},
        // 101..130: the largest (130) is left out, 129 down to 110 averaged.
        {"thirty figures: the next twenty after the largest", counting_up(101, 30), 119},
        // 21 figures 1..21: 20 down to 1 averaged.
        {"just past twenty", counting_up(1, 21), 10},
        {"fifty equal figures", std::vector<std::uint32_t>(50, 77), 77},
        {"more than fifty: the ring holds the newest", counting_up(1000, 80), 1068},
        {"no figure: at least 1", {}, 1},
        {"figures near 2^32 do not wrap", std::vector<std::uint32_t>(50, 0xFFFFFFFF), 0xFFFFFFFF},
        {"below 1 averages to 1", {1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate_of(c.samples), c.estimate);
    }
}

TEST(RateEstimator, ASuddenDropRestartsFromTheNewFigureAlone) {
    VXLX_rate_estimator estimator;
    for (int i = 0; i < 10; ++i) estimator.add(2100);
    EXPECT_EQ(estimator.estimate(), 2100u);
    estimator.add(105);  // 2100 / 105 = 20: not more than 20, kept
    // The second average is 21105 / 11 = 1918, so the answer is (2100 + 1918) / 2 = 2009.
    EXPECT_EQ(estimator.estimate(), (2100u + (2100u * 10 + 105) / 11) / 2);
    estimator.add(5);  // 105 / 5 = 21: everything before goes, means included
    EXPECT_EQ(estimator.estimate(), 5u);
    estimator.add(0xFFFFFFFF);  // a jump up never restarts
    // The ull suffix makes the expected sum 64 bits wide; in 32 bits, 0xFFFFFFFF + 5 would wrap to
    // 4.
    EXPECT_EQ(estimator.estimate(), (5u + (0xFFFFFFFFull + 5) / 2) / 2);
}

TEST(RateEstimator, AnswersTheMeanOfItsAverages) {
    VXLX_rate_estimator estimator;
    estimator.add(600);
    EXPECT_EQ(estimator.estimate(), 600u);
    estimator.add(300);
    // The averages are 600 and 450, so the answer is 525, not the plain mean of the figures.
    EXPECT_EQ(estimator.estimate(), (600u + 450u) / 2);
    estimator.reset();
    estimator.add(90);
    EXPECT_EQ(estimator.estimate(), 90u);
}

TEST(SharedProgress, OneEstimatorAndOneDotCounterForTheProcess) {
    VXLX_reset_shared_estimate();
    EXPECT_EQ(VXLX_shared_estimate(400), 400u);
    EXPECT_EQ(VXLX_shared_estimate(200), (400u + 300u) / 2);
    // 200 / 50 is only 4, too small a drop to restart by itself, so the next answer of 50 depends
    // on this reset.
    VXLX_reset_shared_estimate();
    EXPECT_EQ(VXLX_shared_estimate(50), 50u);
    std::vector<std::size_t> dots;
    for (int i = 0; i < 4; ++i) dots.push_back(VXLX_next_shared_dots());
    EXPECT_EQ(dots, (std::vector<std::size_t>{3, 3, 4, 4}));
}

}  // namespace
