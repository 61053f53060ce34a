#pragma once

// The option check boxes: start at login, task-bar entry, restricted user
// list, feed numbers on TSL displays, ultra-low-latency mode, exclusive use
// of the output device, and leaving the TCP port open while encryption is
// on. A box acts only when its state differs from the stored flag; the two
// that change the running audio devices ask first when switched on.

#include <functional>

#include "app/core/settings/SettingsWindowSeams.h"

namespace talvo {

enum class SettingsOption {
  startAtLogin,
  showInDock,
  anonymousListAccess,
  includeFeed,
  ullMode,
  hogMode,
  leaveTCPOpen
};

class OptionsSettings {
 public:
  explicit OptionsSettings(SettingsContext& context) : context_(context) {}

  // Told when a flag changed after a question, or a box must show its flag
  // again because the question was declined.
  void setChangedObserver(std::function<void()> observer) { changed_ = std::move(observer); }
  // The backup-and-monitoring view's refresh, which the leave-TCP-open
  // option runs before the engine is told.
  void setKavorRefresh(std::function<void()> refresh) { kavorRefresh_ = std::move(refresh); }

  bool flag(SettingsOption option) const;
  // The box's new state, as the user left it.
  void optionToggled(SettingsOption option, bool boxOn);

 private:
  bool& flagRef(SettingsOption option);
  void apply(SettingsOption option);
  void changed() {
    if (changed_) changed_();
  }

  SettingsContext& context_;
  std::function<void()> changed_;
  std::function<void()> kavorRefresh_;
};

}  // namespace talvo
