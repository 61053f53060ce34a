#pragma once

// A line that tells a state a peer can change again and again: a tally or
// GPIO interface's status (a display that refuses connections is reported
// failing every 200 ms), the way a link keeps failing. The line is written
// when the state changes, never for a repeat of the state last written.
// Changes are written at once up to `burst` in a row, then one per
// `interval`; a change beyond that is held back and counted, and the state
// the held changes ended in is written, with the count of the changes left
// out, by the next report or `flush` once a line is due again.
//
// A state may be "quiet" (an empty line: a link that works again): it
// writes nothing itself, but a later failure counts as a change again.
//
// Threads: any; one leaf lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

class StateLogLine {
 public:
  // `what` names the state in a count line with no state of its own to
  // tell ("GPIO status: 4 changes left out").
  explicit StateLogLine(std::string what, std::size_t burst = 3, double interval = 60.0);

  // The state now, as the line that tells it. Returns the line to write
  // now (without a line end), or nothing.
  std::optional<std::string> report(std::string_view line, double now);
  // The held-back state, once a line is due again.
  std::optional<std::string> flush(double now);
  // When `flush` will have a line to write; none when nothing is held back.
  std::optional<double> flushDue() const;

  // Changes left out since the start.
  std::uint64_t leftOut() const;

 private:
  void refillLocked(double now);
  std::optional<std::string> writeHeldLocked(double now);

  const std::string what_;
  const double burst_;
  const double interval_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::optional<std::string> latest_;   // the state last reported
  std::optional<std::string> written_;  // the state the log shows
  std::uint64_t held_ = 0;              // changes since the last line
  double tokens_;                       // lines that may be written now
  std::optional<double> refilled_;      // when tokens_ was last brought up to date
  std::uint64_t leftOut_ = 0;
};

}  // namespace talvo
