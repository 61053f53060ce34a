#pragma once

// Giving program feeds to users: the 64 feed buttons beside the users list
// light the feeds every selected user has; pressing one gives or takes that
// feed for all selected users, after asking once per selection when several
// are selected. Users are named by identifier.

#include <cstdint>
#include <vector>

#include "app/core/settings/SettingsTablesContext.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

inline constexpr int kFeedButtonCount = 64;

// The colour of a lit feed button (red, green, blue, alpha).
struct FeedButtonColour {
  double red, green, blue, alpha;
};
inline constexpr FeedButtonColour kFeedOnColour{0.0, 0.5, 1.0, 1.0};

class FeedAssignment {
 public:
  explicit FeedAssignment(SettingsTablesContext& context) : context_(context) {}

  // The feeds all the users have in common (0 for none).
  std::uint64_t commonMask(const std::vector<int>& userIDs) const;
  // The selection changed: the question is asked again at the next press.
  // Returns the mask to light.
  std::uint64_t selectionChanged(const std::vector<int>& userIDs);
  // Whether the feed copy button may act: exactly one user selected.
  static bool copyFeedsEnabled(const std::vector<int>& userIDs) { return userIDs.size() == 1; }

  // A press of feed button `bit` (0..63). Refused without a selection;
  // needsConfirmation for several users until `confirmed`; otherwise every
  // selected user ends with the common mask with that feed toggled, saved
  // once. `lit` receives the mask to light afterwards.
  CommandResult press(int bit, const std::vector<int>& userIDs, bool confirmed, std::uint64_t* lit = nullptr);

 private:
  SettingsTablesContext& context_;
};

}  // namespace talvo
