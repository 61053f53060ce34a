/*
 * Turns configured channel, group and feed records into the fixed-size arrays of EngineTables, and
 * user and channel records into label and GPIO tables. Each apply function first resets its arrays
 * to defaults, then writes only fields whose numbers pass inRange. The result therefore depends
 * only on the records given, not on what the tables held before. Level texts become linear
 * multipliers through dbStringToMultiplier, and gate texts are looked up in kGateRows.
 */
#include "engine/session/IntakeTables.h"

#include <cmath>
#include <utility>

#include "model/RecordFields.h"

namespace talvo {

namespace {

struct GateRow {
  std::string_view text;
  float level;
};

// Levels halve with each 3 dB row and end at 0 for minus infinity; a lookup matches the whole text
// exactly, including case and spacing.
constexpr std::array<GateRow, 21> kGateRows{{
    {"0 db", 0.5f},        {"-3 db", 0.25f},      {"-6 db", 0.125f},     {"-9 db", 0.0625f},    {"-12 db", 0.03125f},
    {"-15 db", 0.015625f}, {"-18 db", 0.007812f}, {"-21 db", 0.003906f}, {"-24 db", 0.001953f}, {"-27 db", 0.000977f},
    {"-30 db", 0.000488f}, {"-33 db", 0.000244f}, {"-36 db", 0.000122f}, {"-39 db", 0.000061f}, {"-42 db", 0.000031f},
    {"-45 db", 0.000015f}, {"-48 db", 0.000008f}, {"-51 db", 0.000004f}, {"-54 db", 0.000002f}, {"-57 db", 0.000001f},
    {"-\u221e db", 0.0f},
}};

constexpr std::string_view kMinusInfinity = "-\u221e";

// Both bounds are inclusive.
bool inRange(int value, int low, int high) { return value >= low && value <= high; }

}  // namespace

float gateThresholdStringToLevel(std::string_view text) {
  for (const GateRow& row : kGateRows) {
    if (row.text == text) return row.level;
  }
  return kDefaultGateLevel;
}

float dbStringToMultiplier(std::string_view text) {
  if (text.empty()) return 1.0f;
  // Checked before any number parsing, so a minus-infinity text always mutes.
  if (text.starts_with(kMinusInfinity)) return 0.0f;
  const double decibels = leadingDecimal(text).value_or(0.0);
  // For example, "-6 db" gives 10^(-0.3), about 0.501; "6" gives about 1.995; a text with no
  // leading number gives 10^0 = 1.0.
  return static_cast<float>(std::pow(10.0, decibels / 20.0));
}

void applyGroups(EngineTables& tables, const std::vector<ZRKConfiguredGroup>& groups) {
  // Every row is cleared first, so a group dropped from the list leaves no slots behind.
  for (auto& row : tables.groupChannels) row.fill(-1);
  for (const ZRKConfiguredGroup& group : groups) {
    const int number = group.groupNumber();
    if (!inRange(number, 0, kGroupCount - 1)) continue;
    auto& row = tables.groupChannels[static_cast<std::size_t>(number)];
    // Slot values are copied unchecked; groupSlotLabels skips any outside the channel range.
    for (std::size_t slot = 0; slot < kGroupSlots; ++slot) row[slot] = group.groupChannelInt(slot);
  }
}

void applyChannels(EngineTables& tables, const std::vector<ZRKConfiguredChannel>& channels) {
  // Channels without a valid input keep this default gate level.
  const float defaultGate = gateThresholdStringToLevel(kDefaultGateText);
  tables.inputMap.fill(-1);
  tables.outputMap.fill(-1);
  tables.ifbMap.fill(-1);
  tables.channelGPIO.fill(0);
  tables.inputGain.fill(1.0f);
  tables.outputGain.fill(1.0f);
  tables.ifbDuckLevel.fill(1.0f);
  tables.ifbLevel.fill(1.0f);
  tables.gateLevel.fill(defaultGate);
  tables.ifbDucksOnInput.fill(0);
  tables.inputUsed.fill(0);
  tables.outputUsed.fill(0);
  // One past the highest valid channel number, or -1 while none is seen.
  int highest = -1;

  for (const ZRKConfiguredChannel& channel : channels) {
    const int c = channel.channelNumber();
    if (!inRange(c, 0, kChannelCount - 1)) continue;
    const auto at = static_cast<std::size_t>(c);
    // A GPIO number outside 1..kGPIOOutputCount leaves the channel's entry at 0.
    if (inRange(channel.gpioIDNumber(), 1, kGPIOOutputCount)) tables.channelGPIO[at] = channel.gpioIDNumber();
    highest = std::max(highest, c + 1);

    const int input = channel.inputNumber();
    if (inRange(input, 1, kDeviceChannelCount)) {
      // Record device numbers are 1-based and the maps are 0-based: input 1 is stored as 0.
      tables.inputMap[at] = input - 1;
      tables.inputUsed[static_cast<std::size_t>(input - 1)] = 1;
      tables.inputGain[at] = dbStringToMultiplier(channel.inputLevelString());
      // Gain and gate are set only for a channel with a valid input; otherwise they keep 1.0 and
      // the default gate.
      tables.gateLevel[at] = gateThresholdStringToLevel(channel.inputGateString());
    }
    const int output = channel.outputNumber();
    if (inRange(output, 1, kDeviceChannelCount)) {
      tables.outputMap[at] = output - 1;
      tables.outputUsed[static_cast<std::size_t>(output - 1)] = 1;
      tables.outputGain[at] = dbStringToMultiplier(channel.outputLevelString());
    }
    // Foldback is mixed into the channel's device output, so it needs one.
    const int foldback = channel.ifbInputNumber();
    if (inRange(foldback, 1, kDeviceChannelCount) && inRange(output, 1, kDeviceChannelCount)) {
      tables.ifbDucksOnInput[at] = channel.inputDucksIFB() ? 1 : 0;
      tables.ifbMap[at] = foldback - 1;
      tables.ifbDuckLevel[at] = dbStringToMultiplier(channel.ifbDuckLevelString());
      tables.ifbLevel[at] = dbStringToMultiplier(channel.ifbLevelString());
    }
  }
  // For example, valid channels 0 and 3 give a count of 4; with no valid channel, the count is
  // kChannelCount.
  tables.channelCount = highest == -1 ? kChannelCount : highest;
}

void applyFeeds(EngineTables& tables, const std::vector<ZRKConfiguredPF>& feeds,
                const std::vector<ZRKConfiguredChannel>& channels) {
  tables.feedSource.fill(-1);
  tables.feedLevel.fill(1.0f);
  // -1 means no default feed.
  tables.defaultFeedIndex = -1;
  for (const ZRKConfiguredPF& feed : feeds) {
    const int number = feed.pfNumber();
    if (!inRange(number, 1, kFeedCount)) continue;
    const auto index = static_cast<std::size_t>(number - 1);
    // If several feeds are marked default, the last one in the list wins.
    if (feed.isDefault()) tables.defaultFeedIndex = number - 1;
    tables.feedLevel[index] = dbStringToMultiplier(feed.feedInputLevelString());
    const int input = feed.feedSourceIndex();
    // A non-negative index names a 0-based device input; a negative one means the source is looked
    // up by channel label.
    if (input >= 0) {
      // Values past the last device input would read as channel sources.
      if (input < kDeviceChannelCount) tables.feedSource[index] = input;
      // An out-of-range input leaves the source at -1 and skips the label search.
      continue;
    }
    for (const ZRKConfiguredChannel& channel : channels) {
      if (compareIgnoringCase(channel.fullLabel(), feed.feedSource()) != 0) continue;
      if (inRange(channel.channelNumber(), 0, kChannelCount - 1)) {
        // Channel sources are numbered after the device inputs: channel 5 is stored as
        // kDeviceChannelCount + 5.
        tables.feedSource[index] = kDeviceChannelCount + channel.channelNumber();
      }
      // The search stops at the first matching label, even when that channel's number is out of
      // range, so the source then stays -1.
      break;
    }
  }
}

ChannelLabelTable channelLabelTable(const std::vector<ZRKConfiguredChannel>& channels) {
  ChannelLabelTable labels;
  for (const ZRKConfiguredChannel& channel : channels) {
    const int c = channel.channelNumber();
    if (inRange(c, 0, kChannelCount - 1)) labels[static_cast<std::size_t>(c)] = channel.fullLabel();
  }
  return labels;
}

std::array<std::string, kGroupSlots> groupSlotLabels(const EngineTables& tables, const ChannelLabelTable& labels,
                                                     int group) {
  std::array<std::string, kGroupSlots> slots;
  // Every slot starts as "Unused", which covers empty slots and an out-of-range group.
  slots.fill(std::string(kUnusedChannelLabel));
  if (!inRange(group, 0, kGroupCount - 1)) return slots;
  const auto& row = tables.groupChannels[static_cast<std::size_t>(group)];
  for (std::size_t k = 0; k < kGroupSlots; ++k) {
    const int channel = row[k];
    if (!inRange(channel, 0, kChannelCount - 1)) continue;
    // A channel number with no configured label also leaves "Unused".
    if (const auto& label = labels[static_cast<std::size_t>(channel)]) slots[k] = *label;
  }
  return slots;
}

GPIOAssignments gpioAssignments(const std::vector<ZRKConfiguredUser>& users,
                                const std::vector<ZRKConfiguredChannel>& channels) {
  GPIOAssignments result;
  for (const ZRKConfiguredUser& user : users) {
    const int output = user.gpioIDNumber();
    if (!inRange(output, 1, kGPIOOutputCount)) continue;
    // Outputs are 1-based and inUse is 0-based: output 3 sets inUse[2].
    result.inUse[static_cast<std::size_t>(output - 1)] = 1;
    result.labels.emplace_back(output, user.displayName());
  }
  for (const ZRKConfiguredChannel& channel : channels) {
    const int output = channel.gpioIDNumber();
    if (!inRange(output, 1, kGPIOOutputCount)) continue;
    result.inUse[static_cast<std::size_t>(output - 1)] = 1;
    // One label entry is added per record, so an output named by several records gets several
    // entries, in list order.
    result.labels.emplace_back(output, std::string());
  }
  return result;
}

}  // namespace talvo
