/*
 * Binds the settings window's seams to the real objects and supplies the text helpers its rules
 * use. KavorMonitorSettingsClient and AudioHelperDeviceSource forward each call unchanged to the
 * KavorMonitor or ZRKAudioHelper they hold by reference, so those objects must outlive them.
 */
#include "app/core/settings/SettingsWindowSeams.h"

#include <charconv>

#include "backup/KavorMonitor.h"
#include "engine/audio/ZRKAudioDevice.h"
#include "model/StringHelpers.h"

namespace talvo {

void KavorMonitorSettingsClient::setEnabled(bool enabled) { monitor_.setEnabled(enabled); }
void KavorMonitorSettingsClient::makeConfigDirty() { monitor_.makeConfigDirty(); }
void KavorMonitorSettingsClient::testConfiguration(int which) { monitor_.testConfiguration(which); }

std::vector<std::string> AudioHelperDeviceSource::inputDeviceList() const { return helper_.inputDeviceList(); }
std::vector<std::string> AudioHelperDeviceSource::outputDeviceList() const { return helper_.outputDeviceList(); }
int AudioHelperDeviceSource::numberOfInputChannels(const std::string& name) const {
  return helper_.numberOfInputChannels(name);
}
int AudioHelperDeviceSource::numberOfOutputChannels(const std::string& name) const {
  return helper_.numberOfOutputChannels(name);
}

bool parseSettingsInteger(const std::string& text, std::int64_t& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a leading minus but no plus sign and no spaces.
  const auto [end, error] = std::from_chars(first, last, value);
  // Both checks must pass: "12ab" reads 12 but stops early, so end != last rejects it, and
  // "99999999999999999999" gives errc::result_out_of_range.
  return error == std::errc() && end == last;
}

std::string trimSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  // Empty text, or text of blanks only, gives the empty string.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  // For " ab\t", first is 1 and last is 2, so the length is 2 and the result is "ab".
  return text.substr(first, last - first + 1);
}

// Both names are uppercased with unicodeUpper, so "abc" and "ABC" compare equal and sort together.
// The comparison after that is std::string's own.
bool settingsNameLess(const std::string& a, const std::string& b) { return unicodeUpper(a) < unicodeUpper(b); }
bool settingsNameEqual(const std::string& a, const std::string& b) { return unicodeUpper(a) == unicodeUpper(b); }

}  // namespace talvo
