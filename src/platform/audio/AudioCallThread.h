#pragma once

// A thread of its own for an audio library's calls that can hang (a sound
// server that stops answering, a driver stuck in a device), so that the
// engine waits for them only as long as it chooses. Calls run one at a time
// in the order given, which also serialises a library that is not safe to
// call from two threads at once.
//
// A call that overruns its time-out keeps the thread: it is left to finish
// in its own time, and until it does every further run() answers
// kAudioTimedOut at once instead of queueing behind it. post() always
// queues: clean-up that must follow a hung call runs once it has returned.
// Whatever a call uses must therefore be owned by the call itself (captured
// by value or shared pointer), never borrowed from the caller's stack.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

class AudioCallThread {
 public:
  AudioCallThread();
  // Waits for the queued calls (at most ten seconds); a hung call is let go
  // instead (the thread ends on its own once the call returns).
  ~AudioCallThread();
  AudioCallThread(const AudioCallThread&) = delete;
  AudioCallThread& operator=(const AudioCallThread&) = delete;

  // Runs `call` on the thread and waits for its status, at most `timeout`
  // (kAudioTimedOut after that). From the thread itself it runs inline.
  AudioStatus run(std::function<AudioStatus()> call, std::chrono::nanoseconds timeout);
  // Queues `call` and returns at once.
  void post(std::function<void()> call);
  // A call overran its time-out and has not returned yet.
  bool hung() const;
  bool isCurrent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvo
