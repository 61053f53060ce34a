#include "tally/Tsl31Parser.h"

namespace talvo {

bool Tsl31Parser::feed(std::span<const std::uint8_t> bytes, TallyEntries& tally) {
  bool changed = false;
  for (const std::uint8_t byte : bytes) {
    if (isArmed && (byte & 0x80) == 0) {
      isArmed = false;
      if (tslID < 127) {
        const std::uint8_t value = (byte & 0x02) ? 1 : (byte & 0x01) ? 2 : 0;
        auto& entry = tally[static_cast<std::size_t>(tslID)];
        if (entry != value) {
          entry = value;
          changed = true;
        }
      }
    } else if (byte & 0x80) {
      // An address byte; one that follows an address byte directly means
      // the first message was cut short, and the newer address counts.
      tslID = byte & 0x7F;
      isArmed = true;
    }
  }
  return changed;
}

}  // namespace talvo
