/*
 * Implements the tick's merge: talkers' segments go into channel buffers and device-output rows
 * under one rule, kept in each buffer's `written` flags, where the first writer copies, later ones
 * add and an exclusive one holds. mergeChannel touches only its own channel's buffer, flags, talk
 * time and duck, and mergeDeviceOutput only its own row, so distinct ones can run in parallel.
 * Helpers list active talkers, snapshot tones, build routing from the tables and turn six-slot
 * masks into channel masks.
 */
#include "engine/audio/ChannelMerge.h"

#include <algorithm>

#include "engine/audio/MixTables.h"

namespace talvo {

namespace {

bool validDevice(std::int32_t index) { return index >= 0 && index < kDeviceChannelCount; }

// True when a and b share a channel outside exclude; the merge passes the running tones' channels
// as exclude, so a tone-held channel feeding an output lets no talker through.
bool sharesChannel(const ChannelMask& a, const ChannelMask& b, const ChannelMask& exclude) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & b[i] & static_cast<std::uint8_t>(~exclude[i])) != 0) return true;
  }
  return false;
}

}  // namespace

bool stampUnlatchRequest(TalkerFrame& talker, double now) {
  if (!talksOnChannels(talker) || (talker.flagMask & ClientFlag::UnlatchRequest) == 0 ||
      !anyChannel(talker.transmitMask)) {
    return false;
  }
  talker.lastRequestUnlatch = now;
  return true;
}

ActiveTalkers listActiveTalkers(std::span<const TalkerFrame> talkers, std::span<std::uint32_t> out) {
  std::size_t count = 0;
  // Listing stops once `out` is full; the indices come out ascending because the talkers are
  // scanned in order.
  for (std::size_t i = 0; i < talkers.size() && count < out.size(); ++i) {
    if (isActiveTalker(talkers[i])) out[count++] = static_cast<std::uint32_t>(i);
  }
  ActiveTalkers active;
  active.listed = true;
  active.indices = out.first(count);
  return active;
}

ToneSnapshot ToneSnapshot::allOff() {
  ToneSnapshot tones;
  // Every count is set to kToneFrames, which isOn reads as off, since it needs a count below
  // kToneFrames.
  tones.count.fill(kToneFrames);
  tones.position.fill(kFrameLength);
  return tones;
}

ToneSnapshot ToneSnapshot::read(const EngineRuntimeState& state) {
  ToneSnapshot tones;
  for (int c = 0; c < kChannelCount; ++c) {
    const auto i = static_cast<std::size_t>(c);
    tones.count[i] = state.toneCount[i].load(std::memory_order_relaxed);
    tones.position[i] = state.tonePosition[i].load(std::memory_order_relaxed);
    if (tones.isOn(c)) setChannelBit(tones.on, c);
  }
  return tones;
}

void ChannelMixBus::clear() {
  written.fill(0);
  talkTime.fill(0.0);
  foldbackDuck.fill(0);
}

OutputRouting OutputRouting::build(const EngineTables& tables) {
  OutputRouting routing;
  for (int c = 0; c < kChannelCount; ++c) {
    const std::int32_t output = tables.outputMap[static_cast<std::size_t>(c)];
    if (validDevice(output)) setChannelBit(routing.channels[static_cast<std::size_t>(output)], c);
  }
  return routing;
}

void mergeIntoBuffer(std::span<float> buffer, std::uint8_t& written, std::span<const float> segment, bool exclusive) {
  const std::size_t count = std::min(buffer.size(), segment.size());
  // With bit 0 clear, the first writer copies. With bit 0 set, a non-exclusive writer adds unless
  // bit 1 marks an exclusive holder. An exclusive writer always copies over and sets bit 1, so the
  // last exclusive talker in session order remains: if A writes, B exclusive replaces it and C
  // non-exclusive is skipped.
  if ((written & 1) != 0 && !exclusive) {
    // An exclusive talker holds the channel: nobody else is added.
    if ((written & 2) == 0) {
      for (std::size_t i = 0; i < count; ++i) buffer[i] += segment[i];
    }
  } else {
    std::copy_n(segment.begin(), count, buffer.begin());
    if (exclusive) written |= 2;
  }
  written |= 1;
}

