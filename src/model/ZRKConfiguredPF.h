#pragma once

// One program feed: a numbered audio source (a device input, a channel or
// nothing) that clients may choose to hear beside the intercom, with a name
// shown to clients and a level. There are 64 feeds, numbered 1..64, and at
// most one of them is the default feed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/KeyedArchive.h"
#include "model/RecordError.h"

namespace talvo {

class ZRKConfiguredPF;

// Keeps at most one default feed. Implemented by the owner of the feed list;
// a feed consults it when its default flag is edited.
class ZRKConfiguredPFDelegate {
 public:
  virtual ~ZRKConfiguredPFDelegate() = default;
  // `feed` is the edited feed, an element of the delegate's list. An
  // implementation applies validateOnlyOneDefault() below to its list.
  virtual void validateOnlyOneDefault(ZRKConfiguredPF& feed) = 0;
};

class ZRKConfiguredPF {
 public:
  static constexpr const char* kArchiveClass = "ZRKConfiguredPF";
  static constexpr int kMaxFeeds = 64;

  ZRKConfiguredPF();

  void encodeWithCoder(KeyedArchiver& coder) const;
  // The decoded feed has no delegate.
  static ZRKConfiguredPF initWithCoder(const KeyedUnarchiver& coder);

  // The 0-based device input named by a source text: "Audio Input" followed
  // by n (leading blanks skipped) gives n - 1 for n in 1..256; any other
  // source (a channel label, "OFF") gives -1.
  static int feedSourceIndexForSource(std::string_view feedSource);

  // Always accepts; first lets the delegate, when there is one, apply the
  // one-default rule to this feed.
  std::optional<RecordError> validateIsDefault();
  // Refuses (code 100) a name of less than one character.
  std::optional<RecordError> validateFeedName(std::string_view proposed) const;
  bool isValid() const { return true; }

  ZRKConfiguredPFDelegate* delegate() const { return delegate_; }
  void setDelegate(ZRKConfiguredPFDelegate* delegate) { delegate_ = delegate; }

  int pfNumber() const { return pfNumber_; }
  void setPfNumber(int number) { pfNumber_ = number; }
  bool isDefault() const { return isDefault_; }
  void setIsDefault(bool isDefault) { isDefault_ = isDefault; }
  // "Audio Input %@", the label of a channel, or "OFF".
  const std::string& feedSource() const { return feedSource_; }
  void setFeedSource(std::string source) { feedSource_ = std::move(source); }
  const std::string& feedInputLevelString() const { return feedInputLevelString_; }
  void setFeedInputLevelString(std::string text) { feedInputLevelString_ = std::move(text); }
  // The device input (0-based) of the source, -1 when it is not one.
  int feedSourceIndex() const { return feedSourceIndex_; }
  void setFeedSourceIndex(int index) { feedSourceIndex_ = index; }
  const std::string& feedName() const { return feedName_; }
  void setFeedName(std::string name) { feedName_ = std::move(name); }

  // Compares the feed's values; the delegate is not part of them.
  bool operator==(const ZRKConfiguredPF& other) const;

 private:
  int pfNumber_ = 0;
  bool isDefault_ = false;
  std::string feedSource_;
  std::string feedInputLevelString_;
  int feedSourceIndex_ = -1;
  std::string feedName_;
  ZRKConfiguredPFDelegate* delegate_ = nullptr;  // not owned
};

// The one-default rule on a feed list, for a delegate to apply: when
// feeds[index] is not yet the default it becomes the default and every other
// feed loses the flag; when it already is the default nothing changes (the
// tick box then clears it, leaving no default feed). Returns true when
// another feed lost its flag, so that the table is redrawn. An index outside
// the list changes nothing.
bool validateOnlyOneDefault(std::vector<ZRKConfiguredPF>& feeds, std::size_t index);

// The whole edit of a feed's default tick box: ticking makes feeds[index]
// the only default feed (every other feed loses the flag), un-ticking leaves
// no default feed. Returns true when another feed lost its flag.
bool setDefault(std::vector<ZRKConfiguredPF>& feeds, std::size_t index, bool isDefault);

}  // namespace talvo
