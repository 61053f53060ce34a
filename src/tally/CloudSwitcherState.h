#pragma once

// The cloud production switcher's state message (JSON), read into tally
// entries for its inputs 0..19: the bus that is not next is on air
// (program), the next bus is preview; each bus gives its first input, and
// its second one too when a pattern is enabled on it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

inline constexpr int kCloudSwitcherInputs = 20;
using CloudSwitcherTally = std::array<std::uint8_t, kCloudSwitcherInputs>;

// nullopt when the message is not a JSON object with an object "state"
// holding the objects "a" and "b" (each with a non-empty list "inputs" of
// integers) and the boolean "nextIsA".
std::optional<CloudSwitcherTally> parseCloudSwitcherState(std::string_view message);

// The host and event of a tally address "host:event": exactly two
// non-empty parts, and the host a valid host name.
struct CloudSwitcherAddress {
  std::string host;
  std::string event;
};
std::optional<CloudSwitcherAddress> parseCloudSwitcherAddress(std::string_view address);

// The request target of the switcher's control socket, values escaped.
std::string cloudSwitcherTarget(const std::string& userID, const std::string& event);

// The state request: the decimal number 1063, a comma, the product word.
inline constexpr const char* kCloudSwitcherStateRequest = "1063,Talvo";

}  // namespace talvo
