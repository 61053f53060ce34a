#pragma once

// The pure core of both GPIO clients: per-output use flags and counts, the
// wire forms of the relay modules and the TSL 3.1 displays, the display
// labels, the module addresses and the round robin over used outputs.
//
// Output numbers run 1..127; index = output - 1. An output is on while its
// count is not 0. A login adds 1 for its user's output and its end takes 1
// away (never below 0); channel talk switches an output between 0 and 1
// only, so an output that more than one login holds is not switched by
// talk, and talk on an output that one login holds switches it off when the
// talk ends.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/GPIOClient.h"

namespace talvo {

class GPIOOutputs {
 public:
  static bool isOutput(int output) { return output >= 1 && output <= kGPIOOutputCount; }

  struct CountChange {
    bool applied = false;   // the output was in range
    bool released = false;  // the count went from 1 to 0
  };
  enum class Switched { None, On, Off };

  void setUsed(const GPIOUsage& inUse);
  CountChange addRemove(int output, bool increment);
  Switched setSwitch(int output, bool on);
  void markUsed(int output);

  bool used(int index) const { return used_[static_cast<std::size_t>(index)] != 0; }
  bool on(int index) const { return counts_[static_cast<std::size_t>(index)] != 0; }
  int count(int index) const { return counts_[static_cast<std::size_t>(index)]; }
  const GPIOUsage& usedFlags() const { return used_; }

 private:
  GPIOUsage used_{};
  // Sixteen bits: every one of the 1024 configured users may share one
  // output, and a count that wrapped to 0 would switch it off under them.
  std::array<std::uint16_t, kGPIOOutputCount> counts_{};
};

// ---- Relay modules ----

inline constexpr int kRelaysPerModule = 6;
inline constexpr int kMaxRelayModules = (kGPIOOutputCount + kRelaysPerModule - 1) / kRelaysPerModule;  // 22
using RelayCommand = std::array<char, 10>;

// "#010000" followed by the mask in two upper-case hex digits and a carriage
// return.
RelayCommand relayCommand(std::uint8_t mask);
// How many modules the used outputs need: the highest used index / 6 + 1,
// at least 1.
int relayModuleCount(const GPIOUsage& inUse);
// Module k's mask: bit r set when output 6k + r + 1 is used and on.
std::array<std::uint8_t, kMaxRelayModules> relayMasks(const GPIOOutputs& outputs, int moduleCount);

struct RelayAddress {
  std::string base;    // the first three numbers, "" when the address is not usable
  int lastNumber = 0;  // the fourth
};
// An IPv4 address in dotted form split into its first three numbers and its
// last; anything else (IPv6, names, junk) is not usable.
RelayAddress splitRelayAddress(std::string_view address);
// Module k's address: the last number raised by k, without carry; none when
// that passes .254 (.255 is the broadcast of a /24, and past it there is no
// address at all).
std::optional<std::string> relayModuleAddress(const RelayAddress& address, int module);

// ---- TSL 3.1 displays ----

inline constexpr int kDisplayLabelLength = 16;
using DisplayLabel = std::array<char, kDisplayLabelLength>;
using DisplayMessage = std::array<std::uint8_t, 18>;

DisplayLabel blankDisplayLabel();
// The first 16 characters of UTF-8 text; every character that is not
// printable ASCII (and every byte of a broken sequence) becomes a space.
DisplayLabel displayLabelFrom(std::string_view text);
// One 18-byte message: address 0x80 + index, tally 2 while on, and the
// label, prefixed with the program-feed number (feed index + 1) when
// `includeFeed` is set and a feed is known.
DisplayMessage displayMessage(int index, bool on, const DisplayLabel& label, int feed, bool includeFeed);
// The first used output from `start` on, wrapping around; none when no
// output is used.
std::optional<int> nextUsedOutput(const GPIOUsage& inUse, int start);

}  // namespace talvo
