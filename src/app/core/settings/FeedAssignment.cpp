/*
 * Reads and edits the program-feed masks of the selected users. firstPFAfterSelection in the
 * shared context is set on each selection change and cleared after a confirmed press, so the
 * multi-user question comes once per selection.
 */
#include "app/core/settings/FeedAssignment.h"

namespace talvo {

std::uint64_t FeedAssignment::commonMask(const std::vector<int>& userIDs) const {
  bool first = true;
  std::uint64_t mask = 0;
  for (int userID : userIDs) {
    const ZRKConfiguredUser* user = context_.configuration.user(userID);
    // Unknown identifiers are skipped. The first user found seeds the mask and later ones are
    // ANDed, so masks 0b0110 and 0b0011 give 0b0010.
    if (!user) continue;
    mask = first ? user->allowedProgramFeeds() : mask & user->allowedProgramFeeds();
    first = false;
  }
  return mask;
}

std::uint64_t FeedAssignment::selectionChanged(const std::vector<int>& userIDs) {
  context_.firstPFAfterSelection = true;
  return commonMask(userIDs);
}

CommandResult FeedAssignment::press(int bit, const std::vector<int>& userIDs, bool confirmed, std::uint64_t* lit) {
  const std::uint64_t before = commonMask(userIDs);
  // Set before any refusal so the buttons still show the current state when nothing changes.
  if (lit) *lit = before;
  if (bit < 0 || bit >= kFeedButtonCount) return CommandResult::ignored();
  if (userIDs.empty()) {
    return CommandResult::refused("Program Feed Selection Error",
                                  "You must first select one or more users on the left before specifying individual "
                                  "program feeds");
  }
  if (userIDs.size() >= 2 && context_.firstPFAfterSelection) {
    if (!confirmed) {
      return CommandResult::confirm(
          "Multiple Users Have Been Selected",
          "This will override all previously selected feeds for these users.\n\nDo you wish to continue?");
    }
    context_.firstPFAfterSelection = false;
  }
  // XOR toggles the bit in the common mask: common 0b0010 with bit 1 gives 0b0000. That value
  // replaces each user's whole mask, so feeds that only some of the users had are dropped.
  const std::uint64_t mask = before ^ (std::uint64_t{1} << bit);
  CommandResult result = context_.configuration.setUsersAllowedProgramFeeds(userIDs, mask);
  if (lit && result.applied()) *lit = mask;
  return result;
}

}  // namespace talvo
