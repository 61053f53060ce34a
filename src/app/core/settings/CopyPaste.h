#pragma once

// Copy, cut and paste in the settings window: in the users view a whole
// user is copied and pasted as a new, disabled user with a numbered name; in
// the feed view one user's feed mask is pasted onto other users. The copy is
// held in the settings context, not on the system clipboard. Users are named
// by identifier, so a question asked in between cannot move the target.

#include <optional>
#include <string>
#include <vector>

#include "app/core/settings/SettingsTablesContext.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

enum class SettingsView { users, feeds, other };

class CopyPaste {
 public:
  explicit CopyPaste(SettingsTablesContext& context) : context_(context) {}

  // `selection`: the identifiers of the selected users in row order.
  // Returns whether something was copied (the paste button may act).
  bool copy(SettingsView view, const std::vector<int>& selection);
  bool canPaste(SettingsView view) const;
  // Users view: adds the copy after the first selected user (at the end
  // without a selection). Feeds view: every selected user takes the copied
  // mask. `lit` receives the mask to light in the feeds view.
  CommandResult paste(SettingsView view, const std::vector<int>& selection, std::uint64_t* lit = nullptr);
  // Users view only: asks first, then deletes the users by the deletion
  // rules. Elsewhere ignored.
  CommandResult cut(SettingsView view, const std::vector<int>& selection, bool confirmed);

  // The name of the next paste of a user called `base`: base followed by one
  // more than the highest number that follows base in a user's name; never
  // the name of an existing user in any letter case.
  std::string pastedName(const std::string& base) const;

 private:
  SettingsTablesContext& context_;
};

}  // namespace talvo
