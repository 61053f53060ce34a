#pragma once

// Constants and lookup tables shared by the audio path: frame geometry, the
// duck table that client duck levels index, the 1 dB volume table that
// channel volumes index, and channel-mask bit helpers.
//
// The tables are built once on first use (start-up) and are read-only
// afterwards, so any thread may read them without locks.

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/EngineTables.h"
#include "engine/net/ClientPackets.h"

namespace talvo {

inline constexpr int kSampleRate48k = 48000;
// Duck levels 0..10 index the duck table; 10 (and anything a client sends
// above it) means no ducking.
inline constexpr int kNoDuck = 10;
inline constexpr int kDuckLevelCount = 11;
// Channel volumes 0..255 index the volume table; 32 is 0 dB.
inline constexpr int kUnityVolumeIndex = 32;
inline constexpr int kVolumeLevelCount = 256;

const std::array<float, kDuckLevelCount>& duckTable();
// The multiplier of a duck level; 1.0 for any level outside 0..9.
float duckMultiplier(int level);

// Entry i is 10^((i - 32) / 20).
const std::array<float, kVolumeLevelCount>& dbToMultiplier();
// The multiplier of a volume index; 1.0 for an index outside 0..255.
float volumeMultiplier(int index);

inline bool channelBit(const ChannelMask& mask, int channel) {
  return (mask[static_cast<std::size_t>(channel) / 8] >> (channel % 8)) & 1;
}
inline void setChannelBit(ChannelMask& mask, int channel) {
  mask[static_cast<std::size_t>(channel) / 8] |= static_cast<std::uint8_t>(1u << (channel % 8));
}
inline bool anyChannel(const ChannelMask& mask) {
  for (std::uint8_t byte : mask)
    if (byte != 0) return true;
  return false;
}

// Frame lengths a tick may carry.
inline bool isTickFrameCount(int frameCount) {
  return frameCount == 120 || frameCount == 240 || frameCount == 480 || frameCount == 960;
}

}  // namespace talvo
