/*
 * Holds the settings window's rules. These map tags to views, compute frames from natural and
 * saved sizes, keep frames on a screen, and place the status window beside the settings window.
 * They also store the three table views' sizes and prepare the lists that the groups, feed and
 * users views need. Sizes live in the preferences store under paired width and height keys, where
 * 0 means nothing is saved. SettingsViewSwitcher guards each animated change: beginSwitch must
 * precede finishSwitch.
 */
#include "app/core/settings/SettingsWindowRules.h"

#include <algorithm>

#include "app/core/settings/SettingsWindowSeams.h"
#include "model/RecordFields.h"
#include "model/ZRKConfiguration.h"
#include "platform/PreferencesStore.h"

namespace talvo {

namespace {

// A missing or non-numeric entry reads as 0, which the callers treat as no saved size.
double storedFloat(const PreferencesStore& store, const char* key) {
  const auto value = store.value(key);
  if (!value || !value->is_number()) return 0;
  return value->get<double>();
}

// The index order (channels, groups, users) matches savedSizeKeysForView, and resetWindowSizes
// clears all three pairs.
constexpr std::array<SavedSizeKeys, 3> kAllSizeKeys{{{"channelSavedWidth", "channelSavedHeight"},
                                                     {"groupSavedWidth", "groupSavedHeight"},
                                                     {"userSavedWidth", "userSavedHeight"}}};

}  // namespace

SettingsViewTag settingsViewForTag(int tag) {
  // Tag 7, negative tags and any tag above 8 fall to the log view.
  switch (tag) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
      return static_cast<SettingsViewTag>(tag);
    default:
      return SettingsViewTag::log;
  }
}

bool settingsViewIsResizable(SettingsViewTag view) {
  return view == SettingsViewTag::channels || view == SettingsViewTag::groups || view == SettingsViewTag::users;
}

const std::array<SettingsViewTag, 9>& settingsViewOrder() {
  static const std::array<SettingsViewTag, 9> order{
      SettingsViewTag::general,  SettingsViewTag::channels,      SettingsViewTag::groups,
      SettingsViewTag::users,    SettingsViewTag::advancedAudio, SettingsViewTag::tallyGPIO,
      SettingsViewTag::advanced, SettingsViewTag::kavor,         SettingsViewTag::log};
  return order;
}

std::optional<SavedSizeKeys> savedSizeKeysForView(SettingsViewTag view) {
  switch (view) {
    case SettingsViewTag::channels:
      return kAllSizeKeys[0];
    case SettingsViewTag::groups:
      return kAllSizeKeys[1];
    case SettingsViewTag::users:
      return kAllSizeKeys[2];
    default:
      return std::nullopt;
  }
}

SettingsRect newFrameForNewContentView(SettingsSize natural, SettingsViewTag view, const SettingsRect& current,
                                       const PreferencesStore& store) {
  SettingsSize size = natural;
  if (const auto keys = savedSizeKeysForView(view)) {
    const double savedWidth = storedFloat(store, keys->width);
    const double savedHeight = storedFloat(store, keys->height);
    // Both saved dimensions must be non-zero. For example, a natural size of 400×300 and a saved
    // size of 350×500 give 400×500.
    if (savedWidth != 0 && savedHeight != 0) {
      size.width = std::max(savedWidth, natural.width);
      size.height = std::max(savedHeight, natural.height);
    }
  }
  // With the origin at the top, keeping the top edge keeps y.
  return SettingsRect{current.x, current.y, size.width, size.height};
}

