/*
 * Turns a saved preference record into the JSON alert configuration the monitoring link sends.
 * storedPreferenceRecord loads the record from the preferences store, and
 * monitorConfigurationMessage reads its contacts, repeat settings, alert texts and per-day
 * windows. Times of day are rendered through the MonitorTimeZone that is passed in, which system()
 * fills from localtime_r.
 */
#include "backup/MonitorConfiguration.h"

#include <cstdio>

#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "platform/PreferencesStore.h"

namespace talvo {

namespace {

using json = nlohmann::json;

std::string hoursAndMinutes(Date moment, const MonitorTimeZone& zone) {
  const std::tm local = zone.toLocal(std::chrono::system_clock::to_time_t(moment));
  char text[8];
  // Taking each field modulo 100 keeps it to two digits, so "HH:MM" plus its terminator fits the
  // 8-byte buffer; 9:05 local gives "09:05".
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour % 100, local.tm_min % 100);
  return text;
}

}  // namespace

MonitorTimeZone MonitorTimeZone::system() {
  MonitorTimeZone zone;
  zone.abbreviation = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // A null tm_zone yields an empty abbreviation rather than a crash.
    return std::string(local.tm_zone ? local.tm_zone : "");
  };
  zone.toLocal = [](std::time_t at) {
    std::tm out{};
    localtime_r(&at, &out);
    return out;
  };
  return zone;
}

std::string monitorPhoneNumber(std::string_view entry) {
  std::string out;
  for (char c : entry) {
    // For example, "(555) 123-4567" becomes "5551234567"; a leading "+" and any other character
    // are kept.
    if (c != '(' && c != ')' && c != '-' && c != '.' && c != ' ') out.push_back(c);
  }
  return out;
}

json monitorConfigurationMessage(const ZRKUserPreference& preference, const std::string& accountKey,
                                 const std::string& machineName, const MonitorTimeZone& zone) {
  static constexpr const char* kDays[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                           "thursday", "friday", "saturday"};
  json phones = json::array();
  for (const std::string& phone : preference.phoneArray) phones.push_back(monitorPhoneNumber(phone));
  json message = {
      {"type", "cf"},
      {"licensekey", accountKey},
      {"machinename", machineName},
      {"timezone", zone.abbreviation ? zone.abbreviation() : std::string()},
      {"emails", preference.emailArray},
      {"phones", std::move(phones)},
      {"repeat_minutes", preference.kavorRepeat},
      {"repeat_times", preference.kavorRepeatTimes},
      {"lost", {{"subject", preference.kavorSubjectLost}, {"content", preference.kavorContentLost}}},
      {"error", {{"subject", preference.kavorSubjectError}, {"content", preference.kavorContentError}}},
      {"recovered", {{"subject", preference.kavorSubjectRecovered}, {"content", preference.kavorContentRecovered}}},
  };
  // Day 0 is written under "sunday". Each day's "enabled" comes from blackout[day], and its start
  // and stop come from the matching time arrays.
  for (std::size_t day = 0; day < 7; ++day) {
    message[kDays[day]] = {{"enabled", preference.blackout[day]},
                           {"start", hoursAndMinutes(preference.startTime[day], zone)},
                           {"stop", hoursAndMinutes(preference.stopTime[day], zone)}};
  }
  return message;
}

std::optional<ZRKUserPreference> storedPreferenceRecord(const PreferencesStore& store) {
  const std::optional<json> archive = store.value(kPreferencesKey);
  if (!archive) return std::nullopt;
  return unarchiveRootObject<ZRKUserPreference>(*archive);
}

}  // namespace talvo
