/*
 * Copy, cut and paste for the settings window's users and feeds views, holding what was copied in
 * the shared context (cutPasteUser, cutPasteAllowedProgramFeeds, hasCopiedFeeds). copy stores
 * either a deep copy of a user or one user's allowed program feeds, and canPaste reports whether
 * the current view has something stored. paste inserts the stored user under a new free name, or
 * applies the stored feeds to every selected user. cut asks for confirmation first and then only
 * deletes.
 */
#include "app/core/settings/CopyPaste.h"

#include <algorithm>

#include "model/KeyedArchive.h"
#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

// In the users view only the first selected user is copied; the feeds view needs exactly one
// selected row. Any other view copies nothing and returns false.
bool CopyPaste::copy(SettingsView view, const std::vector<int>& selection) {
  ZRKConfiguration& c = context_.configuration;
  if (view == SettingsView::users) {
    if (selection.empty()) return false;
    const ZRKConfiguredUser* user = c.user(selection.front());
    if (!user) return false;
    ZRKConfiguredUser copied = deepCopy(*user);
    // The held copy keeps no existing user's ID.
    copied.setUserID(-1);
    context_.cutPasteUser = std::move(copied);
    return true;
  }
  if (view == SettingsView::feeds) {
    if (selection.size() != 1) return false;
    const ZRKConfiguredUser* user = c.user(selection.front());
    if (!user) return false;
    context_.cutPasteAllowedProgramFeeds = user->allowedProgramFeeds();
    context_.hasCopiedFeeds = true;
    return true;
  }
  return false;
}

bool CopyPaste::canPaste(SettingsView view) const {
  if (view == SettingsView::users) return context_.cutPasteUser.has_value();
  if (view == SettingsView::feeds) return context_.hasCopiedFeeds;
  return false;
}

// Takes the highest number written right after `base` in the longer names that start with it (a
// negative one counts as 0), then tries upward from the next number. For example, copying "cam"
// while "cam" and "cam3" exist gives "cam4".
std::string CopyPaste::pastedName(const std::string& base) const {
  const auto& users = context_.configuration.configuredUsers();
  int highest = 0;
  for (const ZRKConfiguredUser& user : users) {
    const std::string& name = user.userName();
    if (name.size() > base.size() && name.starts_with(base)) {
      highest = std::max(highest, std::max(0, leadingInt(std::string_view(name).substr(base.size()))));
    }
  }
  // Names are unique without regard to case; "cam2" blocks "Cam2".
  auto taken = [&](const std::string& candidate) {
    return std::any_of(users.begin(), users.end(),
                       [&](const ZRKConfiguredUser& u) { return compareIgnoringCase(u.userName(), candidate) == 0; });
  };
  // The counter is long long, so one above an int maximum still fits.
  for (long long n = static_cast<long long>(highest) + 1;; ++n) {
    const std::string candidate = base + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

CommandResult CopyPaste::paste(SettingsView view, const std::vector<int>& selection, std::uint64_t* lit) {
  ZRKConfiguration& c = context_.configuration;
  if (view == SettingsView::users) {
    if (!context_.cutPasteUser) return CommandResult::ignored();
    ZRKConfiguredUser user = deepCopy(*context_.cutPasteUser);
    user.setUserID(-1);
    // Besides the new ID and name, the pasted user's mic gain starts at 0 dB.
    user.setMicGainString(std::string(kZeroDbText));
    user.setUserName(pastedName(context_.cutPasteUser->userName()));
    // Right after the selected row as the table shows it (sorted or not),
    // at the end without a selection.
    const std::vector<std::size_t> shown = c.arrangedPositions(RecordTable::users);
    // This is the end of the table when nothing is selected. The last shown row whose ID matches
    // the first selection wins, and the row counts in display order.
    std::size_t row = shown.size();
    if (!selection.empty()) {
      for (std::size_t r = 0; r < shown.size(); ++r) {
        if (c.configuredUsers()[shown[r]].userID() == selection.front()) row = r + 1;
      }
    }
    return c.insertUser(std::move(user), row);
  }
  if (view == SettingsView::feeds) {
    if (selection.empty() || !context_.hasCopiedFeeds) return CommandResult::ignored();
    CommandResult result = c.setUsersAllowedProgramFeeds(selection, context_.cutPasteAllowedProgramFeeds);
    // `lit` receives the pasted feed set only when the command was applied.
    if (lit && result.applied()) *lit = context_.cutPasteAllowedProgramFeeds;
    return result;
  }
  return CommandResult::ignored();
}

CommandResult CopyPaste::cut(SettingsView view, const std::vector<int>& selection, bool confirmed) {
  if (view != SettingsView::users || selection.empty()) return CommandResult::ignored();
  // Without confirmation this only returns the question. It skips IDs that no longer exist and
  // ignores the command if none are left.
  if (!confirmed) {
    std::string names;
    for (int userID : selection) {
      const ZRKConfiguredUser* user = context_.configuration.user(userID);
      if (!user) continue;
      if (!names.empty()) names += ", ";
      names += user->userName();
    }
    if (names.empty()) return CommandResult::ignored();
    return CommandResult::confirm("Delete Users",
                                  "Delete the selected users '" + names + "'?\n\nA cut user is not kept for pasting.");
  }
  return context_.configuration.deleteUsers(selection);
}

}  // namespace talvo
