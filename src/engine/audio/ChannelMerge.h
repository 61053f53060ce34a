#pragma once

// The tick's merge of what every talker sent into the 128 channel buffers and
// the device outputs. The merge runs channel by channel (and output by
// output) over the talkers in session order, so parallel tasks never share a
// buffer and need no lock: mergeChannel() for distinct channels and
// mergeDeviceOutput() for distinct outputs may run at once on different
// workers. The result does not depend on how channels are spread over
// workers; the exclusive rule keeps the last exclusive talker in session
// order.
//
// Threads: the tick fills the TalkerFrames in its first pass (one task per
// session), runs the merge after that pass's barrier, and reads the channel
// bus in the listener pass after the merge's barrier. Nothing here allocates.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/EngineTables.h"
#include "engine/audio/PrivateCallTarget.h"
#include "engine/net/ClientPackets.h"

namespace talvo {

// A talker as the tick's passes see it in one tick: filled by the session
// layer at the start of the tick, read by the merge and by every listener.
struct TalkerFrame {
  int userID = -1;
  std::string_view userName{};  // as configured: listed as a private caller
  bool hasDataToSend = false;   // `segment` holds this tick's audio
  bool privateAudio = false;    // talks privately to privateTarget, not on channels
  CallName privateTarget;       // upper-case name of the private-call target
  std::uint8_t flagMask = 0;    // bit 4 exclusive, bit 5 unlatch request, bit 6 call
  double lastRequestUnlatch = 0;
  ChannelMask transmitMask{};        // channels talked on
  std::span<const float> segment{};  // frameCount samples of this tick's audio
};

// The talker's audio reaches its channels (and a listener's channels).
inline bool talksOnChannels(const TalkerFrame& talker) { return talker.hasDataToSend && !talker.privateAudio; }

// A talker the merge or a listener has anything to do with this tick: it
// sent audio, or its unlatch request is still being answered.
inline bool isActiveTalker(const TalkerFrame& talker) { return talker.hasDataToSend || talker.lastRequestUnlatch != 0; }

// The talkers a pass visits, in session order. In a large room only a few of
// the sessions talk at once; the tick lists those once, after its first
// pass, so that the merge and every listener visit only them instead of
// every session (which would grow as listeners x sessions). Without a list
// every talker is visited, and the inactive ones are skipped one by one.
struct ActiveTalkers {
  bool listed = false;
  std::span<const std::uint32_t> indices{};  // into the talkers, ascending

  std::size_t count(std::span<const TalkerFrame> talkers) const { return listed ? indices.size() : talkers.size(); }
  std::size_t index(std::size_t k) const { return listed ? indices[k] : k; }
};

// Fills `out` (room for every talker) with the indices of the active
// talkers and returns the list.
ActiveTalkers listActiveTalkers(std::span<const TalkerFrame> talkers, std::span<std::uint32_t> out);

// A talker asking for an unlatch while it talks on a channel is stamped with
// the tick's time; returns true when stamped (the session keeps the stamp).
bool stampUnlatchRequest(TalkerFrame& talker, double now);

// Test-tone state of every channel, read once per tick.
struct ToneSnapshot {
  std::array<std::int32_t, kChannelCount> count{};
  std::array<std::int32_t, kChannelCount> position{};
  ChannelMask on{};  // channels whose tone runs

  static ToneSnapshot allOff();
  static ToneSnapshot read(const EngineRuntimeState& state);
  bool isOn(int channel) const { return count[static_cast<std::size_t>(channel)] < kToneFrames; }
};

// Channel buffers of one tick. Bit 0 of `written` marks a channel that
// received talk this tick, bit 1 one held by an exclusive talker.
struct ChannelMixBus {
  std::array<std::array<float, kFrameLength>, kChannelCount> buffers{};
  std::array<std::uint8_t, kChannelCount> written{};
  std::array<double, kChannelCount> talkTime{};            // channelTalkTime: 0 when no talk
  std::array<std::uint8_t, kChannelCount> foldbackDuck{};  // talk reached the channel's device output

  // Start of a tick: nothing written, no talk.
  void clear();
};

// The output ring's write slot: one row per device output, and its flags with
// the meaning of ChannelMixBus::written. The tick clears `written` first.
struct DeviceOutputTarget {
  std::span<std::array<float, kFrameLength>> rows{};
  std::span<std::uint8_t> written{};
};

// Which channels feed each device output, from the published tables.
struct OutputRouting {
  std::array<ChannelMask, kDeviceChannelCount> channels{};
  static OutputRouting build(const EngineTables& tables);
};

struct MergeTick {
  double now = 0;
  int frameCount = 0;
  const EngineTables* tables = nullptr;
  const ToneSnapshot* tones = nullptr;
  const OutputRouting* routing = nullptr;
  // Null when device outputs are not fed this tick (no output running, or the
  // output ring is full).
  DeviceOutputTarget* outputs = nullptr;
  ActiveTalkers active{};
};

// The first-writer, add and exclusive rule for one talker's segment.
void mergeIntoBuffer(std::span<float> buffer, std::uint8_t& written, std::span<const float> segment, bool exclusive);

// Every talker on channel `channel`: its talk time, and unless the channel's
// test tone runs, the merged audio and the foldback duck request.
void mergeChannel(int channel, std::span<const TalkerFrame> talkers, const MergeTick& tick, ChannelMixBus& bus);
// Every talker on a channel of device output `output`, once per talker.
void mergeDeviceOutput(int output, std::span<const TalkerFrame> talkers, const MergeTick& tick);
// The whole merge on the calling thread: every channel, then every output.
void mergeTalkers(std::span<const TalkerFrame> talkers, const MergeTick& tick, ChannelMixBus& bus);

// The per-channel masks of a client of the basic protocol, from its six-slot
// masks and its active group's channels.
struct ChannelMasks {
  ChannelMask transmit{};
  ChannelMask receive{};
  ChannelMask priority{};
};
ChannelMasks channelMasksFromSlots(std::uint8_t transmitMask, std::uint8_t receiveMask, std::uint8_t priorityMask,
                                   const std::array<std::int32_t, kGroupSlots>& groupChannels);

}  // namespace talvo
