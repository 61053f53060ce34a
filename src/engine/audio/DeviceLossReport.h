#pragma once

// The log line that tells an operator the server fell behind its sound
// card: device input blocks the engine had no room for (dropped by the
// input callback) and overflows the card reported (input it lost before a
// callback came). The callbacks only count, atomically; this turns the
// running counts into at most one line per interval, with what was lost
// since the line before (the first loss after a quiet interval at once).
//
// Threads: one caller at a time (the watchdog's run and the devices' stop,
// both on the engine queue).

#include <cstdint>
#include <optional>
#include <string>

namespace talvo {

// Seconds between two loss lines, as for the engine's other summaries of
// things that come in bursts.
inline constexpr double kDeviceLossLineInterval = 10.0;

class DeviceLossReport {
 public:
  explicit DeviceLossReport(double interval = kDeviceLossLineInterval) : interval_(interval) {}

  // Takes the counts since start; returns the line to log when losses are
  // unreported and the interval since the last line has passed.
  std::optional<std::string> lineIfDue(std::uint64_t blocksWithoutRoom, std::uint64_t inputOverflows, double now);
  // The line for whatever is unreported, interval or not: the devices are
  // stopping, and a count held back now would never be written.
  std::optional<std::string> pendingLine(std::uint64_t blocksWithoutRoom, std::uint64_t inputOverflows, double now);

 private:
  std::optional<std::string> line(std::uint64_t blocksWithoutRoom, std::uint64_t inputOverflows, double now,
                                  bool heldByInterval);

  const double interval_;
  std::uint64_t reportedBlocks_ = 0;
  std::uint64_t reportedOverflows_ = 0;
  // The last look that found nothing unreported (or wrote a line); since
  // when the losses not yet reported came; the last line.
  std::optional<double> lastQuiet_;
  std::optional<double> since_;
  std::optional<double> lastLine_;
};

}  // namespace talvo
