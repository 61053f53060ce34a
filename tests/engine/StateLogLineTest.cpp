// The log line of a state a peer can change again and again: written on
// change, never for a repeat, a few changes at once and then one per
// interval, the held-back state written later with the count left out.

#include <gtest/gtest.h>

#include "engine/net/StateLogLine.h"

namespace talvo {
namespace {

struct Step {
  double at;
  const char* state;    // nullptr: a flush
  const char* written;  // nullptr: nothing written
};

void play(StateLogLine& line, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at) + " " + (step.state ? step.state : "(flush)"));
    const auto written = step.state ? line.report(step.state, step.at) : line.flush(step.at);
    if (step.written) {
      EXPECT_EQ(written, std::optional<std::string>(step.written));
    } else {
      EXPECT_EQ(written, std::nullopt);
    }
  }
}

TEST(StateLogLineTest, ARepeatedStateIsWrittenOnce) {
  StateLogLine line("GPIO status");
  std::vector<Step> steps{{0.0, "GPIO status 0", "GPIO status 0"}, {0.2, "GPIO status 2", "GPIO status 2"}};
  // A display that refuses connections, reported every 200 ms for a day's
  // first ten minutes: nothing more.
  for (int i = 2; i < 3000; ++i) steps.push_back({0.2 * i, "GPIO status 2", nullptr});
  steps.push_back({600.0, "GPIO status 1", "GPIO status 1"});
  play(line, steps);
  EXPECT_EQ(line.leftOut(), 0u);
  EXPECT_EQ(line.flushDue(), std::nullopt);
}

TEST(StateLogLineTest, ChangesBeyondTheBurstAreHeldAndCounted) {
  StateLogLine line("GPIO status", 3, 60.0);
  play(line, {
                 {0.0, "GPIO status 1", "GPIO status 1"},
                 {0.2, "GPIO status 2", "GPIO status 2"},
                 {0.4, "GPIO status 1", "GPIO status 1"},
                 // The burst is spent: held back and counted.
                 {0.6, "GPIO status 2", nullptr},
                 {0.8, "GPIO status 1", nullptr},
                 {1.0, "GPIO status 2", nullptr},
                 {30.0, nullptr, nullptr},
                 {59.5, nullptr, nullptr},
             });
  ASSERT_TRUE(line.flushDue());
  EXPECT_NEAR(*line.flushDue(), 60.0, 1e-6);
  // A line is due again: the state the changes ended in, with the two
  // changes that were never written.
  play(line, {{60.5, nullptr, "GPIO status 2 (2 changes left out)"}, {61.0, nullptr, nullptr}});
  EXPECT_EQ(line.leftOut(), 2u);
  // Changes that end where the log already stands are counted too.
  play(line, {
                 {61.0, "GPIO status 1", nullptr},
                 {62.0, "GPIO status 2", nullptr},
                 {120.0, "GPIO status 2", "GPIO status 2 (2 changes left out)"},
             });
  // A quiet time fills the burst again.
  play(line, {
                 {400.0, "GPIO status 1", "GPIO status 1"},
                 {400.1, "GPIO status 2", "GPIO status 2"},
                 {400.2, "GPIO status 1", "GPIO status 1"},
             });
}

TEST(StateLogLineTest, AQuietStateWritesNothingButMakesTheNextFailureAChange) {
  StateLogLine line("The monitoring link", 2, 600.0);
  play(line, {
                 {0.0, "", nullptr},
                 {60.0, "closed: too long", "closed: too long"},
                 {120.0, "closed: too long", nullptr},
                 {180.0, "", nullptr},
                 {240.0, "closed: too long", "closed: too long"},
                 {300.0, "", nullptr},
                 {360.0, "closed: too long", nullptr},
                 {420.0, "", nullptr},
             });
  // Held changes that end quiet: only their count.
  ASSERT_TRUE(line.flushDue());
  EXPECT_NEAR(*line.flushDue(), 660.0, 1e-6);
  play(line, {{659.0, nullptr, nullptr}, {661.0, nullptr, "The monitoring link: 2 changes left out"}});
}

}  // namespace
}  // namespace talvo
