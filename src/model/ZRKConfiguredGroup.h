#pragma once

// One group of the intercom: a number 0..63, a name and eight channel slots.
// Each slot holds a global channel twice: the label that the groups table
// shows and edits ("N/A" for an empty slot) and the channel number that
// everything else uses (-1 for an empty slot). The table editing rules keep
// the two in step. Only slots 1..6 reach users, masks and the engine.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/KeyedArchive.h"
#include "model/RecordError.h"

namespace talvo {

class ZRKConfiguredGroup {
 public:
  static constexpr const char* kArchiveClass = "ZRKConfiguredGroup";
  static constexpr std::size_t kSlotCount = 8;
  static constexpr int kMaxGroups = 64;

  ZRKConfiguredGroup();

  void encodeWithCoder(KeyedArchiver& coder) const;
  static ZRKConfiguredGroup initWithCoder(const KeyedUnarchiver& coder);

  // Refuses (code 100) a name of less than one character.
  std::optional<RecordError> validateGroupName(std::string_view proposed) const;
  bool isValid() const;

  const std::string& groupName() const { return groupName_; }
  void setGroupName(std::string name) { groupName_ = std::move(name); }
  int groupNumber() const { return groupNumber_; }
  void setGroupNumber(int number) { groupNumber_ = number; }

  // Slot index 0..7 stands for groupChannel1 .. groupChannel8.
  const std::string& groupChannel(std::size_t slot) const { return groupChannel_.at(slot); }
  void setGroupChannel(std::size_t slot, std::string label) { groupChannel_.at(slot) = std::move(label); }
  int groupChannelInt(std::size_t slot) const { return groupChannelInt_.at(slot); }
  void setGroupChannelInt(std::size_t slot, int channelNumber) { groupChannelInt_.at(slot) = channelNumber; }

  bool operator==(const ZRKConfiguredGroup&) const = default;

 private:
  std::string groupName_;
  std::array<std::string, kSlotCount> groupChannel_;
  int groupNumber_ = -1;
  std::array<int, kSlotCount> groupChannelInt_;
};

}  // namespace talvo
