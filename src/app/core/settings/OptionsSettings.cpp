/*
 * Maps each option to its flag in the preference record and applies a flip: the flag is inverted,
 * the configuration saved, and the part of the system that uses it is told. optionToggled calls
 * apply only when the box differs from the flag. Switching ultra-low-latency or exclusive mode on
 * asks first, and the later answer applies only if the flag is still off. The leave-TCP-open
 * option saves the preferences only and runs the monitoring view's refresh before the engine hears
 * of it.
 */
#include "app/core/settings/OptionsSettings.h"

#include "model/ConfigurationEngine.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

namespace {

constexpr std::size_t kYesButton = 1;

}  // namespace

// Returns a reference into the record so apply can invert it in place. A value outside the enum's
// seven cases falls back to the start-at-login flag.
bool& OptionsSettings::flagRef(SettingsOption option) {
  ZRKUserPreference& preference = context_.configuration.userPreference();
  switch (option) {
    case SettingsOption::startAtLogin:
      return preference.startAtLogin;
    case SettingsOption::showInDock:
      return preference.showInDock;
    case SettingsOption::anonymousListAccess:
      return preference.anonymousListAccess;
    case SettingsOption::includeFeed:
      return preference.includeFeed;
    case SettingsOption::ullMode:
      return preference.ullMode;
    case SettingsOption::hogMode:
      return preference.hogMode;
    case SettingsOption::leaveTCPOpen:
      return preference.leaveTCPOpen;
  }
  return preference.startAtLogin;
}

// Reuses flagRef for reading; the reference is only read, never written.
bool OptionsSettings::flag(SettingsOption option) const { return const_cast<OptionsSettings*>(this)->flagRef(option); }

// Inverts rather than sets, so each caller must know the flag differs from the wanted state:
// optionToggled compares it, and the answer callback checks that it is still off.
void OptionsSettings::apply(SettingsOption option) {
  bool& value = flagRef(option);
  value = !value;
  ZRKConfiguration& configuration = context_.configuration;
  const ZRKUserPreference& preference = configuration.userPreference();
  ConfigurationEngine* engine = context_.engine;
  // The refresh runs first so the restricted-list switch, which this flag fixes while encryption
  // is on, shows its new state before the engine gets the record.
  if (option == SettingsOption::leaveTCPOpen) {
    configuration.saveUserPreferencesOnly(true, true);
    if (kavorRefresh_) kavorRefresh_();
    if (engine) engine->newFeatureSettings(preference);
    return;
  }
  // Every other option saves the whole configuration and then tells one party. A missing system or
  // engine only skips that call.
  configuration.saveConfig(true, true);
  switch (option) {
    case SettingsOption::startAtLogin:
      if (context_.system) context_.system->setAutoStartState(preference.startAtLogin);
      break;
    case SettingsOption::showInDock:
      if (context_.system) context_.system->setDockStatus(preference.showInDock);
      break;
    case SettingsOption::anonymousListAccess:
      if (engine) engine->newAnonymousListAccess(preference);
      break;
    case SettingsOption::includeFeed:
      if (engine) engine->newGPIOIPAddress(preference);
      break;
    case SettingsOption::ullMode:
    case SettingsOption::hogMode:
      if (engine) engine->newAudioDeviceInfo(preference);
      break;
    case SettingsOption::leaveTCPOpen:
      break;
  }
}

void OptionsSettings::optionToggled(SettingsOption option, bool boxOn) {
  const bool stored = flag(option);
  if (boxOn == stored) return;
  // Only switching ultra-low-latency or exclusive mode on asks. Switching them off, and every
  // other option, applies at once.
  const bool asks = (option == SettingsOption::ullMode || option == SettingsOption::hogMode) && !stored;
  if (!asks) {
    apply(option);
    changed();
    return;
  }
  SettingsAlert question;
  question.style = SettingsAlert::Style::warning;
  question.buttons = {"No", "Yes"};
  if (option == SettingsOption::ullMode) {
    question.title = "Ultra-Low Latency Mode Requested";
    question.text =
        "Enabling ultra-low latency mode will only affect locally hard-wired clients that have set their audio "
        "buffer sizes to 'Low', and will significantly increase the load on the local CPU.\n\nDo you wish to "
        "continue?";
  } else {
    question.title = "Exclusive Mode Requested for Output Audio Device";
    question.text =
        "Enabling exclusive access will prevent other applications from using the same output audio device.  "
        "This bypasses the system audio mixer and results in lower latency output audio.\n\nDo you wish to "
        "continue?";
  }
  context_.alerts.present(question, [this, option](std::size_t button) {
    // The flag may have changed while the question was open (a restore):
    // only a switch that is still off is switched on.
    if (button == kYesButton && !flag(option)) apply(option);
    changed();
  });
}

}  // namespace talvo
