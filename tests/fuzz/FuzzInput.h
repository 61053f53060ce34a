#pragma once

// Reading a fuzz input as a list of steps and their fields, and real Opus
// frames for the steps that send audio.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "engine/ClientPackets.h"
#include "engine/OpusCodec.h"

namespace talvo::testing {

// The input, read front to back; reads past its end give zeros, so every
// input is a whole list of steps.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::span<const std::uint8_t> bytes(std::size_t wanted) {
    const std::size_t n = std::min(wanted, size_ - std::min(at_, size_));
    std::span<const std::uint8_t> out(data_ + std::min(at_, size_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

inline ClientHeaderFields headerFields(Input& in) {
  ClientHeaderFields fields;
  fields.sequence = in.word();
  fields.timeStamp = static_cast<std::uint32_t>(in.word()) * 960u;
  fields.latency = in.byte();
  fields.feedChoice = in.byte();
  fields.feedDuck = in.byte();
  fields.privateDuck = in.byte();
  fields.programVolume = in.byte();
  fields.flags = in.byte();
  fields.receiveMask = in.byte();
  fields.transmitMask = in.byte();
  return fields;
}

// Eight 20 ms Opus frames of a 1 kHz tone, so that audio steps reach the
// decoder with something it takes.
inline std::vector<std::vector<std::uint8_t>> codedTone() {
  std::vector<std::vector<std::uint8_t>> frames;
  OpusMonoEncoder encoder;
  std::array<float, 960> samples{};
  std::array<std::uint8_t, 1500> out{};
  for (int frame = 0; frame < 8; ++frame) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double t = static_cast<double>(frame * 960 + static_cast<int>(i)) / 48000.0;
      samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * t));
    }
    const int length = encoder.encode(samples, out);
    if (length > 0) frames.emplace_back(out.begin(), out.begin() + length);
  }
  return frames;
}

}  // namespace talvo::testing
