#pragma once

// Reads the tally bits of TSL 3.1 under-monitor-display messages: an
// address byte (bit 7 set, low seven bits the display address), a control
// byte (bit 0 tally 1, bit 1 tally 2), then 16 bytes of display text below
// 0x80. Messages follow one another without separator and may be split
// across reads at any byte, so the parser keeps its state between calls.

#include <cstdint>
#include <span>

#include "tally/TallyClientFrame.h"

namespace talvo {

class Tsl31Parser {
 public:
  // Applies the bytes to `tally`; true when an entry changed. Tally 2 means
  // program (1) and wins over tally 1, preview (2). Address 127 is skipped.
  bool feed(std::span<const std::uint8_t> bytes, TallyEntries& tally);
  void reset() {
    isArmed = false;
    tslID = 0;
  }

  bool isArmed = false;  // the previous byte was an address byte
  int tslID = 0;         // its address
};

}  // namespace talvo
