/*
 * Builds the fixed packets the client sends over the switcher's UDP protocol, parses the 12-byte
 * header of received datagrams, and walks a reliable packet's commands to update tally entries.
 * The builders write 16-bit values big-endian. atemAck and atemPing set the top bit of the
 * session's high byte, while atemHelloAck sends its ID as given. parseAtemHeader splits byte 0
 * into five flag bits and three length bits. walkAtemCommands relies on the caller having cut the
 * packet to that length.
 */
#include "tally/AtemPackets.h"

#include <algorithm>
#include <cstring>

namespace talvo {

namespace {

std::uint8_t high(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }
std::uint8_t low(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
// Big-endian; the caller must keep at + 1 inside bytes.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::array<std::uint8_t, 20> atemHello(std::uint16_t sessionSeed) {
  // The seed is cut to 12 bits: byte 2 keeps only the low nibble of the high byte. For example,
  // 0x1234 gives 0x02, 0x34.
  return {AtemFlag::Hello,
          0x14,
          static_cast<std::uint8_t>((sessionSeed >> 8) & 0x0F),
          low(sessionSeed),
          0,
          0,
          0,
          0,
          0x00,
          0x0E,
          0,
          0,
          0x01,
          0,
          0,
          0,
          0,
          0,
          0,
          0};
}

std::array<std::uint8_t, 12> atemHelloAck(std::uint16_t ourID, std::uint16_t theirCounter) {
  return {AtemFlag::Ack, 0x0C, high(ourID), low(ourID), high(theirCounter), low(theirCounter), 0, 0, 0, 0, 0, 0};
}

std::array<std::uint8_t, 12> atemAck(std::uint16_t atemID, std::uint16_t theirCounter) {
  return {AtemFlag::Ack,
          0x0C,
          static_cast<std::uint8_t>(0x80 | high(atemID)),
          low(atemID),
          high(theirCounter),
          low(theirCounter),
          0,
          0,
          0,
          0x0E,
          0,
          0};
}

std::array<std::uint8_t, 12> atemPing(std::uint16_t atemID, std::uint16_t ourCounter, bool repeat) {
  // With repeat the flags byte is 0x28, otherwise 0x08. Our counter goes in bytes 10-11, the field
  // parseAtemHeader reads as packetNumber.
  return {static_cast<std::uint8_t>(repeat ? AtemFlag::Reliable | AtemFlag::Repeat : AtemFlag::Reliable),
          0x0C,
          static_cast<std::uint8_t>(0x80 | high(atemID)),
          low(atemID),
          0,
          0,
          0,
          0,
          0x00,
          0xCC,
          high(ourCounter),
          low(ourCounter)};
}

std::optional<AtemHeader> parseAtemHeader(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kAtemHeaderLength) return std::nullopt;
  AtemHeader header;
  header.flags = static_cast<std::uint8_t>(datagram[0] & 0xF8);
  // For example, bytes 0x0C, 0x14 give flags 0x08 and length 0x414 = 1044.
  header.length = static_cast<std::uint16_t>((datagram[0] & 0x07) << 8 | datagram[1]);
  // A claimed length shorter than the datagram is accepted; the bytes after it are simply not part
  // of the packet.
  if (header.length < kAtemHeaderLength || header.length > datagram.size()) return std::nullopt;
  header.session = read16(datagram, 2);
  header.acknowledged = read16(datagram, 4);
  header.packetNumber = read16(datagram, 10);
  return header;
}

void walkAtemCommands(std::span<const std::uint8_t> packet, TallyEntries& tally,
                      const std::function<void(bool changed)>& onTallyCommand) {
  constexpr std::size_t kCommandHead = 8;
  const std::size_t length = packet.size();
  std::size_t offset = kAtemHeaderLength;
  // Each command starts with an 8-byte head: a 16-bit length that counts the head itself, then a
  // 4-byte name at offset 4.
  while (offset + kCommandHead <= length) {
    const std::size_t commandLength = read16(packet, offset);
    // A zero length would never advance the offset. An overrun stops the walk, so no later command
    // is applied.
    if (commandLength == 0 || offset + commandLength > length) return;
    if (commandLength >= kCommandHead && std::memcmp(&packet[offset + 4], "TlIn", 4) == 0) {
      // Ten bytes are needed to reach the 16-bit input count at offset 8.
      if (commandLength < 10) return;
      const std::size_t inputs = read16(packet, offset + 8);
      if (inputs + 10 > commandLength) return;
      bool changed = false;
      const std::size_t used = std::min<std::size_t>(inputs, kTallyEntries);
      for (std::size_t i = 0; i < used; ++i) {
        const std::uint8_t bits = packet[offset + 10 + i];
        // Program (bit 0) wins over preview (bit 1): 0x03 gives 1 and 0x02 gives 2.
        const std::uint8_t value = (bits & 0x01) ? 1 : (bits & 0x02) ? 2 : 0;
        if (tally[i] != value) {
          tally[i] = value;
          changed = true;
        }
      }
      // Called even when no entry changed.
      onTallyCommand(changed);
    }
    offset += commandLength;
  }
}

}  // namespace talvo
