/*
 * Checks a Modbus/TCP reply from the digital-input module and turns its two input bytes into tally
 * entries. Each entry is written only when its value differs, so the caller learns whether
 * anything changed.
 */
#include "tally/AdamFrames.h"

namespace talvo {

namespace {

// Returns false when the entry already holds the value, so identical replies report no change.
bool write(TallyEntries& tally, int index, std::uint8_t value) {
  auto& entry = tally[static_cast<std::size_t>(index)];
  if (entry == value) return false;
  entry = value;
  return true;
}

bool bit(std::uint8_t byte, int n) { return (byte >> n & 1) != 0; }

}  // namespace

bool adamHeaderAnnouncesBody(std::span<const std::uint8_t, kAdamHeaderLength> header) {
  // Bytes 2-3 must be 0, and bytes 4-5 must read as a length of exactly 5. A high length byte of 0
  // rules out longer bodies.
  return header[2] == 0 && header[3] == 0 && header[4] == 0 && header[5] == kAdamBodyLength;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> adamInputs(std::span<const std::uint8_t, kAdamBodyLength> body) {
  if (body[1] != 0x02 || body[2] != 2) return std::nullopt;
  return std::make_pair(body[3], body[4]);
}

bool applyAdamInputs(int tallyType, std::uint8_t inputs1to8, std::uint8_t inputs9to16, TallyEntries& tally) {
  bool changed = false;
  if (tallyType == 0) {
    for (int i = 0; i < 8; ++i) {
      changed |= write(tally, i, bit(inputs1to8, i) ? 1 : 0);
      changed |= write(tally, 8 + i, bit(inputs9to16, i) ? 1 : 0);
    }
  } else if (tallyType == 2) {
    const std::uint8_t bytes[2] = {inputs1to8, inputs9to16};
    for (int half = 0; half < 2; ++half) {
      for (int k = 0; k < 4; ++k) {
        // The second input of each pair (the odd bit) wins. For example, byte 0x04 sets only bit
        // 2, so for k=1 entry 1 gets 2 (preview). Any tally type other than 0 or 2 writes nothing.
        const std::uint8_t value = bit(bytes[half], 2 * k + 1) ? 1 : bit(bytes[half], 2 * k) ? 2 : 0;
        changed |= write(tally, half * 4 + k, value);
      }
    }
  }
  return changed;
}

}  // namespace talvo
