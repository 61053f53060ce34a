/*
 * Loads the preference record from the preferences store, falling back to defaults when it is
 * absent or cannot be unarchived, then overrides its reset interval from a separate key and logs
 * it; saving archives the record and flushes the store.
 */
#include "model/PreferenceRecordStore.h"

#include <algorithm>
#include <cstdint>

namespace talvo {

std::string resetIntervalLogLine(int minutes) {
  if (minutes == 0) return "Audio devices will reset automatically at 3AM daily";
  if (minutes < 0) return "Audio devices will not reset automatically";
  // The engine counts the interval in minutes; the line says so.
  return "Audio devices will reset every " + std::to_string(minutes) + " minutes";
}

PreferenceLoadResult loadUserPreference(PreferencesStore& store, std::chrono::system_clock::time_point now) {
  PreferenceLoadResult result;
  // An absent key leaves the defaults and usedDefaults true with no report; only a present but
  // unreadable archive is reported.
  if (auto archive = store.value(kPreferencesKey)) {
    if (auto record = unarchiveRootObject<ZRKUserPreference>(*archive)) {
      result.preference = std::move(*record);
      result.usedDefaults = false;
    } else {
      std::string report = "The stored preferences could not be read; the defaults are used";
      if (auto aside = store.keepCopyAside(kPreferencesKey, now)) {
        report += " and the old store was kept as " + aside->string();
      }
      result.reports.push_back(std::move(report));
    }
  }
  // The interval comes from its own key, not from the archive, and always replaces the archived
  // value; absent gives 0, the daily 3AM reset, and 5000000000 clamps to INT32_MAX.
  const std::int64_t interval = store.integer(kResetIntervalKey).value_or(0);
  result.preference.forceResetInterval =
      static_cast<int>(std::clamp<std::int64_t>(interval, INT32_MIN, INT32_MAX));
  result.reports.push_back(resetIntervalLogLine(result.preference.forceResetInterval));
  return result;
}

FileResult saveUserPreference(PreferencesStore& store, const ZRKUserPreference& preference) {
  store.setValue(kPreferencesKey, archiveRootObject(preference));
  return store.synchronize();
}

}  // namespace talvo
