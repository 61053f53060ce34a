/*
 * Keeps the per-output counts and used flags of the GPIO clients, plus pure helpers that turn them
 * into relay commands, relay addresses and display messages. Public output numbers run from 1 and
 * are stored at index output - 1. relayMasks, relayModuleCount, displayMessage and nextUsedOutput
 * work with 0-based indexes. addRemove counts requests up and down, while setSwitch only moves a
 * count between 0 and 1.
 */
#include "tally/GPIOOutputs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace talvo {

void GPIOOutputs::setUsed(const GPIOUsage& inUse) {
  for (std::size_t i = 0; i < used_.size(); ++i) used_[i] = inUse[i] != 0 ? 1 : 0;
}

void GPIOOutputs::markUsed(int output) {
  if (isOutput(output)) used_[static_cast<std::size_t>(output - 1)] = 1;
}

GPIOOutputs::CountChange GPIOOutputs::addRemove(int output, bool increment) {
  CountChange change;
  if (!isOutput(output)) return change;
  change.applied = true;
  const auto index = static_cast<std::size_t>(output - 1);
  used_[index] = 1;
  auto& count = counts_[index];
  if (increment) {
    // Saturates at 65535 instead of wrapping to 0.
    if (count < std::numeric_limits<std::uint16_t>::max()) ++count;
  } else if (count > 0) {
    --count;
    // released is true only for the step from 1 to 0. A remove at 0 changes nothing.
    change.released = count == 0;
  }
  return change;
}

GPIOOutputs::Switched GPIOOutputs::setSwitch(int output, bool on) {
  if (!isOutput(output)) return Switched::None;
  const auto index = static_cast<std::size_t>(output - 1);
  auto& count = counts_[index];
  // Only 0→1 and 1→0 switch. For example, setSwitch(o, false) with a count of 2 returns None and
  // leaves the count alone.
  if (on && count == 0) {
    count = 1;
  } else if (!on && count == 1) {
    count = 0;
  } else {
    return Switched::None;
  }
  used_[index] = 1;
  return on ? Switched::On : Switched::Off;
}

RelayCommand relayCommand(std::uint8_t mask) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The mask becomes two upper-case hex digits; 0x5A gives '5', 'A'.
  return RelayCommand{'#', '0', '1', '0', '0', '0', '0', kHex[mask >> 4], kHex[mask & 0x0F], '\r'};
}

int relayModuleCount(const GPIOUsage& inUse) {
  int highest = 0;
  for (int i = 0; i < kGPIOOutputCount; ++i) {
    // Ends as the highest used 0-based index. With nothing used it stays 0, so the result is still
    // one module.
    if (inUse[static_cast<std::size_t>(i)] != 0) highest = i;
  }
  // For example, if the highest used index equals kRelaysPerModule, the result is 2 modules.
  return highest / kRelaysPerModule + 1;
}

std::array<std::uint8_t, kMaxRelayModules> relayMasks(const GPIOOutputs& outputs, int moduleCount) {
  std::array<std::uint8_t, kMaxRelayModules> masks{};
  // Caps the scan at the output count when moduleCount covers more than exist.
  const int last = std::min(moduleCount * kRelaysPerModule, kGPIOOutputCount);
  for (int i = 0; i < last; ++i) {
    if (outputs.on(i) && outputs.used(i)) {
      // Output i is bit i % kRelaysPerModule in the mask of module i / kRelaysPerModule. An output
      // that is on but unused stays 0.
      masks[static_cast<std::size_t>(i / kRelaysPerModule)] |= static_cast<std::uint8_t>(1u << (i % kRelaysPerModule));
    }
  }
  return masks;
}

RelayAddress splitRelayAddress(std::string_view address) {
  // inet_pton accepts exactly four decimal numbers 0..255 without leading
  // zeros' octal surprises; what it refuses is not an address of a module.
  if (address.size() > 15 || address.find('\0') != std::string_view::npos) return {};
  const std::string text(address);
  in_addr parsed{};
  // Refused text returns an empty RelayAddress, whose empty base makes relayModuleAddress return
  // nullopt.
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return {};
  // The text passed inet_pton, so it has three dots and a numeric last part.
  const auto lastDot = text.rfind('.');
  int last = 0;
  const char* begin = text.data() + lastDot + 1;
  const char* end = text.data() + text.size();
  if (std::from_chars(begin, end, last).ec != std::errc{}) return {};
  return RelayAddress{text.substr(0, lastDot), last};
}

std::optional<std::string> relayModuleAddress(const RelayAddress& address, int module) {
  if (address.base.empty() || module < 0) return std::nullopt;
  const int last = address.lastNumber + module;
  // Modules take consecutive last numbers: base "10.0.0" with last 250 and module 5 would give
  // 255, which is refused.
  if (last > 254) return std::nullopt;
  return address.base + "." + std::to_string(last);
}

DisplayLabel blankDisplayLabel() {
  DisplayLabel label;
  label.fill(' ');
  return label;
}

DisplayLabel displayLabelFrom(std::string_view text) {
  DisplayLabel label = blankDisplayLabel();
  std::size_t at = 0;
  int characters = 0;
  while (at < text.size() && characters < kDisplayLabelLength) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    // The lead byte decides the sequence length. Bytes 0x80..0xC1 and 0xF5..0xFF keep length 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    // A sequence cut short or with a foreign byte counts its lead byte as
    // one character; the rest is read again from the next byte.
    for (std::size_t k = 1; k < length; ++k) {
      if (at + k >= text.size() || (static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    // A multi-byte character or control byte leaves its space blank but still uses a position; "é"
    // (two bytes) becomes one space.
    if (length == 1 && lead >= 0x20 && lead <= 0x7E)
      label[static_cast<std::size_t>(characters)] = static_cast<char>(lead);
    at += length;
    ++characters;
  }
  return label;
}

DisplayMessage displayMessage(int index, bool on, const DisplayLabel& label, int feed, bool includeFeed) {
  DisplayMessage message{};
  // Out-of-range indexes are clamped; index 3 gives 0x83.
  message[0] = static_cast<std::uint8_t>(0x80 + std::clamp(index, 0, kGPIOOutputCount - 1));
  message[1] = on ? 0x02 : 0x00;
  std::size_t at = 2;
  std::size_t labelBytes = kDisplayLabelLength;
  // Feeds are shown 1-based, and the digits plus a space replace label bytes. Feed 9 prints "10 "
  // and leaves 13 label bytes; feed 2 prints "3 " and leaves 14.
  const int number = feed + 1;
  if (includeFeed && feed >= 0) {
    if (number >= 10) {
      message[at++] = static_cast<std::uint8_t>('0' + (number / 10) % 10);
      message[at++] = static_cast<std::uint8_t>('0' + number % 10);
      labelBytes = 13;
    } else {
      message[at++] = static_cast<std::uint8_t>('0' + number);
      labelBytes = 14;
    }
    message[at++] = ' ';
  }
  for (std::size_t i = 0; i < labelBytes; ++i) message[at++] = static_cast<std::uint8_t>(label[i]);
  return message;
}

std::optional<int> nextUsedOutput(const GPIOUsage& inUse, int start) {
  start = std::clamp(start, 0, kGPIOOutputCount - 1);
  // Checks each index once, wrapping past the end. For example, start 5 with only index 2 used
  // returns 2; nullopt when none is used.
  for (int step = 0; step < kGPIOOutputCount; ++step) {
    const int index = (start + step) % kGPIOOutputCount;
    if (inUse[static_cast<std::size_t>(index)] != 0) return index;
  }
  return std::nullopt;
}

}  // namespace talvo