void mergeChannel(int channel, std::span<const TalkerFrame> talkers, const MergeTick& tick, ChannelMixBus& bus) {
  const auto c = static_cast<std::size_t>(channel);
  const bool toneOn = tick.tones->isOn(channel);
  const bool feedsOutput = tick.outputs != nullptr && validDevice(tick.tables->outputMap[c]);
  const auto buffer = std::span<float>(bus.buffers[c]).first(static_cast<std::size_t>(tick.frameCount));
  bool talk = false;
  for (std::size_t k = 0; k < tick.active.count(talkers); ++k) {
    const TalkerFrame& talker = talkers[tick.active.index(k)];
    if (!talksOnChannels(talker) || !channelBit(talker.transmitMask, channel)) continue;
    talk = true;
    // A running test tone has the channel to itself.
    if (toneOn) continue;
    mergeIntoBuffer(buffer, bus.written[c], talker.segment, (talker.flagMask & ClientFlag::ExclusiveTalk) != 0);
    // The duck is asked for only when audio was merged and the channel maps to a valid device
    // output; a tone-held channel still gets its talk time but no duck.
    if (feedsOutput) bus.foldbackDuck[c] = 1;
  }
  if (talk) bus.talkTime[c] = tick.now;
}

void mergeDeviceOutput(int output, std::span<const TalkerFrame> talkers, const MergeTick& tick) {
  if (tick.outputs == nullptr) return;
  const auto o = static_cast<std::size_t>(output);
  const ChannelMask& feeding = tick.routing->channels[o];
  if (!anyChannel(feeding)) return;
  const auto row = std::span<float>(tick.outputs->rows[o]).first(static_cast<std::size_t>(tick.frameCount));
  for (std::size_t k = 0; k < tick.active.count(talkers); ++k) {
    const TalkerFrame& talker = talkers[tick.active.index(k)];
    // Each talker is merged once per output even when several of its channels feed it, so its
    // audio is not added twice.
    if (!talksOnChannels(talker) || !sharesChannel(talker.transmitMask, feeding, tick.tones->on)) continue;
    mergeIntoBuffer(row, tick.outputs->written[o], talker.segment, (talker.flagMask & ClientFlag::ExclusiveTalk) != 0);
  }
}

void mergeTalkers(std::span<const TalkerFrame> talkers, const MergeTick& tick, ChannelMixBus& bus) {
  for (int c = 0; c < kChannelCount; ++c) mergeChannel(c, talkers, tick, bus);
  if (tick.outputs == nullptr) return;
  for (int o = 0; o < kDeviceChannelCount; ++o) mergeDeviceOutput(o, talkers, tick);
}

ChannelMasks channelMasksFromSlots(std::uint8_t transmitMask, std::uint8_t receiveMask, std::uint8_t priorityMask,
                                   const std::array<std::int32_t, kGroupSlots>& groupChannels) {
  ChannelMasks masks;
  for (int k = 0; k < kGroupSlots; ++k) {
    const std::int32_t channel = groupChannels[static_cast<std::size_t>(k)];
    // Slots whose group channel is out of range are skipped along with their mask bits; for
    // example, slot 2 mapped to channel 17 with transmit bit 2 set marks channel 17.
    if (channel < 0 || channel >= kChannelCount) continue;
    if ((transmitMask >> k) & 1) setChannelBit(masks.transmit, channel);
    if ((receiveMask >> k) & 1) setChannelBit(masks.receive, channel);
    if ((priorityMask >> k) & 1) setChannelBit(masks.priority, channel);
  }
  return masks;
}

}  // namespace talvo
