// A card's pace learnt from its blocks' arrivals: the drift is followed
// with no lasting error, the jitter smoothed, and lateness counted in the
// card's own periods.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/audio/DevicePace.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DevicePaceTest, LearnsTheCardsOwnPeriodAndPredictsItsNextBlock) {
  struct Case {
    double ppm;
    std::int64_t jitter;     // nanoseconds either way
    double periodWithin;     // of the true period, after a simulated hour
    double predictedWithin;  // the next block's prediction, at every block after the first ten seconds
  };
  const Case cases[] = {
      {-500, 0, 0.01, 1'000},
      {50, 0, 0.01, 1'000},
      {500, 0, 0.01, 1'000},
      {-500, 3'000'000, 50'000, 1'500'000},
      {500, 3'000'000, 50'000, 1'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ppm) + " ppm, jitter " + std::to_string(c.jitter));
    const double period = 10e6 / (1 + c.ppm * 1e-6);
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::int64_t> jitter(-c.jitter, c.jitter);
    auto ideal = [&](std::int64_t block) {
      return 5s + nanoseconds(std::llround(static_cast<double>(block) * period));
    };
    DevicePace pace;
    pace.start(ideal(0), 10ms);
    double worst = 0;
    for (std::int64_t block = 1; block < 360'000; ++block) {
      if (block > 1'000) {
        worst = std::max(worst, std::abs(static_cast<double>((pace.expected() - ideal(block)).count())));
      }
      const nanoseconds arrival = ideal(block) + nanoseconds(jitter(random));
      ASSERT_EQ(pace.periodsLate(arrival), 0) << block;
      pace.onPace(arrival);
    }
    EXPECT_NEAR(pace.periodNanos(), period, c.periodWithin);
    EXPECT_LT(worst, c.predictedWithin);
  }
}

TEST(DevicePaceTest, LatenessIsCountedInTheCardsPeriodsBeyondItsJitter) {
  DevicePace pace;
  pace.start(0ms, 10ms);
  for (int block = 1; block <= 100; ++block) pace.onPace(nanoseconds(block * 10ms));
  // The next block is due at 1010 ms.
  const struct {
    nanoseconds arrival;
    std::int64_t late;
  } cases[] = {{1010ms, 0}, {1014ms, 0}, {1016ms, 1}, {1020ms, 1}, {1049ms, 4}, {1000ms, -1}, {1004ms, -1}};
  for (const auto& c : cases) EXPECT_EQ(pace.periodsLate(c.arrival), c.late) << c.arrival.count();
  // A card whose callbacks jitter by 4 ms needs more than half a period
  // plus twice its usual jitter to count a block late.
  DevicePace jittery;
  jittery.start(0ms, 10ms);
  std::mt19937_64 random(3);
  std::uniform_int_distribution<std::int64_t> jitter(-4'000'000, 4'000'000);
  std::int64_t at = 0;
  for (std::int64_t block = 1; block <= 2'000; ++block) {
    at = block * 10'000'000;
    jittery.onPace(nanoseconds(at + jitter(random)));
  }
  EXPECT_GT(jittery.jitterNanos(), 1.5e6);
  EXPECT_EQ(jittery.periodsLate(nanoseconds(at + 10'000'000 + 6'000'000)), 0);
  EXPECT_EQ(jittery.periodsLate(nanoseconds(at + 10'000'000 + 10'000'000)), 1);
  // Whole periods between a block and the prediction do not teach the loop:
  // the next block is due a period after the late one, at the same pace.
  pace.onPace(1040ms);
  EXPECT_EQ(pace.periodsLate(1050ms), 0);
  EXPECT_NEAR(pace.periodNanos(), 10e6, 1.0);
}

}  // namespace
}  // namespace talvo
