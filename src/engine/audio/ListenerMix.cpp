#include "engine/audio/ListenerMix.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/audio/MixTables.h"

namespace talvo {

namespace {

constexpr std::uint8_t kOtherChannelActivity = 0x40;
constexpr int kInputTalkerBase = 10000;
constexpr int kPrivateTalkerBase = 20000;
constexpr float kFeedFadeStep = 0.0625f;  // 1/16 per segment
constexpr double kUnlatchWindow = 1.0;

float channelVolume(const ListenerSettings& settings, int channel) {
  if (channel < 0 || channel >= kChannelCount) return 1.0f;
  return volumeMultiplier(settings.channelVolumes[static_cast<std::size_t>(channel)]);
}

bool isPriorityChannel(const ListenerSettings& settings, int channel) {
  return channel >= 0 && channel < kChannelCount && channelBit(settings.priorityMask, channel);
}

void copyScaled(std::span<float> out, std::span<const float> in, float gain) {
  const std::size_t count = std::min(out.size(), in.size());
  if (gain == 1.0f) {
    std::copy_n(in.begin(), count, out.begin());
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = in[i] * gain;
  }
}

void addScaled(std::span<float> out, std::span<const float> in, float gain) {
  const std::size_t count = std::min(out.size(), in.size());
  if (gain == 1.0f) {
    for (std::size_t i = 0; i < count; ++i) out[i] += in[i];
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] += in[i] * gain;
  }
}

}  // namespace

ListenerMix::ListenerMix(std::uint64_t userCount) : userCount_(userCount) {}

bool ListenerMix::beginTick(std::uint16_t tickCounter, int frameCount, int currentLatency, bool splitPF) {
  if (!isTickFrameCount(frameCount)) return false;
  // 240- and 480-sample ticks make four or two segments a frame; a 960-sample
  // tick is a whole frame. 120-sample ticks keep the count they find, so a
  // frame never outgrows the 960-sample buffers.
  int wanted = totalSegments_;
  if (frameCount == 240) wanted = 4;
  if (frameCount == 480) wanted = 2;
  if (frameCount == 960) wanted = 1;
  const bool segmentingChanged = wanted != totalSegments_;
  totalSegments_ = wanted;

  sampleSegmentNumber_ = tickCounter;
  activeSegment_ = static_cast<int>((userCount_ + tickCounter) % static_cast<std::uint64_t>(totalSegments_));
  frameCount_ = frameCount;
  tickLatency_ = currentLatency;
  segmentStart_ = currentLatency == 0 ? 0 : static_cast<std::size_t>(activeSegment_) * frameCount;
  if (activeSegment_ == 0 || currentLatency == 0 || segmentingChanged) startFrame(splitPF);
  segment_ = {};
  hasDataToSend_ = false;
  return true;
}

void ListenerMix::startFrame(bool splitPF) {
  frame_ = {};
  activityMask_ = 0;
  virtualActivityMask_ = {};
  privateCallersLength_ = 0;
  merged_.fill(0.0f);
  // The holding buffer needs no clearing: a segment of it is read only in
  // the tick that took received audio into it, and taking fills it whole.
  if (splitPF) feed_.fill(0.0f);
}

std::span<float> ListenerMix::segmentOf(std::array<float, kFrameLength>& buffer) {
  return std::span<float>(buffer).subspan(segmentStart_, static_cast<std::size_t>(frameCount_));
}

std::span<float> ListenerMix::holdingSegment() { return segmentOf(holding_); }

std::span<const float> ListenerMix::holdingSegment() const {
  return std::span<const float>(holding_).subspan(segmentStart_, static_cast<std::size_t>(frameCount_));
}

bool ListenerMix::readyToEncode() const { return activeSegment_ + 1 >= totalSegments_ || tickLatency_ == 0; }

std::span<const float> ListenerMix::mergedFrame() const {
  const int samples = tickLatency_ == 0 ? frameCount_ : totalSegments_ * frameCount_;
  return std::span<const float>(merged_).first(static_cast<std::size_t>(samples));
}

std::span<const float> ListenerMix::feedFrame() const {
  const int samples = tickLatency_ == 0 ? frameCount_ : totalSegments_ * frameCount_;
  return std::span<const float>(feed_).first(static_cast<std::size_t>(samples));
}

