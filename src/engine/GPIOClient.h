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
// holding criticalLock, and the mixing tick calls from the engine queue; an
// implementation only records the request or hands it to its own queue,
// never waits for another queue, and on the tick's path neither allocates
// nor locks.
//
// The engine makes its two clients once, at start, through the factory the
// application hands it (EngineEnvironment::gpioClientFactory) and gives each
// its own reporter: a status of a client whose type is not the configured
// GPIO type is dropped there.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/ZRKTallyProtocol.h"

namespace talvo {

inline constexpr int kGPIOOutputCount = 127;  // outputs 1..127; index = output - 1
using GPIOUsage = std::array<std::uint8_t, kGPIOOutputCount>;

// The GPIO settings of the preference record.
struct GPIOSettings {
  std::string address;       // gpioIPAddress
  int port = 9800;           // gpioPort (TSL 3.1 displays)
  int type = -1;             // gpioType: 0 relay modules, 1 TSL 3.1 displays, -1 off
  bool includeFeed = false;  // includeFeed (TSL 3.1 displays)
  bool operator==(const GPIOSettings&) const = default;
};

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
  // New settings: the client keeps the address and port it uses and starts
  // or stops according to the type. Returns at once.
  virtual void newGPIOSettings(const GPIOSettings& settings) { (void)settings; }
  // Stops timers and links; after it returns the client reports nothing and
  // ignores further calls (which remain safe to make).
  virtual void stop() {}
};

struct GPIOClientPair {
  std::unique_ptr<GPIOClient> relay;    // relay modules, GPIO type 0
  std::unique_ptr<GPIOClient> display;  // TSL 3.1 displays, GPIO type 1
};

// Makes both GPIO clients, each with its own reporter, with the settings the
// engine starts with.
using GPIOClientFactory = std::function<GPIOClientPair(ZRKGPIOProtocol& relayReporter, ZRKGPIOProtocol& displayReporter,
                                                       const GPIOSettings& initial)>;

}  // namespace talvo
