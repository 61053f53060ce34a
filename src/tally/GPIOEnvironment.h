#pragma once

// What the GPIO clients take from their surroundings: the I/O threads, the
// clock every timer reads, where each relay module is reached, and the
// periods and time-outs of both links. The defaults are the real ones;
// tests point the modules at peers on 127.0.0.1 and ephemeral ports and
// drive time with a manual clock.

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace talvo {

using namespace std::chrono_literals;

struct RelayTiming {
  Clock::Duration activePeriod = 250ms;  // state machine while active
  Clock::Duration idlePeriod = 5s;       // and while idle
  Clock::Duration answerTimeout = 5s;    // after a send with no answer: failing
  Clock::Duration failedWait = 10s;      // after that send, before a new socket
};

struct DisplayTiming {
  Clock::Duration activePeriod = 200ms;  // one round-robin message per run
  Clock::Duration idlePeriod = 5s;
  Clock::Duration connectTimeout = 3s;      // one connection attempt
  Clock::Duration connectingRestart = 10s;  // still connecting: start again
  Clock::Duration writeTimeout = 1s;        // a write that takes longer ends the link
};

struct GPIOEnvironment {
  GPIOEnvironment(IoContextPool& pool, Clock& timeSource) : ioPool(pool), clock(timeSource) {}

  IoContextPool& ioPool;
  Clock& clock;

  // Where the relay module with this address (dotted IPv4 text) is reached;
  // absent: the address itself at the relay port. Tests map each module's
  // address to its own peer on 127.0.0.1.
  std::function<std::optional<boost::asio::ip::udp::endpoint>(const std::string& moduleAddress)> relayModuleEndpoint{};
  std::uint16_t relayPort = 1025;
  // The local address the relay socket binds (port 0, a free one).
  std::string relayLocalAddress = "0.0.0.0";
  RelayTiming relayTiming{};
  DisplayTiming displayTiming{};

  // Calls handed to each client's queue without a lock or an allocation; a
  // backlog beyond this many waits in a locked list instead.
  std::size_t handOffCapacity = 4096;
};

}  // namespace talvo
