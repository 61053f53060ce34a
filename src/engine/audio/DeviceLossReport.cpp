/*
 * Turns running loss counters into log lines. Both public calls forward to line(), which differs
 * only in whether the interval may hold a line back. line() subtracts what was already reported.
 * When nothing is new it notes the time as quiet. Otherwise it builds the sentence and moves the
 * reported marks forward.
 */
#include "engine/audio/DeviceLossReport.h"

#include <cmath>

namespace talvo {

namespace {

// Picks the singular or plural suffix: 1 gives "1 block", 3 gives "3 blocks".
std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + (count == 1 ? one : many);
}

}  // namespace

std::optional<std::string> DeviceLossReport::lineIfDue(std::uint64_t blocksWithoutRoom, std::uint64_t inputOverflows,
                                                       double now) {
  return line(blocksWithoutRoom, inputOverflows, now, true);
}

std::optional<std::string> DeviceLossReport::pendingLine(std::uint64_t blocksWithoutRoom, std::uint64_t inputOverflows,
                                                         double now) {
  return line(blocksWithoutRoom, inputOverflows, now, false);
}

std::optional<std::string> DeviceLossReport::line(std::uint64_t blocksWithoutRoom, std::uint64_t inputOverflows,
                                                  double now, bool heldByInterval) {
  // Only the part not yet logged counts: a running total of 7 with 4 reported gives 3.
  const std::uint64_t blocks = blocksWithoutRoom - reportedBlocks_;
  const std::uint64_t overflows = inputOverflows - reportedOverflows_;
  if (blocks == 0 && overflows == 0) {
    // A look with nothing new moves the quiet time forward, so a later loss dates its span from
    // here.
    lastQuiet_ = now;
    return std::nullopt;
  }
  // The losses came after the last look that found none.
  if (!since_) since_ = lastQuiet_.value_or(now);
  // A clock that went back counts as the interval having passed.
  if (heldByInterval && lastLine_ && now >= *lastLine_ && now - *lastLine_ < interval_) return std::nullopt;
  std::string text = "Sound card input lost, the server fell behind the card: ";
  if (blocks > 0) text += counted(blocks, " block", " blocks") + " the engine had no room for";
  if (blocks > 0 && overflows > 0) text += ", ";
  if (overflows > 0) text += counted(overflows, " overflow", " overflows") + " reported by the card";
  const double span = now - *since_;
  // The span is rounded to whole seconds: 9.6 s reads "in the last 10 s". Under one second the
  // phrase is left out.
  if (span >= 1.0) text += " in the last " + std::to_string(static_cast<long long>(std::lround(span))) + " s";
  reportedBlocks_ = blocksWithoutRoom;
  reportedOverflows_ = inputOverflows;
  // Clearing since_ lets the next unreported loss take its start from lastQuiet_ again.
  since_.reset();
  // Everything up to now is in this line.
  lastQuiet_ = now;
  lastLine_ = now;
  return text;
}

}  // namespace talvo
