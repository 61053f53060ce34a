#pragma once

// A sound card's own pace, learnt from the host-clock arrival times of its
// blocks.
//
// A card's crystal is off the host's clock by some parts per million (tens
// are usual, a few hundred on cheap USB cards), and its callbacks jitter by
// a few milliseconds. Measured against the nominal block length, a slow
// card looks as if it lost a block every few minutes and a fast one as if
// it sent blocks nobody asked for. So the card's period and phase are
// filtered from the arrivals themselves with a second-order delay-locked
// loop (the way low-latency audio servers filter their callback times): it
// follows a steady drift with no lasting error and smooths the jitter away.
// It predicts where the card's next block is due (the fallback timer counts
// the periods a silent card owes from it) and gives the card's period for
// measurements; whether a late block was lost or held is the tick
// schedule's question, answered from the earliest moments the blocks allow.
//
// Pure arithmetic, no clock of its own: the caller passes the times.

#include <chrono>
#include <cstdint>

namespace talvo {

class DevicePace {
 public:
  // Forgets everything: the next block starts learning afresh.
  void reset();
  bool learning() const { return started_; }

  // The first block of a set-up arrived at `arrival`; `nominal` is a block's
  // length at the card's nominal rate.
  void start(std::chrono::nanoseconds arrival, std::chrono::nanoseconds nominal);

  // Where the next block is due, and the card's learnt block length.
  std::chrono::nanoseconds expected() const;
  std::chrono::nanoseconds period() const;
  double periodNanos() const { return period_; }

  // How many whole periods a block arriving at `arrival` comes after its
  // prediction (rounded to the nearest; 0 on pace, negative when early). A
  // block counts as late only beyond half a period plus twice the card's
  // usual jitter, so that a card whose callbacks jitter by most of a period
  // is never taken for one that loses blocks.
  std::int64_t periodsLate(std::chrono::nanoseconds arrival) const;
  // The card's usual distance from its prediction (mean absolute error).
  double jitterNanos() const { return spread_; }

  // A block arrived: the loop learns from its distance to the nearest
  // period of the prediction.
  void onPace(std::chrono::nanoseconds arrival);

 private:
  bool started_ = false;
  // Times are kept relative to the first arrival, in nanoseconds, so that a
  // double keeps sub-nanosecond precision for weeks.
  std::int64_t origin_ = 0;
  double expected_ = 0;  // the next block's predicted arrival
  double period_ = 0;    // the learnt block length
  double nominal_ = 0;
  double spread_ = 0;
  double b_ = 0;  // the loop's phase and period gains
  double c_ = 0;
};

}  // namespace talvo
