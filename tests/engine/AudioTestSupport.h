#pragma once

// Helpers for the audio-path tests and the tick benchmark: test signals, a
// frequency measure, client audio packets, and a small tick harness that runs
// the merge, listener and coding passes over in-process sessions the way the
// engine's tick does (without sockets, sessions or locks of its own).
// Free of gtest so that the benchmark can use it too.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "engine/EngineTables.h"
#include "engine/ZRKAudioHandlerDelegate.h"
#include "engine/audio/ChannelMerge.h"
#include "engine/audio/JitterBuffer.h"
#include "engine/audio/ListenerMix.h"
#include "engine/audio/MixEncoder.h"
#include "engine/audio/MixTables.h"
#include "engine/audio/PrivateCallTarget.h"
#include "engine/audio/SharedCoding.h"
#include "engine/net/ClientPackets.h"
#include "model/StringHelpers.h"
#include "platform/WorkerPool.h"

namespace talvo::testing {

// A sine of `frequency` Hz at 48 kHz, continuing from sample `start`.
inline std::vector<float> sineWave(double frequency, std::size_t count, float amplitude = 0.5f, std::size_t start = 0,
                                   double phase = 0.0) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = amplitude *
                 static_cast<float>(
                     std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(start + i) / 48000.0 + phase));
  }
  return samples;
}