SettingsRect fitFrameToScreens(SettingsRect frame, const std::vector<SettingsRect>& screens) {
  // Only x picks the screen: the first one whose horizontal span holds the frame's left edge. If
  // no screen does, the frame comes back unchanged.
  const auto screen = std::find_if(screens.begin(), screens.end(),
                                   [&](const SettingsRect& s) { return frame.x >= s.x && frame.x < s.x + s.width; });
  if (screen == screens.end()) return frame;
  if (frame.x + frame.width > screen->x + screen->width) {
    // For example, on a screen at x 0 and 1000 wide, a frame at x 700 and 400 wide overhangs, so x
    // becomes (1000−400)/2 = 300. A frame 1200 wide goes to x 0.
    frame.x = frame.width >= screen->width ? screen->x : screen->x + (screen->width - frame.width) / 2;
  }
  // A frame that starts above the screen or ends below it is centred vertically the same way.
  if (frame.y < screen->y || frame.y + frame.height > screen->y + screen->height) {
    frame.y = frame.height >= screen->height ? screen->y : screen->y + (screen->height - frame.height) / 2;
  }
  return frame;
}

int viewChangeDurationMs(int desktopDurationMs, bool shiftHeld) {
  // Shift overrides the desktop time, and a negative desktop time clamps to 0.
  if (shiftHeld) return kSlowViewChangeMs;
  return std::max(0, desktopDurationMs);
}

SettingsRect placeBesideWindow(SettingsSize item, const SettingsRect& window, const SettingsRect& screen) {
  // A little space between them, where the band has it.
  constexpr double kGap = 8;
  const double screenRight = screen.x + screen.width;
  const double screenBottom = screen.y + screen.height;
  const double windowRight = window.x + window.width;
  const double windowBottom = window.y + window.height;
  auto along = [](double start, double length, double lower, double upper) {
    // This keeps the start within the band. Where the item is longer than the band, upper − length
    // drops below lower, and max puts the item at lower.
    return std::clamp(start, lower, std::max(lower, upper - length));
  };
  const double alignedY = along(window.y, item.height, screen.y, screenBottom);
  const double alignedX = along(window.x, item.width, screen.x, screenRight);
  const double left = window.x - screen.x;
  const double right = screenRight - windowRight;
  const double above = window.y - screen.y;
  const double below = screenBottom - windowBottom;
  // A band counts as free when it is as wide as the item, even without room for the gap. The max
  // then pulls the item back onto the screen. For example, with 100 free on the left and an item
  // 100 wide, x lands on screen.x and the gap is 0.
  if (left >= item.width) {
    return {std::max(screen.x, window.x - kGap - item.width), alignedY, item.width, item.height};
  }
  if (right >= item.width) {
    return {std::min(screenRight - item.width, windowRight + kGap), alignedY, item.width, item.height};
  }
  if (above >= item.height) {
    return {alignedX, std::max(screen.y, window.y - kGap - item.height), item.width, item.height};
  }
  if (below >= item.height) {
    return {alignedX, std::min(screenBottom - item.height, windowBottom + kGap), item.width, item.height};
  }
  // This is the area the candidate shares with the window, or 0 when they are apart.
  auto overlap = [&](const SettingsRect& r) {
    const double w = std::min(r.x + r.width, windowRight) - std::max(r.x, window.x);
    const double h = std::min(r.y + r.height, windowBottom) - std::max(r.y, window.y);
    return std::max(0.0, w) * std::max(0.0, h);
  };
  // The far corners clamp to the screen's origin when the item is larger than the screen.
  const double farX = std::max(screen.x, screenRight - item.width);
  const double farY = std::max(screen.y, screenBottom - item.height);
  const SettingsRect corners[] = {{screen.x, screen.y, item.width, item.height},
                                  {farX, screen.y, item.width, item.height},
                                  {screen.x, farY, item.width, item.height},
                                  {farX, farY, item.width, item.height}};
  // min_element keeps the first of equal overlaps, so the top-left corner wins ties.
  return *std::min_element(std::begin(corners), std::end(corners),
                           [&](const SettingsRect& a, const SettingsRect& b) { return overlap(a) < overlap(b); });
}

void saveWindowSize(PreferencesStore& store, SettingsViewTag view, SettingsSize content) {
  const auto keys = savedSizeKeysForView(view);
  if (!keys) return;
  store.setValue(keys->width, content.width);
  store.setValue(keys->height, content.height);
  store.synchronize();
}

