#pragma once

// What one connected user hears: the channels it listens to (other users'
// talk and the device inputs mapped onto them), private calls aimed at it,
// test tones and the program feed it chose, with its channel volumes and the
// ducking rules for priority talk, private calls and exclusive talkers. The
// mix is built segment by segment (one segment per tick) into a 20 ms frame
// that MixEncoder codes and sends.
//
// ListenerMix also holds the user's own received audio of the current frame
// (the holding buffer), which the merge and the other listeners read.
//
// Threads: a ListenerMix belongs to the tick. beginTick() runs in the tick's
// first pass, the source operations and buildListenerMix() in its listener
// pass, one task per listener, and the encoder and send decision after it.
// The passes are separated by barriers, so the object needs no lock; other
// listeners only read its holding buffer (through TalkerFrame) in the
// listener pass, which nothing writes then. Nothing here allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/EngineTables.h"
#include "engine/audio/ChannelMerge.h"
#include "engine/audio/JitterBuffer.h"
#include "engine/net/ClientPackets.h"

namespace talvo {

// Room for the comma-separated private callers: what the packet's one-byte
// length can state.
inline constexpr std::size_t kPrivateCallersCapacity = kMaxPrivateTextLength;

// A listener's choices and account limits for one tick, taken from its
// session. Duck levels 0..10 (10 and above: no ducking); volumes index the
// 1 dB table (32 = 0 dB).
struct ListenerSettings {
  ListenerSettings() { channelVolumes.fill(32); }

  std::string_view userNameUpper{};  // the user's name upper-cased: private calls find it by this
  int activeGroup = 0;
  ChannelMask receiveMask{};         // channels listened to
  ChannelMask priorityMask{};        // channels given priority
  ChannelMask allowedReceiveMask{};  // channels the account may hear
  ChannelMask transmitMask{};        // channels talked on (unlatch requests of others)
  std::array<std::int32_t, kChannelCount> channelVolumes{};
  int programVolume = 0;  // 32 = gain 1.0; 0 = no feed
  bool pfSpecified = false;
  int pfNumber = -1;  // feed index 0..63, -1 none
  bool splitPF = false;
  int pfDuck = 10;
  int privateDuck = 10;
  int priorityDuck = 10;
  int tallyIDNumber = 0;  // 1..128 follows that tally entry, 0 none
};

// What every listener reads in one tick.
struct MixTickInputs {
  const EngineTables* tables = nullptr;
  const ToneSnapshot* tones = nullptr;
  const ChannelMixBus* channels = nullptr;
  // The tick's slot of the input ring (one row per device input); empty in a
  // tick without device input.
  std::span<const std::array<float, kFrameLength>> inputRows{};
  std::span<const std::uint8_t> gateOpen{};  // per channel
  std::span<const std::uint8_t> tally{};     // 128 entries: 0 off, 1 program, 2 preview
  const std::array<float, kFrameLength>* toneTable = nullptr;
  double now = 0;
  int frameCount = 0;
  ActiveTalkers active{};

  bool hasInput() const { return !inputRows.empty(); }
};

// Flags gathered over the whole frame.
struct MixFrameFlags {
  bool hasData = false;  // something to hear in the main mix
  bool activeCall = false;
  bool activeDuck = false;  // an exclusive talker holds the mix
  bool hasPrivateAudio = false;
  bool tallyHasChanged = false;
  bool requestUnlatch = false;
  bool hasPLData = false;  // talk, inputs or tones
  bool hasPriorityData = false;
  bool hasPF = false;
  bool hasSplitPF = false;
};

// Flags of the current tick's segment only.
struct MixSegmentFlags {
  bool hasPrivateAudio = false;
  bool hasData = false;
  bool hasPriorityData = false;
  bool hasPLData = false;
  bool hasPF = false;
  bool hasSplitPF = false;
};

class ListenerMix {
 public:
  // `userCount` is the session's creation number; it staggers the users'
  // frame boundaries over the ticks.
  explicit ListenerMix(std::uint64_t userCount);

  // Segment step, before anything else touches the user in a tick: the
  // segment count for the tick length, this tick's segment, and a fresh
  // frame when one starts. `currentLatency` 0 (PCM) makes every tick a
  // whole frame. Returns false, doing nothing, for a frame count a tick
  // cannot have.
  bool beginTick(std::uint16_t tickCounter, int frameCount, int currentLatency, bool splitPF);

  // This tick's segment of the user's own received audio: the jitter buffer
  // fills it, talkers' frames point at it.
  std::span<float> holdingSegment();
  std::span<const float> holdingSegment() const;

