// zrkscope's sample rings and the figures its legend and ranges are made of.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/zrkscope/traces.h"

namespace scope {
namespace {

TEST(ScopeTrace, KeepsTheNewestSamplesInOrderAcrossTheWrap) {
  Trace trace;
  const size_t extra = 1000, n = Trace::CAPACITY + extra;
  for (size_t i = 0; i < n; ++i) trace.push(static_cast<double>(i), static_cast<float>(i % 1024));
  ASSERT_EQ(trace.size(), Trace::CAPACITY);
  EXPECT_EQ(trace.time(0), static_cast<double>(extra));
  EXPECT_EQ(trace.time(Trace::CAPACITY - 1), static_cast<double>(n - 1));
  EXPECT_EQ(trace.value(0), static_cast<float>(extra % 1024));
  for (size_t i = 1; i < trace.size(); ++i) ASSERT_EQ(trace.time(i), trace.time(i - 1) + 1) << i;

  EXPECT_EQ(trace.lowerBound(0), 0u);
  EXPECT_EQ(trace.lowerBound(5000.5), 5001 - extra);
  EXPECT_EQ(trace.lowerBound(5001), 5001 - extra);
  EXPECT_EQ(trace.lowerBound(static_cast<double>(n)), trace.size());
}

TEST(ScopeTrace, SummaryCoversTheWindowAndTheLastSecond) {
  Trace trace;
  // 100 samples/s for 3 s: a ramp, with one sample that is not a number.
  for (int i = 0; i < 300; ++i)
    trace.push(i * 0.01, i == 250 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i));
  const Summary s = summarize(trace, 1.0, 2.0);  // samples 100..200
  ASSERT_TRUE(s.any);
  EXPECT_EQ(s.min, 100.0f);
  EXPECT_EQ(s.max, 200.0f);
  EXPECT_EQ(s.last, 200.0f);
  EXPECT_NEAR(s.rate, 100, 1);
  const Summary end = summarize(trace, 2.0, 3.0);
  EXPECT_EQ(end.max, 299.0f) << "the NaN is passed over";
  EXPECT_EQ(end.last, 299.0f);
  EXPECT_FALSE(summarize(trace, 5.0, 6.0).any);
  EXPECT_EQ(summarize(trace, 5.0, 6.0).rate, 0);
}

TEST(ScopeTrace, RangesLeaveRoomAroundTheData) {
  const struct {
    double lo, hi, wantLo, wantHi;
  } cases[] = {
      {-1.5, 1.5, -1.65, 1.65},  // 5 % of the span on each side
      {0, 4, -0.2, 4.2},
      {2.5, 2.5, 1.5, 3.5},  // a flat line: +-1
      {0, 0, -1, 1},
  };
  for (const auto &c : cases) {
    const Range r = paddedRange(c.lo, c.hi);
    EXPECT_DOUBLE_EQ(r.lo, c.wantLo) << c.lo << ".." << c.hi;
    EXPECT_DOUBLE_EQ(r.hi, c.wantHi) << c.lo << ".." << c.hi;
  }
}

// The value axis takes the smallest nice step that keeps its labels apart.
TEST(ScopeTrace, NiceStepsAtLeastTheDistanceAsked) {
  const struct {
    double least, want;
  } cases[] = {
      {0.3, 0.5}, {1, 1}, {1.01, 2}, {2.5, 5}, {5.5, 10}, {0.0012, 0.002}, {70, 100}, {0.1, 0.1},
  };
  for (const auto &c : cases) EXPECT_DOUBLE_EQ(niceStepAtLeast(c.least), c.want) << c.least;
}

}  // namespace
}  // namespace scope
