#pragma once

// The flat engine-wide tables that the mixing tick and the audio callbacks
// read. Configuration intake builds a complete EngineTables aside and
// publishes it as one immutable snapshot; readers take the current snapshot
// without locks and never see a half-written set.
//
// State that the tick and the setters change while running (foldback ducking,
// test tones, the tick counter) is not part of a snapshot: it lives in
// EngineRuntimeState as single atomic values.
//
// Index conventions: c channel number 0..127, i / o device input / output
// index 0..255, g group number 0..63, f program-feed number minus 1 (0..63).

#include <array>
#include <atomic>
#include <cstdint>

namespace talvo {

inline constexpr int kChannelCount = 128;
inline constexpr int kDeviceChannelCount = 256;
inline constexpr int kGroupCount = 64;
inline constexpr int kGroupSlots = 6;
inline constexpr int kFeedCount = 64;
inline constexpr int kFrameLength = 960;  // 20 ms at 48 kHz
inline constexpr int kToneFrames = 500;   // 10 s of tone
// Mean-square level of the "-30 db" gate row.
inline constexpr float kDefaultGateLevel = 0.000488f;

struct EngineTables {
  std::int32_t channelCount = kChannelCount;
  std::array<std::int32_t, kChannelCount> inputMap;   // device input of channel c, -1 none
  std::array<std::int32_t, kChannelCount> outputMap;  // device output of channel c, -1 none
  std::array<std::int32_t, kChannelCount> ifbMap;     // device input of c's foldback, -1 none
  std::array<float, kChannelCount> inputGain;
  std::array<float, kChannelCount> outputGain;
  std::array<float, kChannelCount> ifbLevel;
  std::array<float, kChannelCount> ifbDuckLevel;
  std::array<float, kChannelCount> gateLevel;
  std::array<std::uint8_t, kChannelCount> ifbDucksOnInput;
  std::array<std::int32_t, kChannelCount> channelGPIO;  // 1..127, 0 none
  std::array<std::uint8_t, kDeviceChannelCount> inputUsed;
  std::array<std::uint8_t, kDeviceChannelCount> outputUsed;
  std::array<std::array<std::int32_t, kGroupSlots>, kGroupCount> groupChannels;  // -1 empty slot
  std::array<std::int32_t, kFeedCount> feedSource;                               // 0..255 input, 256 + channel, -1 none
  std::array<float, kFeedCount> feedLevel;
  std::int32_t defaultFeedIndex = -1;

  // The start values: no maps, unity levels, the default gate, no groups, no
  // feeds, 128 channels.
  static EngineTables defaults();
};

// Written by the tick and the setters, read by the tick; each entry is one
// value, so a tick may see a tone's two counters one tick apart.
struct EngineRuntimeState {
  EngineRuntimeState();

  std::array<std::atomic<std::uint8_t>, kChannelCount> ifbDuckActive;
  std::array<std::atomic<std::int32_t>, kChannelCount> tonePosition;  // kFrameLength: off
  std::array<std::atomic<std::int32_t>, kChannelCount> toneCount;     // kToneFrames: off
  std::atomic<std::uint16_t> tickCounter{0};
};

// One 20 ms frame of the 1 kHz test tone at half scale: twenty whole cycles.
const std::array<float, kFrameLength>& testToneTable();

}  // namespace talvo