  // The frame is complete with this tick: it is coded and sent now.
  bool readyToEncode() const;

  // ---- Source operations on the current segment ----
  void setToAudioInput(std::span<const float> samples, int channel, float gain, const ListenerSettings& settings);
  void mergeWithPLBuffer(std::span<const float> samples, int channel, const ListenerSettings& settings);
  void setPLBufferFullyDucked(std::span<const float> samples, int channel, const ListenerSettings& settings);
  void setToTestTone(const std::array<float, kFrameLength>& table, int channel, int startIndex,
                     const ListenerSettings& settings);
  // Appends `callerName` to the private callers unless the list already
  // contains it; a name that does not fit the list whole is left out.
  void mergePrivateAudio(std::span<const float> samples, std::string_view callerName, const ListenerSettings& settings);
  // Device-input and channel feeds mix alike.
  void mergeWithProgramFeed(std::span<const float> samples, float level, const ListenerSettings& settings);
  void setSplitToPhysicalProgramFeed(std::span<const float> samples, float level);
  void setSplitToVirtualProgramFeed(std::span<const float> samples, float level);
  // Marks channel activity for the packet's activity byte and channel mask.
  void markActive(int channel, const ListenerSettings& settings, const EngineTables& tables);

  // ---- What the encoder and the send decision read ----
  const MixFrameFlags& frameFlags() const { return frame_; }
  const MixSegmentFlags& segmentFlags() const { return segment_; }
  // The frame's samples to code: the whole frame, or one tick in PCM mode.
  std::span<const float> mergedFrame() const;
  std::span<const float> feedFrame() const;
  std::string_view privateCallers() const { return {privateCallers_.data(), privateCallersLength_}; }
  const ChannelMask& virtualActivityMask() const { return virtualActivityMask_; }
  std::uint8_t activityMask() const { return activityMask_; }
  int lastTalkUserID() const { return lastTalkUserID_; }
  int tallyOn() const { return tallyOn_; }
  float lastPFMultiplier() const { return lastPFMultiplier_; }
  bool hasDataToSend() const { return hasDataToSend_; }
  bool pcmMode() const { return tickLatency_ == 0; }
  int frameCount() const { return frameCount_; }
  int totalSegments() const { return totalSegments_; }
  int activeSegment() const { return activeSegment_; }

  // ---- Set by the tick's steps ----
  void setHasDataToSend(bool value) { hasDataToSend_ = value; }
  void setLastTalkUserID(int id) { lastTalkUserID_ = id; }
  void setActiveCall() { frame_.activeCall = true; }
  void setRequestUnlatch() { frame_.requestUnlatch = true; }
  // Follows the tally entry; a change is flagged for the frame.
  void followTally(int tally);

 private:
  std::span<float> segmentOf(std::array<float, kFrameLength>& buffer);
  void scaleSegment(float gain);
  void startFrame(bool splitPF);

  std::uint64_t userCount_;
  int totalSegments_ = 2;
  int activeSegment_ = 0;
  std::uint16_t sampleSegmentNumber_ = 0;
  int frameCount_ = 0;
  int tickLatency_ = 3;
  std::size_t segmentStart_ = 0;

  std::array<float, kFrameLength> holding_{};
  std::array<float, kFrameLength> merged_{};
  std::array<float, kFrameLength> feed_{};

  MixFrameFlags frame_;
  MixSegmentFlags segment_;
  bool hasDataToSend_ = false;
  std::uint8_t activityMask_ = 0;
  ChannelMask virtualActivityMask_{};
  std::array<char, kPrivateCallersCapacity> privateCallers_{};
  std::size_t privateCallersLength_ = 0;
  // A new user's feed fades in from silence.
  float lastPFMultiplier_ = 0.0f;
  int tallyOn_ = 0;
  int lastTalkUserID_ = -1;
};

// The end of the segment step: this tick's received audio moves from the
// talker's ring into its holding buffer, and the ring learns the segment
// count. On Empty the session drops its private-call target.
TailResult takeReceivedAudio(ListenerMix& mix, JitterBuffer& jitter);

// The listener pass for one listener: tally, channel sources (inputs and
// tones), other users' talk and private calls, the program feed. `self` is
// the listener's own index in `talkers` (session order).
void buildListenerMix(ListenerMix& mix, const ListenerSettings& settings, std::size_t self,
                      std::span<const TalkerFrame> talkers, const MixTickInputs& tick);

}  // namespace talvo
