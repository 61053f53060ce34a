#pragma once

// Fixtures of the tally tests: a delegate that records every report and
// lets the test wait for one, and the environment that points every client
// at 127.0.0.1 with a manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ZRKTallyProtocol.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "tally/TallyClientFrame.h"
#include "tally/TallyEnvironment.h"

namespace talvo::testing {

using namespace std::chrono_literals;

inline constexpr auto kPeerWait = 5s;

class RecordingTally final : public ZRKTallyProtocol {
 public:
  void setTally(std::span<const std::uint8_t> tally, int count) override {
    std::lock_guard lock(mutex_);
    TallyEntries copy{};
    std::copy_n(tally.begin(), std::min<std::size_t>(tally.size(), copy.size()), copy.begin());
    tallies_.push_back(copy);
    counts_.push_back(count);
    changed_.notify_all();
  }
  void tallyStatus(int status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  void reportMessage(const std::string& text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(text);
    changed_.notify_all();
  }

  // Waits (real time, for peers' I/O) until `done` holds over the reports.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPeerWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(); });
  }
  bool waitForTallies(std::size_t count) {
    return waitFor([&] { return tallies_.size() >= count; });
  }
  bool waitForStatus(int status) {
    return waitFor([&] { return !statuses_.empty() && statuses_.back() == status; });
  }

  std::vector<TallyEntries> tallies() const {
    std::lock_guard lock(mutex_);
    return tallies_;
  }
  std::vector<int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::vector<int> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t tallyCount() const {
    std::lock_guard lock(mutex_);
    return tallies_.size();
  }
  TallyEntries lastTally() const {
    std::lock_guard lock(mutex_);
    return tallies_.empty() ? TallyEntries{} : tallies_.back();
  }

  // Callers of waitFor() read the fields directly inside their predicate.
  std::vector<TallyEntries> tallies_;
  std::vector<int> counts_;
  std::vector<int> statuses_;
  std::vector<std::string> messages_;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

inline TallyEnvironment loopbackEnvironment(IoContextPool& pool, Clock& clock) {
  TallyEnvironment environment(pool, clock);
  environment.localAddress = "127.0.0.1";
  environment.atemLocalPort = 0;
  return environment;
}

// A tally array with the listed entries set.
inline TallyEntries entries(std::initializer_list<std::pair<int, std::uint8_t>> set) {
  TallyEntries tally{};
  for (const auto& [index, value] : set) tally[static_cast<std::size_t>(index)] = value;
  return tally;
}

}  // namespace talvo::testing
