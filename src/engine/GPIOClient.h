#pragma once

// What the engine asks of a GPIO client: the relay-module client and the
// TSL 3.1 display client both implement this. Each output (1..127) keeps a
// use count on the client: a login adds 1 for the user's output and a logout
// or removal takes 1 away, while channel talk switches an output between on
// and off.
//
// The relay client has no labels and no program-feed display; it leaves the
// label and feed calls at their empty defaults.
//
// Threads: the session layer calls from the socket delegate queue (logins,
// keepalives) and the main thread (configuration intake), at times while
// holding criticalLock; an implementation only records the request or posts
// it to its own queue and never waits for another queue.

#include <array>
#include <cstdint>
#include <string>

namespace talvo {

inline constexpr int kGPIOOutputCount = 127;  // outputs 1..127; index = output - 1
using GPIOUsage = std::array<std::uint8_t, kGPIOOutputCount>;

class GPIOClient {
 public:
  virtual ~GPIOClient() = default;

  // One use of `output` more (increment) or less. Outputs outside 1..127
  // mean none and are ignored by the client.
  virtual void addRemoveGPIO(int output, bool increment) = 0;
  // As above; a client that shows labels shows `label` for the output.
  virtual void addRemoveGPIO(int output, bool increment, const std::string& label) {
    (void)label;
    addRemoveGPIO(output, increment);
  }
  // The outputs that users and channels use (1 = in use).
  virtual void setUsedGPIO(const GPIOUsage& inUse) = 0;
  // Switches an output while its channel has talk.
  virtual void setGPIO(int output, bool on) = 0;
  // The label a display client shows for an output.
  virtual void setGPIOLabel(int output, const std::string& label) {
    (void)output;
    (void)label;
  }
  // The program feed (index 0..63, -1 none) the user at `output` listens to.
  virtual void setGPIOFeed(int output, int feed) {
    (void)output;
    (void)feed;
  }
};

}  // namespace talvo
