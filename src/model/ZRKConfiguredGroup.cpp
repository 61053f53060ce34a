#include "model/ZRKConfiguredGroup.h"

#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

constexpr int kMaxChannelNumber = 127;

std::string labelKey(std::size_t slot) { return "groupChannel" + std::to_string(slot + 1); }
std::string numberKey(std::size_t slot) { return "groupChannel" + std::to_string(slot + 1) + "Int"; }

}  // namespace

ZRKConfiguredGroup::ZRKConfiguredGroup() {
  groupChannel_.fill(std::string(kNotAssignedText));
  groupChannelInt_.fill(-1);
}

void ZRKConfiguredGroup::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeString("groupName", groupName_);
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) coder.encodeString(labelKey(slot), groupChannel_[slot]);
  coder.encodeInt32("groupNumber", groupNumber_);
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) coder.encodeInt32(numberKey(slot), groupChannelInt_[slot]);
}

ZRKConfiguredGroup ZRKConfiguredGroup::initWithCoder(const KeyedUnarchiver& coder) {
  ZRKConfiguredGroup group;
  group.groupName_ = stripControlAndFormat(coder.decodeString("groupName").value_or(""));
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    group.groupChannel_[slot] = coder.decodeString(labelKey(slot)).value_or(std::string(kNotAssignedText));
  }
  // A number outside its range would index past the engine's group and
  // channel tables later; such a group or slot is taken as unnumbered. The
  // slot keeps its label, from which the editing rules find the channel
  // again on the next slot edit.
  const std::int64_t number = coder.decodeIntegerIfPresent("groupNumber").value_or(-1);
  group.groupNumber_ = number >= 0 && number < kMaxGroups ? static_cast<int>(number) : -1;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::int64_t channel = coder.decodeIntegerIfPresent(numberKey(slot)).value_or(-1);
    group.groupChannelInt_[slot] = channel >= 0 && channel <= kMaxChannelNumber ? static_cast<int>(channel) : -1;
  }
  return group;
}

std::optional<RecordError> ZRKConfiguredGroup::validateGroupName(std::string_view proposed) const {
  if (codePointCount(proposed) >= 1) return std::nullopt;
  return makeRecordError(100, "Group names must be at least one character long");
}

bool ZRKConfiguredGroup::isValid() const { return !groupName_.empty(); }

}  // namespace talvo
