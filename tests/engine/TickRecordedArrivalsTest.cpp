// The tick schedule fed with callback arrivals recorded from a real device
// (PortAudio on the test sound server, with the machine busy; recorded by
// talvo-callback-capture). Such a device does not deliver smoothly: it holds
// callbacks back, for a few periods or for more than a hundred
// milliseconds, and hands the held blocks over at once; in duplex it also
// loses blocks when it falls behind. Where it lost nothing, nothing is
// caught up; where it lost blocks, the periods accounted for (run or
// skipped) come within two of the host periods elapsed, and never run ahead
// of them by more than that.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/audio/TickCatchUp.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// PortAudio's status flag for input lost before a callback.
constexpr unsigned kInputOverflow = 2;

struct Arrival {
  std::int64_t nanos;
  int frames;
  unsigned flags;
};

std::vector<Arrival> readTrace(const std::string& name) {
  std::ifstream in(std::string(TALVO_FIXTURES_DIR) + "/device-arrivals/" + name);
  std::vector<Arrival> arrivals;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Arrival a{};
    if (fields >> a.nanos >> a.frames >> a.flags) arrivals.push_back(a);
  }
  return arrivals;
}

struct Replay {
  std::uint64_t blocks = 0;
  std::uint64_t caughtUp = 0;
  std::uint64_t skipped = 0;
  double hostPeriods = 0;  // elapsed since the first block was due, up to the last block
  double mostAhead = 0;    // periods accounted beyond the host periods elapsed, at worst
  std::uint64_t accounted() const { return blocks + caughtUp + skipped; }
};

Replay replay(const std::vector<Arrival>& arrivals) {
  Replay r;
  TickSchedule schedule;
  schedule.followDevice();
  const nanoseconds period(std::int64_t{arrivals.front().frames} * 1'000'000'000 / 48000);
  // The host clock's periods are counted from where the device's first
  // blocks were due: a stream's first callbacks often hand over several
  // blocks it held since it started.
  std::int64_t due = arrivals.front().nanos;
  for (std::size_t k = 0; k < std::min<std::size_t>(arrivals.size(), 100); ++k) {
    due = std::min(due, arrivals[k].nanos - static_cast<std::int64_t>(k) * period.count());
  }
  std::optional<nanoseconds> lastStamp;
  for (const Arrival& a : arrivals) {
    const TickCatchUpPlan plan =
        schedule.blockArrived(1000s + nanoseconds(a.nanos), period, (a.flags & kInputOverflow) != 0);
    r.caughtUp += plan.periods;
    r.skipped += plan.skipped;
    if (plan.own) {
      ++r.blocks;
      EXPECT_TRUE(!lastStamp || *plan.own > *lastStamp) << "the stamps only go forward";
      lastStamp = plan.own;
    }
    r.hostPeriods = static_cast<double>(a.nanos - due) / static_cast<double>(period.count()) + 1;
    r.mostAhead = std::max(r.mostAhead, static_cast<double>(r.accounted()) - r.hostPeriods);
  }
  return r;
}

struct Trace {
  const char* file;
  bool lost;  // the device lost blocks in it
};

class RecordedArrivals : public ::testing::TestWithParam<Trace> {};

TEST_P(RecordedArrivals, CatchUpFollowsWhatTheDeviceReallyLost) {
  const std::vector<Arrival> arrivals = readTrace(GetParam().file);
  ASSERT_GT(arrivals.size(), 500u) << GetParam().file;
  const Replay r = replay(arrivals);
  std::cout << GetParam().file << ": " << r.blocks << " blocks, " << r.caughtUp << " caught up, " << r.skipped
            << " skipped, " << r.hostPeriods << " host periods elapsed, at most " << r.mostAhead << " ahead\n";
  RecordProperty("caughtUp", static_cast<int>(r.caughtUp));
  RecordProperty("skipped", static_cast<int>(r.skipped));
  RecordProperty("hostPeriods", static_cast<int>(std::lround(r.hostPeriods)));
  EXPECT_EQ(r.blocks, arrivals.size()) << "every block the device delivered gets its tick";
  if (!GetParam().lost) {
    EXPECT_EQ(r.caughtUp, 0u) << "the device lost nothing";
    EXPECT_EQ(r.skipped, 0u);
  }
  EXPECT_NEAR(static_cast<double>(r.accounted()), r.hostPeriods, 2.0);
  EXPECT_LE(r.mostAhead, 2.0) << "caught-up periods ran ahead of the host clock";
}

INSTANTIATE_TEST_SUITE_P(PortAudioOnABusyMachine, RecordedArrivals,
                         ::testing::Values(Trace{"input-480.trace", false}, Trace{"input-240.trace", false},
                                           Trace{"duplex-480.trace", true}, Trace{"duplex-240.trace", true},
                                           Trace{"duplex-480-stopped.trace", true},
                                           Trace{"input-480-stopped.trace", false}),
                         [](const ::testing::TestParamInfo<Trace>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace talvo
