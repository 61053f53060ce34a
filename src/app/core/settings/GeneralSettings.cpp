#include "app/core/settings/GeneralSettings.h"

#include <cstdint>

#include "model/ConfigurationEngine.h"
#include "model/StringHelpers.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

namespace {

constexpr int kTSLTallyType = 5;

// 1..65535, or none.
bool parsePort(const std::string& text, int& port) {
  std::int64_t value = 0;
  if (!parseSettingsInteger(text, value) || value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

const std::vector<std::string>& GeneralSettings::tallyTypeItems() {
  static const std::vector<std::string> items{"Off",           "Talvo Universal",  "Blackmagic ATEM",
                                              "Talvo 2 Stage", "Newtek TriCaster", "vMix",
                                              "TSL 3.1",       "Sony Virtual"};
  return items;
}

const std::vector<std::string>& GeneralSettings::gpioTypeItems() {
  static const std::vector<std::string> items{"Off", "Talvo Six Relay", "TSL 3.1"};
  return items;
}

const std::vector<std::string>& GeneralSettings::sampleRateItems() {
  static const std::vector<std::string> items{"44.1 kHz", "48 kHz"};
  return items;
}

GeneralSettingsControls GeneralSettings::controls() const {
  const ZRKUserPreference& preference = context_.configuration.userPreference();
  GeneralSettingsControls controls;
  controls.serverName = preference.serverName;
  controls.udpPort = std::to_string(preference.udpPort);
  controls.tallyIPAddress = preference.tallyIPAddress;
  controls.tallyPort = preference.tallyPort == kDefaultTallyPort ? "" : std::to_string(preference.tallyPort);
  controls.gpioIPAddress = preference.gpioIPAddress;
  controls.gpioPort = preference.gpioPort == kDefaultGPIOPort ? "" : std::to_string(preference.gpioPort);
  controls.tallyTypeIndex = preference.tallyType + 1;
  controls.gpioTypeIndex = preference.gpioType + 1;
  controls.sampleRate = preference.sampleRateString;
  return controls;
}

void GeneralSettings::refuse(const std::string& title, const std::string& text) {
  context_.alerts.present(SettingsAlert{SettingsAlert::Style::critical, title, text, {"OK"}}, [](std::size_t) {});
}

bool GeneralSettings::serverNameChanged(const std::string& text) {
  // The name is shown to clients and in alerts: no control characters.
  const std::string name = stripControlAndFormat(text);
  ZRKUserPreference& preference = context_.configuration.userPreference();
  if (settingsNameEqual(name, preference.serverName)) return false;
  preference.serverName = name;
  context_.configuration.saveConfig(true, true);
  // The monitoring service names the server by it.
  if (context_.monitor) context_.monitor->makeConfigDirty();
  return true;
}

bool GeneralSettings::udpPortNumberChanged(const std::string& text) {
  const std::string trimmed = trimSpacesAndTabs(text);
  ZRKUserPreference& preference = context_.configuration.userPreference();
  std::int64_t value = 0;
  int port = 0;
  if (trimmed.empty() || (parseSettingsInteger(trimmed, value) && value == 0)) {
    // Saved and handed over even when unchanged: the field may have shown
    // nothing, and the engine ignores an unchanged port.
    port = kDefaultUdpPort;
  } else if (!parsePort(trimmed, port)) {
    refuse("Incorrect Port Number Format", "UDP port number must be between 1 and 65535");
    return false;
  } else if (port == preference.udpPort) {
    return false;
  }
  preference.udpPort = port;
  context_.configuration.saveConfig(true, true);
  if (context_.engine) context_.engine->newPort(static_cast<std::uint16_t>(port));
  return true;
}

bool GeneralSettings::sampleRateChosen(const std::string& text) {
  ZRKUserPreference& preference = context_.configuration.userPreference();
  // The rate in use chosen again is stored and handed over again too: the
  // engine decides whether the devices restart.
  if (text.empty()) return false;
  preference.sampleRateString = text;
  if (text.rfind("48", 0) == 0) {
    preference.sampleRateInt = 48000;
  } else {
    preference.hasForced44 = 1;
    preference.sampleRateInt = 44100;
  }
  context_.configuration.saveConfig(true, true);
  if (context_.engine) context_.engine->newSampleRate(preference.sampleRateInt);
  return true;
}

bool GeneralSettings::tallyTypeChosen(int index) {
  if (index < 0 || index >= static_cast<int>(tallyTypeItems().size())) return false;
  ZRKUserPreference& preference = context_.configuration.userPreference();
  const int type = index - 1;
  if (type == preference.tallyType) return false;
  // The stored address stays as it is, even of another kind than the new
  // source takes: the user may switch back, and the field's check follows
  // the new type from its next edit on.
  preference.tallyType = type;
  if (context_.engine) context_.engine->newTallyIPAddress(preference);
  context_.configuration.saveConfig(true, true);
  return true;
}

bool GeneralSettings::gpioTypeChosen(int index) {
  if (index < 0 || index >= static_cast<int>(gpioTypeItems().size())) return false;
  ZRKUserPreference& preference = context_.configuration.userPreference();
  const int type = index - 1;
  if (type == preference.gpioType) return false;
  preference.gpioType = type;
  if (context_.engine) context_.engine->newGPIOIPAddress(preference);
  context_.configuration.saveConfig(true, true);
  return true;
}

void GeneralSettings::tallyChanged() {
  if (context_.engine) context_.engine->newTallyIPAddress(context_.configuration.userPreference());
  context_.configuration.saveConfig(true, true);
}

void GeneralSettings::gpioChanged() {
  if (context_.engine) context_.engine->newGPIOIPAddress(context_.configuration.userPreference());
  context_.configuration.saveConfig(true, true);
}

FieldCheck GeneralSettings::validateField(TallyGPIOField field, const std::string& text) {
  ZRKUserPreference& preference = context_.configuration.userPreference();
  // Every accepted field is handed to the client again, the same value
  // too: retyping the address is how a user retries a source.
  auto store = [&](auto& slot, auto value, bool tally) {
    slot = value;
    if (tally) {
      tallyChanged();
    } else {
      gpioChanged();
    }
  };
  int port = 0;
  // Blanks around a port are dropped, as the UDP port field drops them: a
  // pasted "9801 " is the port 9801, not a value to refuse or replace.
  const std::string portText = trimSpacesAndTabs(text);
  switch (field) {
    case TallyGPIOField::tallyIPAddress:
      if (!text.empty() && preference.tallyType == kSonyTallyType && !isValidSonyURL(text)) {
        refuse("Incorrect Sony URL Format", "Sony URL must be specified in hostUrl:eventID format");
        return {false, text};
      }
      if (!text.empty() && preference.tallyType != kSonyTallyType && !isValidIPAddress(text)) {
        refuse("Incorrect IP Address Format", "Tally IP address must be in the \"xxx.xxx.xxx.xxx\" format");
        return {false, text};
      }
      store(preference.tallyIPAddress, text, true);
      return {true, text};
    case TallyGPIOField::tallyPort:
      if (portText.empty()) {
        store(preference.tallyPort, kDefaultTallyPort, true);
        return {true, ""};
      }
      if (!parsePort(portText, port)) {
        refuse("Incorrect Port Number Format", "Tally port number address must be between 1 and 65535");
        return {false, text};
      }
      store(preference.tallyPort, port, true);
      return {true, std::to_string(port)};
    case TallyGPIOField::gpioIPAddress:
      if (!text.empty() && !isValidIPAddress(text)) {
        refuse("Incorrect IP Address Format", "GPIO IP address must be in the \"xxx.xxx.xxx.xxx\" format");
        return {false, text};
      }
      store(preference.gpioIPAddress, text, false);
      return {true, text};
    case TallyGPIOField::gpioPort:
      if (!parsePort(portText, port)) {
        store(preference.gpioPort, kDefaultGPIOPort, false);
        return {true, ""};
      }
      store(preference.gpioPort, port, false);
      return {true, std::to_string(port)};
  }
  return {};
}

}  // namespace talvo
