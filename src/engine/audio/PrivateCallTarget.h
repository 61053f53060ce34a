#pragma once

// Whom a talker calls privately. The talker's audio packets set and clear
// the target (receive queue); the tick clears it when the talker's audio runs
// out and snapshots it once per tick for every listener to compare against.
// Names compare without regard to case: both sides are compared in their
// Unicode default upper-case form, as credential names are.
//
// Threads: set() and clear() on any thread; snapshot(), matches() and
// active() on any thread. The text is guarded by its own lock (the
// "privateUserLock"), which is a leaf lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace talvo {

// A user name in its upper-case form, in fixed storage so that the tick can
// copy one without allocating.
class CallName {
 public:
  // Upper-casing can lengthen a name; a 255-byte name stays well inside.
  static constexpr std::size_t kCapacity = 1024;

  // False, leaving the name empty, when the text does not fit.
  bool assign(std::string_view upper);
  std::string_view view() const { return {bytes_.data(), length_}; }
  bool empty() const { return length_ == 0; }

 private:
  std::array<char, kCapacity> bytes_{};
  std::size_t length_ = 0;
};

class PrivateCallTarget {
 public:
  PrivateCallTarget();

  // The talker calls `name` privately from now on (an empty or unusable name
  // is a call that reaches nobody). Upper-cases only when the name changed.
  void set(std::string_view name);
  void clear();
  bool active() const { return active_.load(std::memory_order_acquire); }

  // Copies the target's upper-case form; false (and `upper` empty) when there
  // is no call.
  bool snapshot(CallName& upper) const;
  // Whether the talker calls the user whose upper-case name is given.
  bool matches(std::string_view upperName) const;
  // The name as the client sent it.
  std::string name() const;

 private:
  mutable std::mutex mutex_;
  std::string raw_;      // guarded by mutex_
  CallName upper_;       // guarded by mutex_
  bool usable_ = false;  // guarded by mutex_: upper_ holds the whole name
  std::atomic<bool> active_{false};
};

}  // namespace talvo
