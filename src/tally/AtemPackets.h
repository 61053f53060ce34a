#pragma once

// The switcher's UDP control protocol, as far as tally needs it: the four
// packets the client sends, the 12-byte header of what it receives, and the
// walk over the commands of a reliable packet. Pure functions, no sockets.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "tally/TallyClientFrame.h"

namespace talvo {

namespace AtemFlag {
inline constexpr std::uint8_t Ack = 0x80;
inline constexpr std::uint8_t Repeat = 0x20;
inline constexpr std::uint8_t Hello = 0x10;
inline constexpr std::uint8_t Reliable = 0x08;
}  // namespace AtemFlag

inline constexpr std::size_t kAtemHeaderLength = 12;

std::array<std::uint8_t, 20> atemHello(std::uint16_t sessionSeed);
std::array<std::uint8_t, 12> atemHelloAck(std::uint16_t ourID, std::uint16_t theirCounter);
std::array<std::uint8_t, 12> atemAck(std::uint16_t atemID, std::uint16_t theirCounter);
std::array<std::uint8_t, 12> atemPing(std::uint16_t atemID, std::uint16_t ourCounter, bool repeat);

struct AtemHeader {
  std::uint8_t flags = 0;     // byte 0 with the length bits masked off
  std::uint16_t length = 0;   // 11 bits: the whole packet, header included
  std::uint16_t session = 0;  // bytes 2-3 as they stand
  std::uint16_t acknowledged = 0;
  std::uint16_t packetNumber = 0;
};

// The header of a received datagram; nullopt when the datagram is shorter
// than a header or than the length its header claims, or the claimed length
// is below a header's.
std::optional<AtemHeader> parseAtemHeader(std::span<const std::uint8_t> datagram);

// Walks the commands of a reliable packet (`packet` cut to its header
// length) and applies every "TlIn" command to `tally` (1 program, 2
// preview, 0 off; only the first 128 inputs). `onTallyCommand` is called
// once per tally command with whether it changed an entry. A command whose
// length is 0 or runs past the packet, or a tally command whose input count
// does not fit its length, ends the walk.
void walkAtemCommands(std::span<const std::uint8_t> packet, TallyEntries& tally,
                      const std::function<void(bool changed)>& onTallyCommand);

}  // namespace talvo
