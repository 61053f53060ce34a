/*
 * Builds the user-list JSON by appending four arrays in a fixed order (channels, groups, users,
 * feeds) into one string. Each helper writes comma-separated objects, with numbers quoted through
 * `quotedNumber`, flags as "yes" or "no", and text escaped and quoted through `jsonText`. Users
 * are filtered by their enabled flag, and memberships by group range, rights and whether the group
 * has any channel. `nextUserChange` steps the counter that goes with each rebuild.
 */
#include "engine/session/UserListJSON.h"

#include "model/StringHelpers.h"

namespace talvo {

namespace {

std::string jsonText(std::string_view text) { return "\"" + jsonSimpleEscape(text) + "\""; }

// Example: 12 is written as "12", quotes included.
std::string quotedNumber(long long value) { return "\"" + std::to_string(value) + "\""; }

const char* yesNo(bool value) { return value ? "\"yes\"" : "\"no\""; }

void appendChannels(std::string& out, const std::vector<ZRKConfiguredChannel>& channels) {
  // The comma goes before every object except the first, so there is no trailing comma and an
  // empty vector leaves the array as [].
  bool first = true;
  for (const ZRKConfiguredChannel& channel : channels) {
    if (!first) out += ',';
    first = false;
    out += "{\"channel\":" + quotedNumber(channel.channelNumber()) + ", \"label\":" + jsonText(channel.fullLabel()) +
           ", \"abbreviation\":" + jsonText(channel.abbreviation()) + "}";
  }
}

void appendGroups(std::string& out, const std::vector<ZRKConfiguredGroup>& groups) {
  bool first = true;
  for (const ZRKConfiguredGroup& group : groups) {
    if (!first) out += ',';
    first = false;
    out += "{\"groupno\":" + quotedNumber(group.groupNumber()) + ", \"groupname\":" + jsonText(group.groupName());
    for (std::size_t slot = 0; slot < kGroupSlots; ++slot) {
      // Keys run "channel 1" to "channel N", with a space, one for each group slot, 1-based; slot
      // 0 gives "channel 1".
      out += ", \"channel " + std::to_string(slot + 1) + "\":" + quotedNumber(group.groupChannelInt(slot));
    }
    out += "}";
  }
}

bool groupHasChannels(const EngineTables& tables, int group) {
  // Any slot other than -1 counts as a channel. `group` must already be in range, which
  // `appendMemberships` checks first.
  for (std::int32_t channel : tables.groupChannels[static_cast<std::size_t>(group)]) {
    if (channel != -1) return true;
  }
  return false;
}

void appendMemberships(std::string& out, const ZRKConfiguredUser& user, const EngineTables& tables) {
  bool first = true;
  for (const ZRKConfiguredUserGroup& membership : user.groups()) {
    const int group = membership.groupNumber();
    // Out-of-range group numbers are skipped before they index the mask arrays.
    if (group < 0 || group >= kGroupCount) continue;
    const auto at = static_cast<std::size_t>(group);
    const std::uint8_t transmit = user.allowedTransmitMaskArray()[at];
    const std::uint8_t receive = user.allowedReceiveMaskArray()[at];
    // Example: transmit 0 and receive 3 is kept; transmit 0 and receive 0 is dropped, as is any
    // membership of a group with every slot at -1.
    if ((transmit == 0 && receive == 0) || !groupHasChannels(tables, group)) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"groupNumber\":" + quotedNumber(group) + ", \"transmit\":" + quotedNumber(transmit) +
           ", \"receive\":" + quotedNumber(receive) + "}";
  }
}

void appendUsers(std::string& out, const UserListSources& sources) {
  bool first = true;
  for (const ZRKConfiguredUser& user : sources.users) {
    if (!user.enabled()) continue;
    if (!first) out += ',';
    first = false;
    // Without a status callback every user is written as offline (0).
    const int online = sources.onlineStatus ? sources.onlineStatus(user) : 0;
    // "notify" is "yes" exactly when the user has a non-empty push token. The memberships follow
    // inside the user's "groups" array.
    out += "{\"username\":" + jsonText(user.userName()) + ", \"userid\":" + quotedNumber(user.userID()) +
           ", \"title\":" + jsonText(user.displayName()) +
           ", \"allowedrcv\":" + quotedNumber(user.allowedReceiveMask()) + ", \"online\":" + quotedNumber(online) +
           ", \"notify\":" + yesNo(!user.pushNotificationToken().empty()) +
           ", \"locksettings\":" + yesNo(user.lockSettings()) + ", \"lockchannels\":" + yesNo(user.lockChannels()) +
           ", \"groups\":[";
    appendMemberships(out, user, sources.tables);
    out += "]}";
  }
}

void appendFeeds(std::string& out, const std::vector<ZRKConfiguredPF>& feeds) {
  bool first = true;
  for (const ZRKConfiguredPF& feed : feeds) {
    if (!first) out += ',';
    first = false;
    out += "{\"number\":" + quotedNumber(feed.pfNumber()) + ", \"name\":" + jsonText(feed.feedName()) + "}";
  }
}

}  // namespace

std::string buildUserJSON(const UserListSources& sources) {
  std::string out = "{\"channels\":[";
  appendChannels(out, sources.channels);
  out += "],\"groups\":[";
  appendGroups(out, sources.groups);
  out += "],\"users\":[";
  appendUsers(out, sources);
  out += "],\"feeds\":[";
  appendFeeds(out, sources.feeds);
  out += "]}";
  return out;
}

std::uint8_t nextUserChange(std::uint8_t current) {
  // The result is always in 1..255 and never 0.
  if (current == 0 || current == 255) return 1;
  return static_cast<std::uint8_t>(current + 1);
}

}  // namespace talvo
