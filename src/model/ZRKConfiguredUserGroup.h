#pragma once

// One user's membership in one group: the group number and the user's talk
// and listen flags on the group's six channel slots. The user record keeps
// one of these per group and derives its masks from them.

#include <array>
#include <cstddef>

#include "model/KeyedArchive.h"

namespace talvo {

class ZRKConfiguredUserGroup {
 public:
  static constexpr const char* kArchiveClass = "ZRKConfiguredUserGroup";
  static constexpr std::size_t kSlotCount = 6;

  // A membership in that group with every flag off.
  explicit ZRKConfiguredUserGroup(int groupNumber);

  void encodeWithCoder(KeyedArchiver& coder) const;
  static ZRKConfiguredUserGroup initWithCoder(const KeyedUnarchiver& coder);

  int groupNumber() const { return groupNumber_; }
  void setGroupNumber(int groupNumber) { groupNumber_ = groupNumber; }

  // Slot index 0..5 stands for channel slot 1..6 of the group.
  bool channelTalk(std::size_t slot) const { return channelTalk_.at(slot); }
  void setChannelTalk(std::size_t slot, bool talk) { channelTalk_.at(slot) = talk; }
  bool channelListen(std::size_t slot) const { return channelListen_.at(slot); }
  void setChannelListen(std::size_t slot, bool listen) { channelListen_.at(slot) = listen; }

  bool operator==(const ZRKConfiguredUserGroup&) const = default;

 private:
  int groupNumber_;
  std::array<bool, kSlotCount> channelTalk_{};
  std::array<bool, kSlotCount> channelListen_{};
};

}  // namespace talvo
