#pragma once

// The "cf" message of the monitoring link: the alert configuration as the
// last saved preference record holds it.

#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "model/ZRKUserPreference.h"

namespace talvo {

class PreferencesStore;

// The computer's time zone as the message shows it. Tests give a fixed one.
// The abbreviation is asked for each time a message is built: it changes
// with summer time.
struct MonitorTimeZone {
  std::function<std::string()> abbreviation;
  std::function<std::tm(std::time_t)> toLocal;

  static MonitorTimeZone system();
};

// Every "(", ")", "-", "." and space removed.
std::string monitorPhoneNumber(std::string_view entry);

nlohmann::json monitorConfigurationMessage(const ZRKUserPreference& preference, const std::string& accountKey,
                                           const std::string& machineName, const MonitorTimeZone& zone);

// The preference record as last saved, read without side effects; none when
// the store holds none or it cannot be read.
std::optional<ZRKUserPreference> storedPreferenceRecord(const PreferencesStore& store);

}  // namespace talvo