void resetWindowSizes(PreferencesStore& store) {
  for (const SavedSizeKeys& keys : kAllSizeKeys) {
    // Zero is the no-saved-size value that newFrameForNewContentView tests for.
    store.setValue(keys.width, 0.0);
    store.setValue(keys.height, 0.0);
  }
  store.synchronize();
}

bool checkSavedLayoutVersion(PreferencesStore& store) {
  // A missing version counts as 0, so it too resets the sizes. The version is stored before the
  // reset.
  if (store.integer(kSavedVersionKey).value_or(0) == kSavedLayoutVersion) return false;
  store.setValue(kSavedVersionKey, kSavedLayoutVersion);
  store.synchronize();
  resetWindowSizes(store);
  return true;
}

bool SettingsViewSwitcher::beginSwitch(int tag) {
  // While a change runs, the request is dropped and the current view is left unchanged.
  if (automaticallyResizing_) return false;
  automaticallyResizing_ = true;
  current_ = settingsViewForTag(tag);
  return true;
}

bool SettingsViewSwitcher::finishSwitch() {
  automaticallyResizing_ = false;
  // current_ was set in beginSwitch, so this answers for the view just switched to.
  return settingsViewIsResizable(current_);
}

namespace {

std::vector<std::string> sortedChannelLabels(const ZRKConfiguration& configuration) {
  std::vector<std::string> labels;
  for (const ZRKConfiguredChannel& channel : configuration.configuredChannels()) labels.push_back(channel.fullLabel());
  // The stable sort keeps channels whose labels compare equal in configuration order.
  std::stable_sort(labels.begin(), labels.end(), settingsNameLess);
  return labels;
}

}  // namespace

std::vector<std::string> buildChannelArray(const ZRKConfiguration& configuration) {
  std::vector<std::string> array = sortedChannelLabels(configuration);
  array.insert(array.begin(), std::string(kNotAssignedText));
  return array;
}

std::vector<std::string> buildPfArray(const ZRKConfiguration& configuration,
                                      const std::vector<std::string>& inputArray) {
  std::vector<std::string> array{std::string(kFeedOffText)};
  // The loop starts at 1, which skips inputArray's first entry. audioInputSource turns each
  // remaining input into a source name.
  for (std::size_t i = 1; i < inputArray.size(); ++i) array.push_back(audioInputSource(inputArray[i]));
  for (std::string& label : sortedChannelLabels(configuration)) array.push_back(std::move(label));
  return array;
}

std::vector<std::string> usersViewGroupNames(const ZRKConfiguration& configuration) {
  std::vector<std::string> names;
  for (const ZRKConfiguredGroup& group : configuration.configuredGroups()) {
    // Groups that are not valid are left out of the names but not out of the fallback below.
    if (group.isValid()) names.push_back(group.groupName());
  }
  std::stable_sort(names.begin(), names.end(), settingsNameLess);
  return names;
}

UsersViewGroups prepareUsersView(ZRKConfiguration& configuration) {
  UsersViewGroups result;
  result.names = usersViewGroupNames(configuration);

  const auto& groups = configuration.configuredGroups();
  const int selectedGroup = configuration.userPreference().selectedGroup;
  // The stored choice is a group number, matched against each group's number.
  const auto stored = std::find_if(groups.begin(), groups.end(),
                                   [&](const ZRKConfiguredGroup& g) { return g.groupNumber() == selectedGroup; });
  if (stored != groups.end()) {
    result.selected = stored->groupName();
    // The stored group still exists, so the users take its flags and nothing is saved.
    configuration.changeUsersToActiveGroup();
    return result;
  }
  // With no groups at all, selected stays empty and the configuration is not touched.
  if (groups.empty()) return result;
  // The fallback is the first group in stored order, not the first name in the sorted list.
  configuration.userPreference().selectedGroup = groups.front().groupNumber();
  configuration.changeUsersToActiveGroup();
  result.selected = groups.front().groupName();
  // The replaced choice is saved at once, and the result reports this through saved.
  configuration.saveConfig(true, true);
  result.saved = true;
  return result;
}

}  // namespace talvo
