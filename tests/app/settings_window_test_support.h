#pragma once

// Fakes for the settings window's rules: alerts that wait for the test's
// answer, a monitoring client, desktop hooks and device lists that record
// what they are asked, on top of the configuration fixture (a store in a
// temporary folder and an engine that records every call).

#include <deque>
#include <map>
#include <memory>

#include "app/core/settings/SettingsWindowSeams.h"
#include "model/config_test_support.h"

namespace talvo::settings_test {

using config_test::ConfigFixture;

class FakeAlerts final : public SettingsAlertPresenter {
 public:
  void present(const SettingsAlert& alert, std::function<void(std::size_t)> done) override {
    shown.push_back(alert);
    pending.push_back(std::move(done));
  }
  // Answers the oldest open alert with the button of that title.
  void answer(const std::string& button) {
    ASSERT_FALSE(pending.empty()) << "no alert is open";
    const SettingsAlert& alert = shown[shown.size() - pending.size()];
    const auto it = std::find(alert.buttons.begin(), alert.buttons.end(), button);
    ASSERT_NE(it, alert.buttons.end()) << "no button " << button << " on " << alert.title;
    auto done = std::move(pending.front());
    pending.pop_front();
    done(static_cast<std::size_t>(it - alert.buttons.begin()));
  }
  std::string lastTitle() const { return shown.empty() ? "" : shown.back().title; }

  std::vector<SettingsAlert> shown;
  std::deque<std::function<void(std::size_t)>> pending;
};

class FakeMonitor final : public MonitorSettingsClient {
 public:
  void setEnabled(bool on) override { enabled.push_back(on); }
  void makeConfigDirty() override { ++dirty; }
  void testConfiguration(int which) override { tests.push_back(which); }
  std::vector<bool> enabled;
  int dirty = 0;
  std::vector<int> tests;
};

class FakeSystem final : public SettingsSystemHooks {
 public:
  void setAutoStartState(bool on) override { autoStart.push_back(on); }
  void setDockStatus(bool on) override { dock.push_back(on); }
  void resetMonitorSchedule() override { ++monitorResets; }
  std::vector<bool> autoStart;
  std::vector<bool> dock;
  int monitorResets = 0;
};

class FakeDevices final : public AudioDeviceSource {
 public:
  std::vector<std::string> inputDeviceList() const override { return inputs; }
  std::vector<std::string> outputDeviceList() const override { return outputs; }
  int numberOfInputChannels(const std::string& name) const override {
    const auto it = inputChannels.find(name);
    return it == inputChannels.end() ? 0 : it->second;
  }
  int numberOfOutputChannels(const std::string& name) const override {
    const auto it = outputChannels.find(name);
    return it == outputChannels.end() ? 0 : it->second;
  }
  std::vector<std::string> inputs, outputs;
  std::map<std::string, int> inputChannels, outputChannels;
};

// A started configuration with the fakes attached.
class SettingsFixture : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    preference_.encryptionIsAvailable = true;
  }
  // Stores the preference as an earlier run saved it, then starts.
  void startWith(const ZRKUserPreference& preference) {
    storePreference(preference);
    start();
    config().userPreference().encryptionIsAvailable = preference.encryptionIsAvailable;
    context_ = std::make_unique<SettingsContext>(SettingsContext{config(), alerts_, &engine_, &monitor_, &system_});
    savedText_ = storeText();
  }
  void startDefault() { startWith(preference_); }

  // The store file changed since the last look.
  bool storeChanged() {
    const std::string now = storeText();
    const bool changed = now != savedText_;
    savedText_ = now;
    return changed;
  }
  // The preference record as a second launch would read it.
  ZRKUserPreference storedPreference() { return reloaded()->userPreference(); }

  ZRKUserPreference preference_;
  FakeAlerts alerts_;
  FakeMonitor monitor_;
  FakeSystem system_;
  std::unique_ptr<SettingsContext> context_;
  std::string savedText_;
};

}  // namespace talvo::settings_test
