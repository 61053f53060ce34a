/*
 * Fills the engine's start tables, sets every channel's runtime state to idle, and builds the test
 * tone frame once.
 */
#include "engine/EngineTables.h"

#include <cmath>
#include <numbers>

namespace talvo {

EngineTables EngineTables::defaults() {
  EngineTables tables;
  tables.channelCount = kChannelCount;
  tables.inputMap.fill(-1);
  tables.outputMap.fill(-1);
  tables.ifbMap.fill(-1);
  tables.inputGain.fill(1.0f);
  tables.outputGain.fill(1.0f);
  tables.ifbLevel.fill(1.0f);
  tables.ifbDuckLevel.fill(1.0f);
  tables.gateLevel.fill(kDefaultGateLevel);
  tables.ifbDucksOnInput.fill(0);
  tables.channelGPIO.fill(0);
  tables.inputUsed.fill(0);
  tables.outputUsed.fill(0);
  for (auto& slots : tables.groupChannels) slots.fill(-1);
  tables.feedSource.fill(-1);
  tables.feedLevel.fill(1.0f);
  tables.defaultFeedIndex = -1;
  return tables;
}

EngineRuntimeState::EngineRuntimeState() {
  for (int c = 0; c < kChannelCount; ++c) {
    ifbDuckActive[c].store(0);
    // A position of kFrameLength and a count of kToneFrames are the off values, so no channel
    // starts with a tone.
    tonePosition[c].store(kFrameLength);
    toneCount[c].store(kToneFrames);
  }
}

const std::array<float, kFrameLength>& testToneTable() {
  // The table is built once, on first use; C++ makes that static initialisation thread-safe.
  static const std::array<float, kFrameLength> table = [] {
    std::array<float, kFrameLength> samples{};
    for (int n = 0; n < kFrameLength; ++n) {
      // The argument is formed in double precision, the sine taken in single.
      const double argument = 2.0 * std::numbers::pi * 1000.0 * n / 48000.0;
      samples[n] = 0.5f * std::sin(static_cast<float>(argument));
    }
    return samples;
  }();
  return table;
}

}  // namespace talvo
