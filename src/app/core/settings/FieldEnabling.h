#pragma once

// Which tally and GPIO controls make sense for the chosen source types, the
// status lamps of both sources, the count of enabled users, and the refresh
// of everything that depends on settings after a load, a restore or the
// session start.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/settings/SettingsWindowSeams.h"

namespace talvo {

class MainExecutor;

inline constexpr std::string_view kLampNone = "server_status_none";
inline constexpr std::string_view kLampConnected = "server_status_connected";
inline constexpr std::string_view kLampInProgress = "server_status_inprogress";
inline constexpr std::string_view kLampError = "server_status_error";

// Enabled (normal colour) or not (grey), by control.
struct TallyGPIOFieldStates {
  bool tallyStatusLabel = false;
  bool tallyPort = false;       // and its label
  bool tallyIPAddress = false;  // and its label
  bool gpioPort = false;        // with its label and the include-feed box
  bool gpioIPAddress = false;   // with its label and the status label
};

TallyGPIOFieldStates tallyGPIOFieldStates(int tallyType, int gpioType);
// A source that is off always shows no state; 1 connected, 2 error.
std::string_view sourceStatusLamp(int sourceType, int status);
// "3/∞ Enabled": the number of enabled users is not limited.
std::string enabledCountText(int count);

class FieldEnabling {
 public:
  FieldEnabling(SettingsContext& context, MainExecutor& mainExecutor)
      : context_(context), mainExecutor_(mainExecutor) {}

  // Told when a lamp or the enabled count changed.
  void setChangedObserver(std::function<void()> observer) { changed_ = std::move(observer); }
  // The backup-and-monitoring view's refresh, the last step of a refresh.
  void setKavorRefresh(std::function<void()> refresh) { kavorRefresh_ = std::move(refresh); }

  // The engine gets the preference record, the count is shown, the monitoring
  // view refreshes.
  void refreshFeatureControls();
  TallyGPIOFieldStates fieldStates() const;
  // After the current event: counts the enabled users, tells the engine and
  // updates the label.
  void showEnabledCount();
  // The engine's reports, on the main thread.
  void tallyStatus(int status);
  void gpioStatus(int status);

  std::string_view tallyLamp() const;
  std::string_view gpioLamp() const;
  const std::string& enabledText() const { return enabledText_; }

 private:
  void changed() {
    if (changed_) changed_();
  }

  SettingsContext& context_;
  MainExecutor& mainExecutor_;
  std::function<void()> changed_;
  std::function<void()> kavorRefresh_;
  // Queued counts run only while this object lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int tallyStatus_ = 0;
  int gpioStatus_ = 0;
  std::string enabledText_;
};

}  // namespace talvo
