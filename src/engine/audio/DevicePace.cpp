#include "engine/audio/DevicePace.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvo {

namespace {

using std::chrono::nanoseconds;

// The loop's bandwidth: narrow enough that callback jitter of a few
// milliseconds moves the prediction by a fraction of that, wide enough
// that a card's drift is learnt within a second or two of its first block.
constexpr double kBandwidthHertz = 0.5;
// The jitter estimate follows the last hundred blocks or so.
constexpr double kSpreadWeight = 1.0 / 128;

}  // namespace

void DevicePace::reset() { started_ = false; }

void DevicePace::start(nanoseconds arrival, nanoseconds nominal) {
  started_ = true;
  origin_ = arrival.count();
  nominal_ = static_cast<double>(std::max<std::int64_t>(nominal.count(), 1));
  period_ = nominal_;
  expected_ = period_;
  spread_ = 0;
  // Critically damped: the phase gain sqrt(2) omega, the period gain omega
  // squared, omega being the bandwidth in radians per block.
  const double omega = 2 * std::numbers::pi * kBandwidthHertz * nominal_ * 1e-9;
  b_ = std::numbers::sqrt2 * omega;
  c_ = omega * omega;
}

nanoseconds DevicePace::expected() const { return nanoseconds(origin_ + std::llround(expected_)); }

nanoseconds DevicePace::period() const { return nanoseconds(std::llround(period_)); }

std::int64_t DevicePace::periodsLate(nanoseconds arrival) const {
  const double error = static_cast<double>(arrival.count() - origin_) - expected_;
  const auto periods = static_cast<std::int64_t>(std::floor(error / period_ + 0.5));
  if (error < period_ / 2 + 2 * spread_) return std::min<std::int64_t>(periods, 0);
  return std::max<std::int64_t>(periods, 1);
}

void DevicePace::onPace(nanoseconds arrival) {
  // Whole periods between a block and its prediction are not the card's
  // clock but its callbacks' (blocks held and handed over at once, blocks
  // lost, a unit that primed several): the prediction moves to the block's
  // nearest period, and only the distance to it teaches the loop, so that
  // none of them throws the learnt period off.
  const double raw = static_cast<double>(arrival.count() - origin_) - expected_;
  const double slots = std::round(raw / period_);
  const double error = raw - slots * period_;
  expected_ += slots * period_ + b_ * error + period_;
  spread_ += (std::abs(error) - spread_) * kSpreadWeight;
  // Never further than a factor of two from the nominal length: a card's
  // drift is a fraction of a percent, anything beyond is not its clock.
  period_ = std::clamp(period_ + c_ * error, nominal_ / 2, nominal_ * 2);
}

}  // namespace talvo