// Power of one frequency in the signal (Goertzel), normalised by length.
inline double tonePower(std::span<const float> samples, double frequency, double rate = 48000.0) {
  const double omega = 2.0 * std::numbers::pi * frequency / rate;
  const double coefficient = 2.0 * std::cos(omega);
  double s1 = 0.0;
  double s2 = 0.0;
  for (float sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return power / static_cast<double>(samples.size() * samples.size());
}

// Frequency from the count of upward zero crossings over the span.
inline double zeroCrossingFrequency(std::span<const float> samples, double rate = 48000.0) {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

inline std::vector<std::uint8_t> pcmBytes(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(2 * samples.size());
  writePcm16(samples, bytes);
  return bytes;
}

// A client audio packet of the given type around a payload.
inline std::vector<std::uint8_t> clientAudioPacket(const ClientHeaderFields& fields,
                                                   std::span<const std::uint8_t> payload,
                                                   PacketType type = PacketType::Audio,
                                                   std::string_view privateTarget = {}, const ChannelMask& mask = {}) {
  ClientAudio audio;
  audio.type = type;
  audio.privateTarget = ByteSpan(reinterpret_cast<const std::uint8_t*>(privateTarget.data()), privateTarget.size());
  audio.channelMask = mask;
  audio.payload = payload;
  return buildClientAudio(fields, audio);
}

inline ChannelMask maskOf(std::initializer_list<int> channels) {
  ChannelMask mask{};
  for (int channel : channels) setChannelBit(mask, channel);
  return mask;
}

// The inputs of one listener pass, filled as the tick fills them; an empty
// `inputRows` is a tick without device input.
inline MixTickInputs tickInputs(const EngineTables& tables, const ToneSnapshot& tones, const ChannelMixBus& bus,
                                std::span<const std::array<float, kFrameLength>> inputRows,
                                std::span<const std::uint8_t> gateOpen, std::span<const std::uint8_t> tally, double now,
                                int frameCount, ActiveTalkers active = {}) {
  MixTickInputs tick;
  tick.tables = &tables;
  tick.tones = &tones;
  tick.channels = &bus;
  tick.inputRows = inputRows;
  tick.gateOpen = gateOpen;
  tick.tally = tally;
  tick.toneTable = &testToneTable();
  tick.now = now;
  tick.frameCount = frameCount;
  tick.active = active;
  return tick;
}

// ---- Tick harness -------------------------------------------------------------

// One in-process session: its receive side, mix, coder and choices.
struct HarnessUser {
  HarnessUser(std::uint64_t count, double now, std::string userName, int id)
      : jitter(now), mix(count), encoder(now), name(std::move(userName)), nameUpper(unicodeUpper(name)), userID(id) {
    settings.userNameUpper = nameUpper;
  }

  JitterBuffer jitter;
  ListenerMix mix;
  MixEncoder encoder;
  PrivateCallTarget privateTarget;
  ListenerSettings settings;
  std::string name;
  std::string nameUpper;
  int userID;
  ChannelMask transmitMask{};
  std::uint8_t flagMask = 0;
  double lastRequestUnlatch = 0;
  bool supportsTalvoVell = false;
  OutputFlags outputFlags{};
};

// Runs the tick's audio passes over the harness users, in session order.
class TickHarness {
 public:
  using PacketSink = std::function<void(HarnessUser&, ByteSpan)>;

  explicit TickHarness(std::size_t capacity = 64)
      : tables(EngineTables::defaults()), tones(ToneSnapshot::allOff()), bus(std::make_unique<ChannelMixBus>()) {
    users.reserve(capacity);
    talkers.resize(capacity);
    activeIndices.resize(capacity);
    inputRows.resize(kDeviceChannelCount);
    for (auto& row : inputRows) row.fill(0.0f);
    gateOpen.fill(0);
    tally.fill(0);
    routing = OutputRouting::build(tables);
  }

  HarnessUser& addUser(std::string name, double now) {
    const int id = static_cast<int>(users.size());
    users.push_back(std::make_unique<HarnessUser>(users.size(), now, std::move(name), id));
    return *users.back();
  }

  // Pass 1 for one session: its segment, its received audio, its talker frame.
  void beginUser(std::size_t index, int frameCount) {
    HarnessUser& user = *users[index];
    TalkerFrame& talker = talkers[index];
    user.mix.beginTick(tickCounter, frameCount, user.jitter.currentLatency(), user.settings.splitPF);
    if (takeReceivedAudio(user.mix, user.jitter) == TailResult::Empty) user.privateTarget.clear();
    talker.userID = user.userID;
    talker.userName = user.name;
    talker.hasDataToSend = user.mix.hasDataToSend();
    talker.privateAudio = user.privateTarget.snapshot(talker.privateTarget);
    talker.flagMask = user.flagMask;
    talker.transmitMask = user.transmitMask;
    talker.segment = user.mix.holdingSegment();
    talker.lastRequestUnlatch = user.lastRequestUnlatch;
  }

  // Pass 2 for one listener: its mix and, when its frame completes, its
  // packet (with shared coding, only the frame's opening: the coding runs
  // after the pass).
  void listen(std::size_t index, const MixTickInputs& inputs, std::uint32_t timeStamp) {
    HarnessUser& user = *users[index];
    const auto frames = std::span<const TalkerFrame>(talkers).first(users.size());
    buildListenerMix(user.mix, user.settings, index, frames, inputs);
    FrameContext context;
    context.timeStamp = timeStamp;
    context.supportsTalvoVell = user.supportsTalvoVell;
    context.tickHasInput = inputs.hasInput();
    if (shareCoding) {
      opened[index] = user.encoder.beginFrame(user.mix, context, true) ? 1 : 0;
    } else {
      user.encoder.encodeFrame(user.mix, context);
    }
  }

  // Shared coding, as the engine's tick runs it between its passes.
  void codeShared(std::size_t count, WorkerPool* pool) {
    coding.clear();
    all.clear();
    for (std::size_t i = 0; i < count; ++i) {
      all.push_back(&users[i]->encoder);
      if (opened[i] != 0) coding.push_back(&users[i]->encoder);
    }
    sharedCoding.codeFrames(coding, all, pool);
    for (MixEncoder* encoder : coding) encoder->finishFrame();
  }

  void runTick(double now, int frameCount, bool withInput, WorkerPool* pool = nullptr) {
    const std::size_t count = users.size();
    if (shareCoding && opened.size() < count) {
      opened.resize(users.capacity());
      coding.reserve(users.capacity());
      all.reserve(users.capacity());
      sharedCoding.reserve(users.capacity());
    }
    forEach(pool, count, [&](std::size_t i) { beginUser(i, frameCount); });
    for (std::size_t i = 0; i < count; ++i) {
      if (stampUnlatchRequest(talkers[i], now)) users[i]->lastRequestUnlatch = now;
    }
    bus->clear();
    MergeTick merge;
    merge.now = now;
    merge.frameCount = frameCount;
    merge.tables = &tables;
    merge.tones = &tones;
    merge.routing = &routing;
    const auto frames = std::span<const TalkerFrame>(talkers).first(count);
    merge.active = listActiveTalkers(frames, activeIndices);
    forEach(pool, kChannelCount, [&](std::size_t c) { mergeChannel(static_cast<int>(c), frames, merge, *bus); });

    const MixTickInputs inputs = tickInputs(tables, tones, *bus,
                                            withInput ? std::span<const std::array<float, kFrameLength>>(inputRows)
                                                      : std::span<const std::array<float, kFrameLength>>(),
                                            gateOpen, tally, now, frameCount, merge.active);
    const auto timeStamp = static_cast<std::uint32_t>(now * 48000.0);
    forEach(pool, count, [&](std::size_t i) { listen(i, inputs, timeStamp); });
    if (shareCoding) codeShared(count, pool);

    for (std::size_t i = 0; i < count; ++i) {
      HarnessUser& user = *users[i];
      const SendPlan plan = user.encoder.decideSend(user.mix, now);
      if (plan.sendAudio && sink) sink(user, user.encoder.finishAudioPacket(now, user.outputFlags));
      if (plan.sendKeepalive && keepaliveSink) {
        keepaliveSink(user, user.encoder.writeKeepalive(timeStamp, 0, 48000, now, user.outputFlags,
                                                        user.mix.lastTalkUserID(), user.mix.virtualActivityMask()));
      }
    }
    tickCounter = static_cast<std::uint16_t>(tickCounter + 1);
  }

  EngineTables tables;
  ToneSnapshot tones;
  OutputRouting routing;
  std::unique_ptr<ChannelMixBus> bus;
  std::vector<std::unique_ptr<HarnessUser>> users;
  std::vector<TalkerFrame> talkers;
  std::vector<std::uint32_t> activeIndices;
  std::vector<std::array<float, kFrameLength>> inputRows;
  std::array<std::uint8_t, kChannelCount> gateOpen{};
  TallyArray tally{};
  std::uint16_t tickCounter = 0;
  PacketSink sink;
  PacketSink keepaliveSink;
  // Listeners who hear the same frame share its coding (set before the
  // first tick).
  bool shareCoding = false;
  SharedCoding sharedCoding;
  std::vector<std::uint8_t> opened;
  std::vector<MixEncoder*> coding;
  std::vector<MixEncoder*> all;

 private:
  template <class F>
  static void forEach(WorkerPool* pool, std::size_t count, F&& body) {
    if (pool == nullptr) {
      for (std::size_t i = 0; i < count; ++i) body(i);
      return;
    }
    pool->parallelFor(count, body);
  }
};

}  // namespace talvo::testing
