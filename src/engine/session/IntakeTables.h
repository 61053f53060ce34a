#pragma once

// The flat engine tables built from the configured records: group slots,
// channel maps and levels, program feeds, and the channel labels that login
// replies carry. Pure functions: the configuration intake copies the current
// snapshot, applies one of these and publishes the result as a whole.
//
// Records with numbers outside their ranges (channel 0..127, group 0..63,
// feed 1..64, device numbers 1..256, GPIO 1..127) are skipped field by field.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EngineTables.h"
#include "engine/GPIOClient.h"
#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"

namespace talvo {

// Mean-square level of a gate text of the channel record ("0 db" .. "-57 db"
// in steps of 3 dB, and "-∞ db"). The text must match exactly; any other
// text gives the level of "-30 db".
float gateThresholdStringToLevel(std::string_view text);

// Gain multiplier of a level text: 1.0 for an empty text, 0.0 for a text
// beginning with "-∞", else 10^(v/20) for the leading decimal number v (0
// when the text has none).
float dbStringToMultiplier(std::string_view text);

// Rows of `groupChannels` from the groups, in list order (a later group with
// the same number wins); every other slot -1.
void applyGroups(EngineTables& tables, const std::vector<ZRKConfiguredGroup>& groups);

// Channel maps, levels, gates, foldback, GPIO, device use and the channel
// count, rebuilt from scratch.
void applyChannels(EngineTables& tables, const std::vector<ZRKConfiguredChannel>& channels);

// Feed sources, levels and the default feed, rebuilt from scratch. A feed
// whose source is not a device input takes the first channel whose label
// equals it ignoring case.
void applyFeeds(EngineTables& tables, const std::vector<ZRKConfiguredPF>& feeds,
                const std::vector<ZRKConfiguredChannel>& channels);

// The label of every channel number, from the channel list in order (a later
// channel with the same number wins); empty where no channel has the number.
using ChannelLabelTable = std::array<std::optional<std::string>, kChannelCount>;
ChannelLabelTable channelLabelTable(const std::vector<ZRKConfiguredChannel>& channels);

// The text a login reply shows for a slot without a channel.
inline constexpr std::string_view kUnusedChannelLabel = "Unused";

// The six labels of a group's slots ("Unused" for an empty slot or a group
// outside 0..63).
std::array<std::string, kGroupSlots> groupSlotLabels(const EngineTables& tables, const ChannelLabelTable& labels,
                                                     int group);

// Which GPIO outputs users and channels use, and the display labels they
// leave: a user's output gets its display name, a channel's output an empty
// label (so a channel clears the label of a user sharing its number). The
// labels are given in the order they are set.
struct GPIOAssignments {
  GPIOUsage inUse{};
  std::vector<std::pair<int, std::string>> labels;
};
GPIOAssignments gpioAssignments(const std::vector<ZRKConfiguredUser>& users,
                                const std::vector<ZRKConfiguredChannel>& channels);

}  // namespace talvo