void ListenerMix::scaleSegment(float gain) {
  for (float& sample : segmentOf(merged_)) sample *= gain;
}

// ---- Source operations -------------------------------------------------------

void ListenerMix::setToAudioInput(std::span<const float> samples, int channel, float gain,
                                  const ListenerSettings& settings) {
  float volume = channelVolume(settings, channel);
  const bool priority = isPriorityChannel(settings, channel);
  const auto out = segmentOf(merged_);
  if (segment_.hasData) {
    // The first priority source of a segment ducks what is already there.
    if (priority && segment_.hasPLData && !segment_.hasPriorityData && !segment_.hasPrivateAudio &&
        settings.priorityDuck < kNoDuck) {
      scaleSegment(duckMultiplier(settings.priorityDuck));
    }
    if (segment_.hasPrivateAudio) volume *= duckMultiplier(settings.privateDuck);
    if (!priority && segment_.hasPriorityData) volume *= duckMultiplier(settings.priorityDuck);
    addScaled(out, samples, volume * gain);
  } else {
    copyScaled(out, samples, volume * gain);
  }
  if (priority) frame_.hasPriorityData = segment_.hasPriorityData = true;
  frame_.hasPLData = segment_.hasPLData = true;
  frame_.hasData = segment_.hasData = true;
}

void ListenerMix::mergeWithPLBuffer(std::span<const float> samples, int channel, const ListenerSettings& settings) {
  setToAudioInput(samples, channel, 1.0f, settings);
}

void ListenerMix::setPLBufferFullyDucked(std::span<const float> samples, int channel,
                                         const ListenerSettings& settings) {
  copyScaled(segmentOf(merged_), samples, channelVolume(settings, channel));
  frame_.activeDuck = true;
  frame_.hasPLData = segment_.hasPLData = true;
  frame_.hasData = segment_.hasData = true;
}

