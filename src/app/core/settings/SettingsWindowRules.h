#pragma once

// The settings window's views: their tags, which of them the user may
// resize, the window sizes remembered for the three table views, where the
// window goes when it changes view, and what each view needs before it is
// shown. Rectangles here have their origin at the top left (y grows
// downwards), as the desktop's windows do.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace talvo {

class PreferencesStore;
class ZRKConfiguration;

enum class SettingsViewTag : int {
  general = 0,
  channels = 1,
  groups = 2,
  users = 3,
  advancedAudio = 4,
  tallyGPIO = 5,
  advanced = 6,
  kavor = 8,
  log = 99
};

// The view of a tag; every tag not in the list gives the log view.
SettingsViewTag settingsViewForTag(int tag);
// Only the channels, groups and users views may be resized.
bool settingsViewIsResizable(SettingsViewTag view);
// Every view, in the order of the window's view switcher.
const std::array<SettingsViewTag, 9>& settingsViewOrder();

struct SettingsSize {
  double width = 0;
  double height = 0;
};

struct SettingsRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const SettingsRect&) const = default;
};

struct SavedSizeKeys {
  const char* width;
  const char* height;
};
// "userSavedWidth"/"userSavedHeight" and the like; none for views without.
std::optional<SavedSizeKeys> savedSizeKeysForView(SettingsViewTag view);
inline constexpr const char* kSavedVersionKey = "savedVersion";
inline constexpr int kSavedLayoutVersion = 1;

// The window frame for showing a view whose natural frame size is `natural`:
// a saved size (both dimensions non-zero) widens or heightens it, never
// shrinks it; the frame keeps the window's x and top edge.
SettingsRect newFrameForNewContentView(SettingsSize natural, SettingsViewTag view, const SettingsRect& current,
                                       const PreferencesStore& store);
// Moves a frame onto the first screen holding its x: centred where it
// overhangs, at the screen's edge where it is larger than the screen.
SettingsRect fitFrameToScreens(SettingsRect frame, const std::vector<SettingsRect>& screens);

// How long the window's change of size from one view to the next takes: the
// desktop's own animation time (0: none, the window jumps), or a slow 3 s
// while Shift is held, so that the change can be watched.
inline constexpr int kSlowViewChangeMs = 3000;
int viewChangeDurationMs(int desktopDurationMs, bool shiftHeld);

// Where a small window (the status window standing in for the tray) goes so
// that `window`, already placed, does not cover it: beside it on `screen`,
// left, right, above or below, in the first free band that holds it; where
// none does, in the screen's corner where the two overlap least.
SettingsRect placeBesideWindow(SettingsSize item, const SettingsRect& window, const SettingsRect& screen);

// Stores the content size the user gave a resizable view; other views store
// nothing.
void saveWindowSize(PreferencesStore& store, SettingsViewTag view, SettingsSize content);
// Forgets the six saved sizes (the next view change uses natural sizes).
void resetWindowSizes(PreferencesStore& store);
// Once per session start: an older layout version forgets the sizes and
// stores the current version. True when the sizes were forgotten.
bool checkSavedLayoutVersion(PreferencesStore& store);

// One view change at a time: a change asked for while one runs is dropped,
// not queued; the shown view's switcher item is disabled.
class SettingsViewSwitcher {
 public:
  // False when a change is running. Otherwise the change starts: the window
  // may no longer be resized and the view becomes the current one.
  bool beginSwitch(int tag);
  // The change is over; true when the window may be resized now.
  bool finishSwitch();
  SettingsViewTag currentView() const { return current_; }
  bool automaticallyResizing() const { return automaticallyResizing_; }
  bool switcherItemEnabled(SettingsViewTag view) const { return view != current_; }

 private:
  SettingsViewTag current_ = SettingsViewTag::general;
  bool automaticallyResizing_ = false;
};

// ---- What a view needs before it is shown ----

// Groups view: "N/A", then every channel's label in case-insensitive order.
std::vector<std::string> buildChannelArray(const ZRKConfiguration& configuration);
// Program-feed view: "OFF", "Audio Input n" for every device input of
// `inputArray` ("N/A", "1", ...), then the channel labels in order.
std::vector<std::string> buildPfArray(const ZRKConfiguration& configuration,
                                      const std::vector<std::string>& inputArray);

struct UsersViewGroups {
  std::vector<std::string> names;       // valid groups, case-insensitive order
  std::optional<std::string> selected;  // none when there is no group
  bool saved = false;                   // the selected group was replaced
};
// Users view: the valid groups' names in case-insensitive order.
std::vector<std::string> usersViewGroupNames(const ZRKConfiguration& configuration);
// Users view: the group choice settles on the stored group, or on the first
// group when the stored one is gone (then stored and saved), and the users
// take their flags from it.
UsersViewGroups prepareUsersView(ZRKConfiguration& configuration);

}  // namespace talvo
