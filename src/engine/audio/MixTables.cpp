/*
 * Gain multipliers for duck levels and volume indices. The volume table is computed on first call,
 * and both tables are function-local statics, which C++ initialises once even with concurrent
 * callers. Any index outside a table's range yields unity gain.
 */
#include "engine/audio/MixTables.h"

#include <cmath>

namespace talvo {

const std::array<float, kDuckLevelCount>& duckTable() {
  static const std::array<float, kDuckLevelCount> table = {
      0.0f, 1.0f / 32, 1.0f / 16, 3.0f / 32, 1.0f / 8, 3.0f / 16, 1.0f / 4, 11.0f / 32, 1.0f / 2, 23.0f / 32, 1.0f};
  return table;
}

float duckMultiplier(int level) {
  if (level < 0 || level >= kNoDuck) return 1.0f;
  return duckTable()[static_cast<std::size_t>(level)];
}

const std::array<float, kVolumeLevelCount>& dbToMultiplier() {
  static const std::array<float, kVolumeLevelCount> table = [] {
    std::array<float, kVolumeLevelCount> values{};
    for (int i = 0; i < kVolumeLevelCount; ++i) {
      // Each index is one dB away from 32: index 32 gives 1.0, 52 gives 10 and 12 gives 0.1.
      values[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(10.0, (i - kUnityVolumeIndex) / 20.0));
    }
    return values;
  }();
  return table;
}

float volumeMultiplier(int index) {
  if (index < 0 || index >= kVolumeLevelCount) return 1.0f;
  return dbToMultiplier()[static_cast<std::size_t>(index)];
}

}  // namespace talvo
