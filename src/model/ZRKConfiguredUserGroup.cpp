/*
 * Archives one group membership: the group number plus a talk and a listen flag for each of six
 * slots. Every flag is its own keyed bool, so slot 0 is stored under "channel1Talk" and
 * "channel1Listen". Decoding builds the membership from the stored number and then overwrites each
 * slot's flags.
 */
#include "model/ZRKConfiguredUserGroup.h"

#include <string>

namespace talvo {

namespace {

// Slot 0 gives "channel1Talk" and slot 5 gives "channel6Talk".
std::string talkKey(std::size_t slot) { return "channel" + std::to_string(slot + 1) + "Talk"; }
std::string listenKey(std::size_t slot) { return "channel" + std::to_string(slot + 1) + "Listen"; }

}  // namespace

ZRKConfiguredUserGroup::ZRKConfiguredUserGroup(int groupNumber) : groupNumber_(groupNumber) {}

void ZRKConfiguredUserGroup::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeInt32("groupNumber", groupNumber_);
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    coder.encodeBool(talkKey(slot), channelTalk_[slot]);
    coder.encodeBool(listenKey(slot), channelListen_[slot]);
  }
}

ZRKConfiguredUserGroup ZRKConfiguredUserGroup::initWithCoder(const KeyedUnarchiver& coder) {
  // The number is taken as stored; ranges are checked where the masks are built.
  ZRKConfiguredUserGroup group(coder.decodeInt32("groupNumber"));
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    group.channelTalk_[slot] = coder.decodeBool(talkKey(slot));
    group.channelListen_[slot] = coder.decodeBool(listenKey(slot));
  }
  return group;
}

}  // namespace talvo
