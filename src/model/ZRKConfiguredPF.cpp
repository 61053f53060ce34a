#include "model/ZRKConfiguredPF.h"

#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

ZRKConfiguredPF::ZRKConfiguredPF() : feedInputLevelString_(kZeroDbText) {}

void ZRKConfiguredPF::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeInt32("pfNumber", pfNumber_);
  coder.encodeInt32("feedSourceIndex", feedSourceIndex_);
  coder.encodeBool("isDefault", isDefault_);
  coder.encodeString("feedSource", feedSource_);
  coder.encodeString("feedName", feedName_);
  coder.encodeString("inputLevelString", feedInputLevelString_);
}

ZRKConfiguredPF ZRKConfiguredPF::initWithCoder(const KeyedUnarchiver& coder) {
  ZRKConfiguredPF feed;
  // Feed numbers select bits of the users' 64-bit feed masks and entries of
  // the engine's feed tables; a number outside 1..64 is taken as none.
  const std::int32_t number = coder.decodeInt32("pfNumber");
  feed.pfNumber_ = number >= 1 && number <= kMaxFeeds ? number : 0;
  feed.isDefault_ = coder.decodeBool("isDefault");
  feed.feedSource_ = coder.decodeString("feedSource").value_or("");
  feed.feedName_ = coder.decodeString("feedName").value_or("");
  feed.feedInputLevelString_ = coder.decodeString("inputLevelString").value_or(std::string(kZeroDbText));
  // The stored index is kept even when the text says otherwise, but only
  // when it names a device input at all; otherwise it is derived from the
  // text as for an archive that has no index.
  const std::optional<std::int64_t> index = coder.decodeIntegerIfPresent("feedSourceIndex");
  if (index && *index >= -1 && *index < kMaxDeviceChannels) {
    feed.feedSourceIndex_ = static_cast<int>(*index);
  } else {
    feed.feedSourceIndex_ = feedSourceIndexForSource(feed.feedSource_);
  }
  return feed;
}

int ZRKConfiguredPF::feedSourceIndexForSource(std::string_view feedSource) {
  if (!feedSource.starts_with(kAudioInputPrefix)) return -1;
  const int input = leadingInt(feedSource.substr(kAudioInputPrefix.size()));
  return input >= 1 && input <= kMaxDeviceChannels ? input - 1 : -1;
}

std::optional<RecordError> ZRKConfiguredPF::validateIsDefault() {
  if (delegate_ != nullptr) delegate_->validateOnlyOneDefault(*this);
  return std::nullopt;
}

std::optional<RecordError> ZRKConfiguredPF::validateFeedName(std::string_view proposed) const {
  if (codePointCount(proposed) >= 1) return std::nullopt;
  return makeRecordError(100, "Program feed names must be defined and be at least one character long");
}

bool ZRKConfiguredPF::operator==(const ZRKConfiguredPF& other) const {
  return pfNumber_ == other.pfNumber_ && isDefault_ == other.isDefault_ && feedSource_ == other.feedSource_ &&
         feedInputLevelString_ == other.feedInputLevelString_ && feedSourceIndex_ == other.feedSourceIndex_ &&
         feedName_ == other.feedName_;
}

namespace {

bool clearOtherDefaults(std::vector<ZRKConfiguredPF>& feeds, std::size_t index) {
  // Every other feed, not only those with another number: a damaged list
  // may repeat a number, and there must still be one default at most.
  bool cleared = false;
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    if (i != index && feeds[i].isDefault()) {
      feeds[i].setIsDefault(false);
      cleared = true;
    }
  }
  return cleared;
}

}  // namespace

bool validateOnlyOneDefault(std::vector<ZRKConfiguredPF>& feeds, std::size_t index) {
  if (index >= feeds.size() || feeds[index].isDefault()) return false;
  feeds[index].setIsDefault(true);
  return clearOtherDefaults(feeds, index);
}

bool setDefault(std::vector<ZRKConfiguredPF>& feeds, std::size_t index, bool isDefault) {
  if (index >= feeds.size()) return false;
  feeds[index].setIsDefault(isDefault);
  return isDefault && clearOtherDefaults(feeds, index);
}

}  // namespace talvo
