#pragma once

// Loading and saving the preference record in the preferences store. The
// whole configuration's load and save build on these.

#include <string>
#include <vector>

#include "model/ZRKUserPreference.h"
#include "platform/PreferencesStore.h"

namespace talvo {

inline constexpr const char* kPreferencesKey = "Preferences";
inline constexpr const char* kResetIntervalKey = "ResetInterval";

struct PreferenceLoadResult {
  ZRKUserPreference preference;
  bool usedDefaults = true;
  std::vector<std::string> reports;  // for the log
};

// Reads "Preferences" and "ResetInterval". An absent record gives defaults;
// a damaged one gives defaults too, but the store file is first copied aside
// and the fact reported, so the next save cannot silently lose it.
PreferenceLoadResult loadUserPreference(PreferencesStore& store,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Archives the record under "Preferences" and flushes the store.
FileResult saveUserPreference(PreferencesStore& store, const ZRKUserPreference& preference);

// The log line that tells how the audio devices are reset.
std::string resetIntervalLogLine(int minutes);

}  // namespace talvo
