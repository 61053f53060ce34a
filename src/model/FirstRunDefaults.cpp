/*
 * Builds the default channels and group and the full set of program feeds into lists the caller
 * owns. The channels are seeded from the preference record. The group reads the channel list it is
 * given, so with an empty list its slots stay unset. The feeds take their sources from the input
 * list.
 */
#include "model/FirstRunDefaults.h"

#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {
constexpr std::size_t kDefaultChannelCount = 6;
constexpr std::size_t kPresentedSlots = 6;
}  // namespace

void createDefaultChannels(std::vector<ZRKConfiguredChannel>& channels, const ZRKUserPreference& preference) {
  // Reads positions 0 to 5 of the preference's channelLabel, channelInput and channelOutput, so
  // those must hold at least six entries. Channel i gets number i and abbreviation i + 1: the
  // first is channel 0, "1".
  for (std::size_t i = 0; i < kDefaultChannelCount; ++i) {
    ZRKConfiguredChannel channel;
    channel.setChannelNumber(static_cast<int>(i));
    channel.setAbbreviation(std::to_string(i + 1));
    // Channel labels never hold control or format characters (decoding
    // removes them), so the seeded label is held to the same form.
    channel.setFullLabel(stripControlAndFormat(preference.channelLabel[i]));
    channel.setInputNumber(preference.channelInput[i]);
    channel.setOutputNumber(preference.channelOutput[i]);
    channel.setLabelsFromNumbers();
    channels.push_back(std::move(channel));
  }
}

void createDefaultGroup(std::vector<ZRKConfiguredGroup>& groups, const std::vector<ZRKConfiguredChannel>& channels) {
  ZRKConfiguredGroup group;
  group.setGroupName(std::string(kDefaultGroupName));
  group.setGroupNumber(0);
  // Stops at the shorter of six and the list's length. With four channels, slots 0 to 3 are
  // filled, and slots 4 and 5 are left as the new group holds them.
  for (std::size_t slot = 0; slot < kPresentedSlots && slot < channels.size(); ++slot) {
    group.setGroupChannel(slot, channels[slot].fullLabel());
    group.setGroupChannelInt(slot, channels[slot].channelNumber());
  }
  groups.push_back(std::move(group));
}

void createDefaultPF(std::vector<ZRKConfiguredPF>& feeds, const ZRKUserPreference& preference,
                     const std::vector<std::string>& inputArray, ZRKConfiguredPFDelegate* delegate) {
  // Clearing first means any feeds the list held are replaced, not added to.
  feeds.clear();
  for (int number = 1; number <= ZRKConfiguredPF::kMaxFeeds; ++number) {
    ZRKConfiguredPF feed;
    feed.setPfNumber(number);
    feed.setIsDefault(number == preference.programFeed);
    feed.setFeedName(std::to_string(number));
    // Position 0 of inputArray is not a device input, so feed n reads position n and stores source
    // index n - 1. Example: an input list of nine entries gives feeds 1 to 8 a source, and every
    // later feed "OFF".
    const auto position = static_cast<std::size_t>(number);
    if (position < inputArray.size()) {
      feed.setFeedSource(audioInputSource(inputArray[position]));
      feed.setFeedSourceIndex(number - 1);
    } else {
      feed.setFeedSource(std::string(kFeedOffText));
    }
    feed.setDelegate(delegate);
    feeds.push_back(std::move(feed));
  }
}

}  // namespace talvo
