#pragma once

// Reading a fuzz input as a list of steps and their fields, real Opus frames
// for the steps that send audio, and stopping the run on a broken promise.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <span>
#include <vector>

#include "engine/audio/OpusCodec.h"
#include "engine/net/ClientPackets.h"

namespace talvo::testing {

// Stops the run with the reason; the fuzzing engine keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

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

using Frames = std::vector<std::vector<std::uint8_t>>;

// Eight 20 ms Opus frames of a 1 kHz tone, so that audio steps reach the
// decoder with something it takes.
inline Frames codedTone() {
  Frames frames;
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

// The coded tone, made once per process.
inline const Frames& toneFrames() {
  static const Frames frames = codedTone();
  return frames;
}

// A client audio packet of one of the three types, every header field and
// its text area from the input, around a real Opus frame of the tone, such
// a frame with one byte changed, or input bytes (PCM at latency 0, a damaged
// frame otherwise).
inline std::vector<std::uint8_t> audioPacket(Input& in) {
  const ClientHeaderFields fields = headerFields(in);
  const std::uint8_t kind = in.byte();
  ClientAudio audio;
  audio.type = kind % 3 == 0   ? PacketType::Audio
               : kind % 3 == 1 ? PacketType::AudioWithPrivateText
                               : PacketType::AudioExtended;
  audio.privateTarget = in.bytes(in.byte() % 40);
  for (auto& mask : audio.channelMask) mask = in.byte();
  const Frames& tone = toneFrames();
  const std::uint8_t payloadKind = in.byte();
  std::vector<std::uint8_t> payload;
  if (payloadKind < 160 && !tone.empty()) {
    payload = tone[payloadKind % tone.size()];
    if (payloadKind >= 96 && !payload.empty()) payload[in.byte() % payload.size()] ^= in.byte();
  } else {
    const auto raw = in.bytes(in.word() % 4000);
    payload.assign(raw.begin(), raw.end());
  }
  audio.payload = payload;
  return buildClientAudio(fields, audio);
}

}  // namespace talvo::testing
