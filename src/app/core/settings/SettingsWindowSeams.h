#pragma once

// What the settings window's rules need from their surroundings, each behind
// a small interface so that the headless tests drive the same rules with
// fakes: the alerts (sheets on the window), the monitoring client, the
// operating-system hooks of the options, and the audio device lists.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvo {

class ConfigurationEngine;
class KavorMonitor;
class ZRKAudioHelper;
class ZRKConfiguration;

// An alert of the settings window. Texts are plain text, never markup: they
// may carry what a user typed or what a server answered.
struct SettingsAlert {
  enum class Style { warning, critical, informational };
  Style style = Style::critical;
  std::string title;
  std::string text;
  std::vector<std::string> buttons{"OK"};
};

// Shows an alert and reports the button chosen (its index in `buttons`)
// later, on the main thread. The window-modal boxes of the Qt window do this;
// the tests answer when they choose.
class SettingsAlertPresenter {
 public:
  virtual ~SettingsAlertPresenter() = default;
  virtual void present(const SettingsAlert& alert, std::function<void(std::size_t button)> done) = 0;
};

// The monitoring client as the settings need it.
class MonitorSettingsClient {
 public:
  virtual ~MonitorSettingsClient() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual void makeConfigDirty() = 0;
  virtual void testConfiguration(int which) = 0;
};

// The real monitoring client behind that interface.
class KavorMonitorSettingsClient final : public MonitorSettingsClient {
 public:
  explicit KavorMonitorSettingsClient(KavorMonitor& monitor) : monitor_(monitor) {}
  void setEnabled(bool enabled) override;
  void makeConfigDirty() override;
  void testConfiguration(int which) override;

 private:
  KavorMonitor& monitor_;
};

// What the options hand to the desktop, and the shell's monitoring schedule.
class SettingsSystemHooks {
 public:
  virtual ~SettingsSystemHooks() = default;
  // Makes the desktop's autostart entry agree with the flag.
  virtual void setAutoStartState(bool startAtLogin) = 0;
  // Shows or hides the application's own entry in the desktop's task bar.
  virtual void setDockStatus(bool showInDock) = 0;
  // The next housekeeping tick reports to the monitoring service at once.
  virtual void resetMonitorSchedule() = 0;
};

// The audio devices as the device lists need them: displayed names in
// enumeration order and channel counts by name (0 for an unknown name).
class AudioDeviceSource {
 public:
  virtual ~AudioDeviceSource() = default;
  virtual std::vector<std::string> inputDeviceList() const = 0;
  virtual std::vector<std::string> outputDeviceList() const = 0;
  virtual int numberOfInputChannels(const std::string& name) const = 0;
  virtual int numberOfOutputChannels(const std::string& name) const = 0;
};

// The engine's shared device enumerator behind that interface.
class AudioHelperDeviceSource final : public AudioDeviceSource {
 public:
  explicit AudioHelperDeviceSource(const ZRKAudioHelper& helper) : helper_(helper) {}
  std::vector<std::string> inputDeviceList() const override;
  std::vector<std::string> outputDeviceList() const override;
  int numberOfInputChannels(const std::string& name) const override;
  int numberOfOutputChannels(const std::string& name) const override;

 private:
  const ZRKAudioHelper& helper_;
};

// What every part of the settings window works on. The engine, the
// monitoring client and the hooks may be absent (before the session start,
// without a monitoring service); the rules then store and save only.
struct SettingsContext {
  ZRKConfiguration& configuration;
  SettingsAlertPresenter& alerts;
  ConfigurationEngine* engine = nullptr;
  MonitorSettingsClient* monitor = nullptr;
  SettingsSystemHooks* system = nullptr;
};

// Numbers typed into the settings' fields: decimal digits only, with an
// optional leading minus, nothing before or after, no overflow. "12ab", " 5",
// "" and "99999999999" give none, so junk is never read as 0 or as a prefix.
bool parseSettingsInteger(const std::string& text, std::int64_t& value);

// The text without spaces and tabs at either end.
std::string trimSpacesAndTabs(const std::string& text);

// Case-insensitive order of names as the window's lists show them.
bool settingsNameLess(const std::string& a, const std::string& b);
bool settingsNameEqual(const std::string& a, const std::string& b);

}  // namespace talvo