void ListenerMix::setToTestTone(const std::array<float, kFrameLength>& table, int channel, int startIndex,
                                const ListenerSettings& settings) {
  const float volume = channelVolume(settings, channel);
  const auto out = segmentOf(merged_);
  std::size_t i = 0;
  if (startIndex >= 0) {
    for (auto index = static_cast<std::size_t>(startIndex); i < out.size() && index < table.size(); ++i, ++index) {
      out[i] = table[index] * volume;
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0.0f);
  frame_.hasPLData = segment_.hasPLData = true;
  frame_.hasData = segment_.hasData = true;
}

void ListenerMix::mergePrivateAudio(std::span<const float> samples, std::string_view callerName,
                                    const ListenerSettings& settings) {
  const auto out = segmentOf(merged_);
  if (!segment_.hasData) {
    copyScaled(out, samples, 1.0f);
  } else {
    if (!segment_.hasPrivateAudio && settings.privateDuck < kNoDuck) {
      scaleSegment(duckMultiplier(settings.privateDuck));
    }
    addScaled(out, samples, 1.0f);
  }
  frame_.hasPrivateAudio = segment_.hasPrivateAudio = true;
  frame_.hasData = segment_.hasData = true;

  const std::string_view listed = privateCallers();
  if (listed.find(callerName) != std::string_view::npos) return;
  const std::size_t separator = listed.empty() ? 0 : 1;
  // The list goes out behind a one-byte length: a name that would not fit
  // whole is left out rather than cut.
  if (privateCallersLength_ + separator + callerName.size() > privateCallers_.size()) return;
  if (separator != 0) privateCallers_[privateCallersLength_++] = ',';
  std::copy(callerName.begin(), callerName.end(),
            privateCallers_.begin() + static_cast<std::ptrdiff_t>(privateCallersLength_));
  privateCallersLength_ += callerName.size();
}

void ListenerMix::mergeWithProgramFeed(std::span<const float> samples, float level, const ListenerSettings& settings) {
  const float gain = static_cast<float>(settings.programVolume) / 32.0f * level;
  const auto out = segmentOf(merged_);
  if (!segment_.hasPLData && !segment_.hasPrivateAudio) {
    // Nobody talks: the feed comes back (or fades in) by 1/16 a segment.
    if (lastPFMultiplier_ < 1.0f) lastPFMultiplier_ += kFeedFadeStep;
    addScaled(out, samples, lastPFMultiplier_ < 1.0f ? gain * lastPFMultiplier_ : gain);
  } else if (settings.pfDuck >= kNoDuck && (!segment_.hasPrivateAudio || settings.privateDuck >= kNoDuck)) {
    addScaled(out, samples, gain);
  } else {
    const int duck = segment_.hasPrivateAudio ? std::min(settings.privateDuck, settings.pfDuck) : settings.pfDuck;
    lastPFMultiplier_ = duckMultiplier(duck);
    addScaled(out, samples, gain * lastPFMultiplier_);
  }
  frame_.hasPF = segment_.hasPF = true;
  frame_.hasData = segment_.hasData = true;
}

void ListenerMix::setSplitToPhysicalProgramFeed(std::span<const float> samples, float level) {
  copyScaled(segmentOf(feed_), samples, level);
  frame_.hasSplitPF = segment_.hasSplitPF = true;
}

void ListenerMix::setSplitToVirtualProgramFeed(std::span<const float> samples, float level) {
  const auto out = segmentOf(feed_);
  const std::size_t count = std::min(out.size(), samples.size());
  for (std::size_t i = 0; i < count; ++i) out[i] = std::clamp(samples[i] * level, -1.0f, 1.0f);
  frame_.hasSplitPF = segment_.hasSplitPF = true;
}

void ListenerMix::markActive(int channel, const ListenerSettings& settings, const EngineTables& tables) {
  setChannelBit(virtualActivityMask_, channel);
  // A group may hold one channel in more than one slot: each of its lamps
  // lights.
  bool inGroup = false;
  if (settings.activeGroup >= 0 && settings.activeGroup < kGroupCount) {
    const auto& slots = tables.groupChannels[static_cast<std::size_t>(settings.activeGroup)];
    for (int k = 0; k < kGroupSlots; ++k) {
      if (slots[static_cast<std::size_t>(k)] == channel) {
        activityMask_ |= static_cast<std::uint8_t>(1u << k);
        inGroup = true;
      }
    }
  }
  if (!inGroup && channelBit(settings.receiveMask, channel)) activityMask_ |= kOtherChannelActivity;
}

void ListenerMix::followTally(int tally) {
  if (tallyOn_ == tally) return;
  tallyOn_ = tally;
  frame_.tallyHasChanged = true;
}

TailResult takeReceivedAudio(ListenerMix& mix, JitterBuffer& jitter) {
  jitter.setSegmentsPerFrame(mix.totalSegments());
  const TailResult result = jitter.copyAndRemoveTail(mix.holdingSegment());
  mix.setHasDataToSend(result == TailResult::Taken);
  return result;
}

// ---- Listener pass -------------------------------------------------------------

namespace {

bool inputIsLive(const MixTickInputs& tick, int channel) {
  if (!tick.hasInput()) return false;
  const auto c = static_cast<std::size_t>(channel);
  const std::int32_t input = tick.tables->inputMap[c];
  return input >= 0 && static_cast<std::size_t>(input) < tick.inputRows.size() &&
         tick.tables->inputUsed[static_cast<std::size_t>(input)] != 0 && c < tick.gateOpen.size() &&
         tick.gateOpen[c] != 0;
}

std::span<const float> inputRow(const MixTickInputs& tick, std::int32_t input) {
  return std::span<const float>(tick.inputRows[static_cast<std::size_t>(input)])
      .first(static_cast<std::size_t>(tick.frameCount));
}

// A channel mask as two 64-bit words (channels 0-63 and 64-127), so that a
// listener's and a talker's masks meet in two operations, not sixteen: this
// runs for every listener and every talker in every tick.
struct MaskWords {
  std::array<std::uint64_t, 2> word{};

  MaskWords operator&(const MaskWords& other) const { return {{word[0] & other.word[0], word[1] & other.word[1]}}; }
  MaskWords operator~() const { return {{~word[0], ~word[1]}}; }
  bool any() const { return (word[0] | word[1]) != 0; }
  // More than one channel set (without a population count, which the
  // baseline instruction set makes a library call).
  bool several() const {
    return (word[0] & (word[0] - 1)) != 0 || (word[1] & (word[1] - 1)) != 0 || (word[0] != 0 && word[1] != 0);
  }
  // The lowest channel set; the mask must not be empty.
  int lowest() const { return word[0] != 0 ? std::countr_zero(word[0]) : 64 + std::countr_zero(word[1]); }
  // Calls visit(channel) for every channel set, lowest first.
  template <class Visit>
  void forEachChannel(Visit&& visit) const {
    for (std::size_t w = 0; w < word.size(); ++w) {
      for (std::uint64_t bits = word[w]; bits != 0; bits &= bits - 1) {
        visit(static_cast<int>(64 * w) + std::countr_zero(bits));
      }
    }
  }
};

MaskWords wordsOf(const ChannelMask& mask) {
  MaskWords words;
  if constexpr (std::endian::native == std::endian::little) {
    // Channel c is bit c % 8 of byte c / 8: bit c % 64 of word c / 64.
    std::memcpy(words.word.data(), mask.data(), sizeof words.word);
  } else {
    for (std::size_t b = 0; b < mask.size(); ++b) words.word[b / 8] |= std::uint64_t{mask[b]} << (8 * (b % 8));
  }
  return words;
}

// The listener's masks in word form, taken once per listener and tick.
struct ListenerWords {
  explicit ListenerWords(const ListenerSettings& settings)
      : allowed(wordsOf(settings.allowedReceiveMask)),
        heard(wordsOf(settings.receiveMask) & allowed),
        priority(wordsOf(settings.priorityMask)),
        transmit(wordsOf(settings.transmitMask)) {}
  MaskWords allowed;   // channels the account may hear
  MaskWords heard;     // listened to and allowed
  MaskWords priority;  // given priority
  MaskWords transmit;  // talked on
};

void hearTestTone(ListenerMix& mix, const ListenerSettings& settings, const MixTickInputs& tick, int channel) {
  mix.markActive(channel, settings, *tick.tables);
  mix.setToTestTone(tick.toneTable != nullptr ? *tick.toneTable : testToneTable(), channel,
                    tick.tones->position[static_cast<std::size_t>(channel)], settings);
}

// Device inputs and test tones of the channels; true when the listener hears
// a tone this tick.
bool mixChannelSources(ListenerMix& mix, const ListenerSettings& settings, const MixTickInputs& tick) {
  const EngineTables& tables = *tick.tables;
  bool hearsTone = false;
  if (!tick.hasInput()) {
    // Without device input only test tones sound, and only on the channels
    // the listener hears: visit those alone, in channel order.
    wordsOf(settings.receiveMask).forEachChannel([&](int channel) {
      if (!tick.tones->isOn(channel)) return;
      hearTestTone(mix, settings, tick, channel);
      hearsTone = true;
    });
    return hearsTone;
  }
  for (int channel = 0; channel < kChannelCount; ++channel) {
    const auto c = static_cast<std::size_t>(channel);
    const bool live = inputIsLive(tick, channel);
    if (!channelBit(settings.receiveMask, channel)) {
      if (live) mix.markActive(channel, settings, tables);
      continue;
    }
    if (!tick.tones->isOn(channel)) {
      if (!live) continue;
      mix.markActive(channel, settings, tables);
      mix.setLastTalkUserID(kInputTalkerBase + channel);
      mix.setToAudioInput(inputRow(tick, tables.inputMap[c]), channel, tables.inputGain[c], settings);
      continue;
    }
    hearTestTone(mix, settings, tick, channel);
    hearsTone = true;
  }
  return hearsTone;
}

// Activity of the talker's channels the listener may hear, and the channel
// the listener hears the talker on: the lowest common priority channel, else
// the lowest common channel; -1 when none.
int talkerChannel(ListenerMix& mix, const ListenerSettings& settings, const ListenerWords& listener,
                  const TalkerFrame& talker, const EngineTables& tables) {
  const MaskWords sent = wordsOf(talker.transmitMask);
  // Channels already marked in this frame need no second mark: marking only
  // sets bits, so only the newly active ones are walked.
  const MaskWords fresh = sent & listener.allowed & ~wordsOf(mix.virtualActivityMask());
  fresh.forEachChannel([&](int channel) { mix.markActive(channel, settings, tables); });
  const MaskWords common = sent & listener.heard;
  if (!common.any()) return -1;
  const MaskWords priority = common & listener.priority;
  return priority.any() ? priority.lowest() : common.lowest();
}

bool privateCallReaches(const ListenerMix& mix, const ListenerSettings& settings, const TalkerFrame& talker) {
  return !mix.frameFlags().activeDuck && !settings.userNameUpper.empty() &&
         talker.privateTarget.view() == settings.userNameUpper;
}

// The one channel on which the listener hears all of this tick's talk, when
// its mix would be exactly that channel's merged buffer; -1 otherwise.
//
// Most listeners in a busy show hear several talkers on one channel and talk
// on none of it. The merge has already added those talkers into the
// channel's buffer, first one copied and the rest added in session order,
// which is what adding them one by one into an empty segment does. Taking
// the buffer whole turns the cost of the listener pass from listeners x
// talkers into listeners + talkers. It is taken only where it gives the very
// samples of the talker-by-talker mix: a channel volume other than 0 dB
// scales each talker before the adding, and (x1 + x2)v differs from
// x1v + x2v in the last bits, so with two or more talkers such a listener
// adds them one by one. Anything else that would make the mix differ from
// that buffer keeps the talker-by-talker path too: earlier sources in the
// segment (their ducking depends on order), a private call to the listener,
// an exclusive talker, a talker heard on more than one channel it shares
// with the listener, or the listener's own talk in the buffer.
int channelHeardWhole(const ListenerMix& mix, const ListenerSettings& settings, const ListenerWords& listener,
                      std::size_t self, std::span<const TalkerFrame> talkers, const MixTickInputs& tick) {
  if (tick.channels == nullptr || mix.segmentFlags().hasData) return -1;
  int channel = -1;
  int heardTalkers = 0;
  for (std::size_t k = 0; k < tick.active.count(talkers); ++k) {
    const std::size_t i = tick.active.index(k);
    const TalkerFrame& talker = talkers[i];
    if (!talker.hasDataToSend) continue;
    if (talker.privateAudio) {
      if (i != self && privateCallReaches(mix, settings, talker)) return -1;
      continue;
    }
    const MaskWords common = wordsOf(talker.transmitMask) & listener.heard;
    if (!common.any()) continue;
    // Two shared channels: the talker is heard on one of them only.
    if (common.several()) return -1;
    const int heardOn = common.lowest();
    // The listener's own talk would be in the channel's buffer.
    if (i == self) return -1;
    if ((talker.flagMask & ClientFlag::ExclusiveTalk) != 0) return -1;
    if (channel >= 0 && channel != heardOn) return -1;
    channel = heardOn;
    ++heardTalkers;
  }
  if (channel < 0) return -1;
  if (heardTalkers > 1 && channelVolume(settings, channel) != 1.0f) return -1;
  const auto c = static_cast<std::size_t>(channel);
  // Talk merged on the channel, not held by an exclusive talker, no tone.
  if (tick.channels->written[c] != 1 || tick.tones->isOn(channel)) return -1;
  return channel;
}

void mixTalkers(ListenerMix& mix, const ListenerSettings& settings, std::size_t self,
                std::span<const TalkerFrame> talkers, const MixTickInputs& tick) {
  const ListenerWords listener(settings);
  const int wholeChannel = channelHeardWhole(mix, settings, listener, self, talkers, tick);
  for (std::size_t k = 0; k < tick.active.count(talkers); ++k) {
    const std::size_t i = tick.active.index(k);
    if (i == self) continue;
    const TalkerFrame& talker = talkers[i];
    if (!isActiveTalker(talker)) continue;
    if (talker.hasDataToSend && talker.privateAudio) {
      // A private call reaches its target only, never the channels.
      if (privateCallReaches(mix, settings, talker)) {
        mix.setLastTalkUserID(talker.userID + kPrivateTalkerBase);
        mix.mergePrivateAudio(talker.segment, talker.userName, settings);
      }
      continue;
    }
    if (talker.hasDataToSend) {
      const int channel = talkerChannel(mix, settings, listener, talker, *tick.tables);
      if (channel >= 0) {
        mix.setLastTalkUserID(talker.userID);
        // With a whole channel, the talker is heard in its buffer below.
        if (wholeChannel < 0) {
          if ((talker.flagMask & ClientFlag::ExclusiveTalk) != 0) {
            mix.setPLBufferFullyDucked(talker.segment, channel, settings);
          } else {
            mix.mergeWithPLBuffer(talker.segment, channel, settings);
          }
        }
        if ((talker.flagMask & ClientFlag::Call) != 0) mix.setActiveCall();
      }
    }
    const double sinceUnlatch = tick.now - talker.lastRequestUnlatch;
    if (sinceUnlatch >= 0.0 && sinceUnlatch <= kUnlatchWindow &&
        (wordsOf(talker.transmitMask) & listener.transmit).any()) {
      mix.setRequestUnlatch();
    }
  }
  if (wholeChannel >= 0) {
    const auto buffer = std::span<const float>(tick.channels->buffers[static_cast<std::size_t>(wholeChannel)])
                            .first(static_cast<std::size_t>(tick.frameCount));
    mix.mergeWithPLBuffer(buffer, wholeChannel, settings);
  }
}

void mixFeed(ListenerMix& mix, const ListenerSettings& settings, int feed, bool split, const MixTickInputs& tick) {
  const EngineTables& tables = *tick.tables;
  const auto f = static_cast<std::size_t>(feed);
  const std::int32_t source = tables.feedSource[f];
  const float level = tables.feedLevel[f];
  if (source >= 0 && source < kDeviceChannelCount) {
    if (static_cast<std::size_t>(source) >= tick.inputRows.size()) return;
    const auto samples = inputRow(tick, source);
    if (split) {
      mix.setSplitToPhysicalProgramFeed(samples, level);
    } else {
      mix.mergeWithProgramFeed(samples, level, settings);
    }
    return;
  }
  const std::int32_t channel = source - kDeviceChannelCount;
  if (channel < 0 || channel >= kChannelCount) return;
  const auto c = static_cast<std::size_t>(channel);
  // A channel feed carries only the talk merged on it in this tick.
  if ((tick.channels->written[c] & 1) == 0) return;
  const auto samples =
      std::span<const float>(tick.channels->buffers[c]).first(static_cast<std::size_t>(tick.frameCount));
  if (split) {
    mix.setSplitToVirtualProgramFeed(samples, level);
  } else {
    mix.mergeWithProgramFeed(samples, level, settings);
  }
}

void mixProgramFeed(ListenerMix& mix, const ListenerSettings& settings, const MixTickInputs& tick) {
  if (!tick.hasInput() || settings.programVolume < 1 || mix.frameFlags().activeDuck) return;
  const EngineTables& tables = *tick.tables;
  if (!settings.pfSpecified) {
    const std::int32_t feed = tables.defaultFeedIndex;
    if (feed >= 0 && feed < kFeedCount && tables.feedSource[static_cast<std::size_t>(feed)] >= 0) {
      mixFeed(mix, settings, feed, false, tick);
    }
    return;
  }
  const int feed = settings.pfNumber;
  if (feed >= 0 && feed < kFeedCount && tables.feedSource[static_cast<std::size_t>(feed)] >= 0) {
    mixFeed(mix, settings, feed, settings.splitPF, tick);
  }
}

}  // namespace

void buildListenerMix(ListenerMix& mix, const ListenerSettings& settings, std::size_t self,
                      std::span<const TalkerFrame> talkers, const MixTickInputs& tick) {
  const int tallyID = settings.tallyIDNumber;
  if (tallyID >= 1 && static_cast<std::size_t>(tallyID) <= tick.tally.size()) {
    mix.followTally(tick.tally[static_cast<std::size_t>(tallyID - 1)]);
  }
  // A tone on a channel the listener hears leaves only tones and inputs.
  if (mixChannelSources(mix, settings, tick)) return;
  mixTalkers(mix, settings, self, talkers, tick);
  mixProgramFeed(mix, settings, tick);
}

}  // namespace talvo
