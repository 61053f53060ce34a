#pragma once

// How the tally and GPIO interface objects report to the engine, which
// implements both. They call from their own queues.

#include <cstdint>
#include <span>
#include <string>

namespace talvo {

class ZRKTallyProtocol {
 public:
  virtual ~ZRKTallyProtocol() = default;
  // The first `count` entries of the 128-entry tally array changed.
  virtual void setTally(std::span<const std::uint8_t> tally, int count) = 0;
  // 0 new configuration, 1 working, 2 failing.
  virtual void tallyStatus(int status) = 0;
  virtual void reportMessage(const std::string& text) = 0;
};

class ZRKGPIOProtocol {
 public:
  virtual ~ZRKGPIOProtocol() = default;
  virtual void gpioStatus(int status) = 0;
};

}  // namespace talvo
