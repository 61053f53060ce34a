#pragma once

// The Modbus/TCP exchange with a digital-input module: one Read Discrete
// Inputs request for the first 16 inputs, and its reply read as a 6-byte
// header and a 5-byte body. Pure functions, no sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tally/TallyClientFrame.h"

namespace talvo {

// Transaction 1, protocol 0, length 6, unit 255, function 2, first input 0,
// 16 inputs.
inline constexpr std::array<std::uint8_t, 12> kAdamRequest = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                                                              0xFF, 0x02, 0x00, 0x00, 0x00, 0x10};
inline constexpr std::size_t kAdamHeaderLength = 6;
inline constexpr std::size_t kAdamBodyLength = 5;

// A reply header announces the 5-byte body: protocol 0 and a length of 5.
bool adamHeaderAnnouncesBody(std::span<const std::uint8_t, kAdamHeaderLength> header);
// The two input bytes of a reply body (inputs 1-8, inputs 9-16); nullopt
// when it is not the answer to the request (function 2, two bytes).
std::optional<std::pair<std::uint8_t, std::uint8_t>> adamInputs(std::span<const std::uint8_t, kAdamBodyLength> body);
// Applies the inputs with the mapping of tally type 0 (16 tallies, one
// input each, program only) or 2 (8 tallies from input pairs: the second
// input of a pair program, winning over the first, preview). True when an
// entry changed.
bool applyAdamInputs(int tallyType, std::uint8_t inputs1to8, std::uint8_t inputs9to16, TallyEntries& tally);

}  // namespace talvo
