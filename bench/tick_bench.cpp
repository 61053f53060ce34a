// The mixing tick's audio work: one listener's mix and coding against the
// bare Opus coding of the same frames at the same settings, and whole ticks
// (merge, listener mixes, coding) of N listeners and M talkers over the
// worker pool. Every tick benchmark also counts the allocations its timed
// loop made (allocs_per_tick), which must stay 0.
//
// Talkers speak (the `signal` argument 1: a few seconds of synthesised
// speech, each talker from its own offset; the tick benchmarks in talk
// bursts like push-to-talk) or, as an option (`signal` 0), talk whole-period
// tones from 500 Hz up, which libopus codes in CELT only. A coder's cost
// depends on what it codes: speech is coded in the SILK or hybrid modes at
// several times the cost, and every benchmark reports the share of frames
// per mode (silk_pct, hybrid_pct, celt_pct). The bare coder gets the mix
// clipped to full scale, as the listener's coder does: libopus spends far
// longer on samples beyond it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "../tests/engine/AudioTestSupport.h"
#include "../tests/support/CountingAllocator.h"
#include "Speech.h"
#include "platform/CpuTime.h"

namespace talvo {
namespace {

using testing::HarnessUser;
using testing::maskOf;
using testing::sineWave;
using testing::TickHarness;

constexpr int kTick = 480;
constexpr std::size_t kSecond = 48000;

// Frames by coding mode, from the first byte of each Opus packet.
struct ModeCount {
  std::array<std::uint64_t, 3> frames{};
  void add(std::uint8_t toc) { ++frames[static_cast<std::size_t>(speech::opusMode(toc))]; }
  void report(benchmark::State& state) const {
    const double total = static_cast<double>(frames[0] + frames[1] + frames[2]);
    if (total == 0) return;
    state.counters["silk_pct"] = 100.0 * static_cast<double>(frames[0]) / total;
    state.counters["hybrid_pct"] = 100.0 * static_cast<double>(frames[1]) / total;
    state.counters["celt_pct"] = 100.0 * static_cast<double>(frames[2]) / total;
  }
};

// A talker's voice for `samples` samples: speech from the talker's own
// offset, or its own tone.
std::vector<float> voiceOf(std::size_t talker, bool speak, std::size_t samples, float level) {
  if (!speak) return sineWave(500.0 + 113.0 * static_cast<double>(talker), samples, level);
  std::vector<float> voice(samples);
  // 1.37 s apart: talkers say different words at any moment.
  speech::read(talker * 65760, voice, level / 0.3f);
  return voice;
}

// ---- One listener ---------------------------------------------------------------

// A listener hearing two talkers on its channels (and, with tones, a
// device-input feed).
struct OneListener {
  explicit OneListener(bool speak = true)
      : tables(EngineTables::defaults()), tones(ToneSnapshot::allOff()), bus(std::make_unique<ChannelMixBus>()) {
    tables.groupChannels[0] = {0, 1, 2, 3, 4, 5};
    tables.defaultFeedIndex = 0;
    tables.feedSource[0] = 3;
    bus->clear();
    inputRows.resize(kDeviceChannelCount);
    const auto feed = sineWave(400.0, kFrameLength, 0.3f);
    std::copy(feed.begin(), feed.end(), inputRows[3].begin());
    // Speech runs longer than the tones' one whole-period second.
    voiceLength = speak ? 8 * kSecond : kSecond;
    if (speak) {
      voices = {voiceOf(0, true, voiceLength, 0.3f), voiceOf(1, true, voiceLength, 0.3f)};
    } else {
      voices = {sineWave(1000.0, kSecond, 0.4f), sineWave(330.0, kSecond, 0.4f)};
    }
    talkers.resize(3);
    for (std::size_t t = 0; t < 2; ++t) {
      talkers[t].userID = static_cast<int>(t);
      talkers[t].hasDataToSend = true;
      talkers[t].transmitMask = maskOf({static_cast<int>(t)});
    }
    settings.receiveMask = maskOf({0, 1, 2});
    settings.allowedReceiveMask = maskOf({0, 1, 2});
    // The device-input feed is a tone, which would pull the coder out of
    // the speech modes: with speech the listener takes no feed.
    settings.programVolume = speak ? 0 : 32;
    settings.pfDuck = 6;
    inputs.tables = &tables;
    inputs.tones = &tones;
    inputs.channels = bus.get();
    inputs.inputRows = inputRows;
    inputs.gateOpen = gateOpen;
    inputs.tally = tally;
    inputs.toneTable = &testToneTable();
    inputs.frameCount = kTick;
  }

  // Two ticks of mixing: one whole frame.
  void mixFrame() {
    for (int segment = 0; segment < 2; ++segment) {
      mix.beginTick(tick++, kTick, 3, false);
      for (std::size_t t = 0; t < 2; ++t) talkers[t].segment = std::span<const float>(voices[t]).subspan(offset, kTick);
      buildListenerMix(mix, settings, 2, talkers, inputs);
      offset = (offset + kTick) % voiceLength;
    }
  }

  EngineTables tables;
  ToneSnapshot tones;
  std::unique_ptr<ChannelMixBus> bus;
  std::vector<std::array<float, kFrameLength>> inputRows;
  std::array<std::uint8_t, kChannelCount> gateOpen{};
  TallyArray tally{};
  std::vector<std::vector<float>> voices;
  std::size_t voiceLength = kSecond;
  std::vector<TalkerFrame> talkers;
  ListenerSettings settings;
  MixTickInputs inputs;
  ListenerMix mix{0};
  std::uint16_t tick = 0;
  std::size_t offset = 0;
};

// One 20 ms frame per iteration: two ticks of mixing, then (unless the
// argument is 0) the coding and the packet.
void BM_ListenerMixAndEncode(benchmark::State& state) {
  const bool encode = state.range(0) != 0;
  OneListener listener;
  MixEncoder encoder(0.0);
  const FrameContext context{.timeStamp = 0, .userChange = 0, .sampleRate = 48000, .tickHasInput = true};
  std::size_t bytes = 0;
  for (auto _ : state) {
    listener.mixFrame();
    if (!encode) {
      bytes += listener.mix.mergedFrame().size();
      continue;
    }
    encoder.encodeFrame(listener.mix, context);
    bytes += encoder.finishAudioPacket(0.0, {}).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenerMixAndEncode)->ArgName("encode")->Arg(0)->Arg(1);

// One listener's mix (no coding) when all of a tick's talk it hears is on
// one channel, the talkers already merged into that channel's buffer, as
// most listeners of a busy show hear. At 0 dB (`volume` 32) the listener
// takes the channel's buffer whole; at any other volume with two or more
// talkers it adds each talker scaled, as its own volume demands exactly.
void BM_ListenerOneChannel(benchmark::State& state) {
  const auto talkerCount = static_cast<std::size_t>(state.range(0));
  const auto volume = static_cast<std::int32_t>(state.range(1));
  EngineTables tables = EngineTables::defaults();
  const ToneSnapshot tones = ToneSnapshot::allOff();
  auto bus = std::make_unique<ChannelMixBus>();
  const OutputRouting routing = OutputRouting::build(tables);
  std::vector<std::vector<float>> voices;
  std::vector<TalkerFrame> talkers(talkerCount + 1);
  for (std::size_t t = 0; t < talkerCount; ++t) {
    voices.push_back(sineWave(500.0 + 113.0 * static_cast<double>(t), kTick, 0.1f));
    talkers[t].userID = static_cast<int>(t);
    talkers[t].hasDataToSend = true;
    talkers[t].transmitMask = maskOf({0});
    talkers[t].segment = voices.back();
  }
  std::vector<std::uint32_t> indices(talkers.size());
  const ActiveTalkers active = listActiveTalkers(talkers, indices);
  bus->clear();
  MergeTick merge;
  merge.frameCount = kTick;
  merge.tables = &tables;
  merge.tones = &tones;
  merge.routing = &routing;
  merge.active = active;
  mergeTalkers(talkers, merge, *bus);
  std::vector<std::array<float, kFrameLength>> inputRows(kDeviceChannelCount);
  std::array<std::uint8_t, kChannelCount> gateOpen{};
  TallyArray tally{};
  const MixTickInputs inputs = testing::tickInputs(tables, tones, *bus, inputRows, gateOpen, tally, 0.0, kTick, active);
  ListenerSettings settings;
  settings.receiveMask = maskOf({0, 1});
  settings.allowedReceiveMask = maskOf({0, 1});
  settings.channelVolumes[0] = volume;
  ListenerMix mix(0);
  std::uint16_t tick = 0;
  for (auto _ : state) {
    mix.beginTick(tick++, kTick, 3, false);
    buildListenerMix(mix, settings, talkerCount, talkers, inputs);
    benchmark::DoNotOptimize(mix.mergedFrame().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenerOneChannel)
    ->ArgNames({"talkers", "volume"})
    ->Args({2, 32})
    ->Args({2, 26})
    ->Args({8, 32})
    ->Args({8, 26});

// The same mixed frames coded by a bare libopus coder of the same settings
// (one second of them, mixed before the timing starts).
void BM_BareOpusEncode(benchmark::State& state) {
  OneListener listener;
  std::vector<std::array<float, kFrameLength>> frames(listener.voiceLength / kFrameLength);
  for (auto& frame : frames) {
    listener.mixFrame();
    clipToFullScale(listener.mix.mergedFrame(), frame);
  }
  OpusMonoEncoder encoder;
  std::array<std::uint8_t, kMaxMainOpusPayload> packet{};
  int bytes = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    bytes += encoder.encode(frames[next], packet);
    next = (next + 1) % frames.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOpusEncode);

// Both sides in one loop, so the figure is a ratio measured side by side:
// each iteration mixes and codes one frame for the listener (its packet
// included), then codes the very same mixed frame with a bare libopus coder
// of the same settings; each side is timed on this thread's CPU clock.
// `vs_bare` is the listener's cost over the bare coding.
void BM_ListenerVersusBareEncode(benchmark::State& state) {
  OneListener listener(state.range(0) != 0);
  ModeCount modes;
  MixEncoder encoder(0.0);
  OpusMonoEncoder bare;
  std::array<std::uint8_t, kMaxMainOpusPayload> packet{};
  std::array<float, kFrameLength> clipped{};
  const FrameContext context{.timeStamp = 0, .userChange = 0, .sampleRate = 48000, .tickHasInput = true};
  double listenerSeconds = 0;
  double bareSeconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    listener.mixFrame();
    encoder.encodeFrame(listener.mix, context);
    bytes += encoder.finishAudioPacket(0.0, {}).size();
    const double mixed = threadCpuSeconds();
    clipToFullScale(listener.mix.mergedFrame(), clipped);
    const double bareStart = threadCpuSeconds();
    const int bareLength = bare.encode(clipped, packet);
    bareSeconds += threadCpuSeconds() - bareStart;
    if (bareLength > 0) {
      bytes += static_cast<std::size_t>(bareLength);
      modes.add(packet[0]);
    }
    listenerSeconds += mixed - start;
  }
  benchmark::DoNotOptimize(bytes);
  const auto frames = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["listener_us"] = 1e6 * listenerSeconds / frames;
  state.counters["bare_us"] = 1e6 * bareSeconds / frames;
  state.counters["vs_bare"] = bareSeconds > 0 ? listenerSeconds / bareSeconds : 0.0;
  modes.report(state);
}
BENCHMARK(BM_ListenerVersusBareEncode)->ArgName("signal")->Arg(1)->Arg(0)->MinTime(3.0);

// ---- Whole ticks ------------------------------------------------------------------

// N sessions of which the first M talk (each on one of four channels);
// everyone listens to the four channels (and, with tones, takes the default
// feed). Each
// iteration is one 480-sample tick: the talkers' rings get this tick's audio
// (as their receive queues would; with speech, only while the talker's
// push-to-talk burst lasts), then the merge, listener and coding passes run
// on `threads` threads (the calling one included); about half the listeners
// complete a frame per tick. `share` 1 lets listeners who hear the same
// frame share its coding (here every listener that does not talk hears the
// same mix); 0 codes every listener alone.
//
// `cpu_per_frame_us` is the CPU time of the whole process over the timed
// loop divided by the frames sent: the full cost of one listener's frame.
// `bare_us` is the bare libopus coding of the frames one listener (the
// first that does not talk) was sent, recorded in the loop and coded after
// it, in order and reset where the listener's coder was, by a fresh coder of
// the same settings (best of three passes); `vs_bare` is the ratio (with
// sharing it falls well below 1). Each talker is on one of four channels and
// every listener hears all four, so each listener adds its talkers one by
// one: the costlier of the two ways a mix is built (talvo-load covers the
// other, one channel taken whole).
void BM_TickListenersTalkers(benchmark::State& state) {
  const auto listeners = static_cast<std::size_t>(state.range(0));
  const auto talkerCount = static_cast<std::size_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  const bool speak = state.range(3) != 0;
  const bool share = state.range(4) != 0;
  std::unique_ptr<WorkerPool> pool = threads > 1 ? std::make_unique<WorkerPool>(threads - 1) : nullptr;

  TickHarness harness(listeners);
  harness.shareCoding = share;
  harness.tables.groupChannels[0] = {0, 1, 2, 3, 4, 5};
  harness.tables.defaultFeedIndex = 0;
  harness.tables.feedSource[0] = 3;
  const auto feed = sineWave(400.0, kFrameLength, 0.2f);
  std::copy(feed.begin(), feed.end(), harness.inputRows[3].begin());

  const std::size_t recorded = talkerCount < listeners ? talkerCount : 0;
  std::vector<std::array<float, kFrameLength>> record(4096);
  std::vector<std::uint8_t> resetBefore(record.size(), 0);
  std::size_t recordedFrames = 0;
  std::size_t bytes = 0;
  std::size_t packets = 0;
  ModeCount modes;
  harness.sink = [&](HarnessUser& user, ByteSpan packet) {
    bytes += packet.size();
    ++packets;
    const std::size_t payloadAt = kHeaderLength + static_cast<std::size_t>(user.encoder.sendAudioOffset());
    const std::size_t mainLength = packet[19] | (std::size_t{packet[20]} << 8);
    if (mainLength > 0 && payloadAt < packet.size()) modes.add(packet[payloadAt]);
    if (static_cast<std::size_t>(user.userID) == recorded && recordedFrames < record.size()) {
      // The first packet after a pause comes from a reset coder.
      resetBefore[recordedFrames] = (packet[16] & 0x80) != 0 ? 1 : 0;
      clipToFullScale(user.mix.mergedFrame(), record[recordedFrames++]);
    }
  };

  const float level = 0.3f / std::sqrt(static_cast<float>(std::max<std::size_t>(talkerCount, 1)));
  const std::size_t voiceLength = speak ? 8 * kSecond : kSecond;
  std::vector<std::vector<float>> voices;
  std::vector<speech::TalkBursts> bursts;
  ClientHeaderFields fields;
  fields.latency = 3;
  for (std::size_t i = 0; i < listeners; ++i) {
    HarnessUser& user = harness.addUser("user" + std::to_string(i), 0.0);
    user.settings.receiveMask = maskOf({0, 1, 2, 3});
    user.settings.allowedReceiveMask = maskOf({0, 1, 2, 3});
    // The feed is a tone: with speech nobody takes it (it would pull the
    // coders out of the speech modes).
    user.settings.programVolume = speak ? 0 : 32;
    if (i >= talkerCount) continue;
    user.transmitMask = maskOf({static_cast<int>(i % 4)});
    voices.push_back(voiceOf(i, speak, voiceLength + kFrameLength, level));
    bursts.emplace_back(static_cast<std::uint32_t>(i));
    // Three coded frames end the talker's pre-buffering.
    OpusMonoEncoder coder;
    for (int p = 0; p < 3; ++p) {
      std::vector<std::uint8_t> payload(600);
      payload.resize(static_cast<std::size_t>(coder.encode(
          std::span(voices.back()).subspan(static_cast<std::size_t>(p) * kFrameLength, kFrameLength), payload)));
      fields.sequence = static_cast<std::uint16_t>(p);
      user.jitter.receive(testing::clientAudioPacket(fields, payload), 0.02 * (p + 1), 48000);
    }
  }

  double now = 1.0;
  std::size_t ticks = 0;
  std::size_t offset = 3 * kFrameLength;
  // The first ticks size the harness's tables: they are not counted.
  for (int t = 0; t < 2; ++t) harness.runTick(now += 0.01, kTick, true, pool.get());
  const std::size_t allocationsBefore = talvo::testing::allocationCount();
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    const std::uint64_t frame = ticks / 2;
    for (std::size_t t = 0; t < talkerCount; ++t) {
      // Tones talk all the time; speech in push-to-talk bursts.
      if (speak && !bursts[t].talking(frame)) continue;
      harness.users[t]->jitter.copyToAudioBuffer(
          std::span<const float>(voices[t]).subspan(offset % voiceLength, kTick));
    }
    offset += kTick;
    now += 0.01;
    harness.runTick(now, kTick, true, pool.get());
    ++ticks;
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  const std::size_t allocations = talvo::testing::allocationCount() - allocationsBefore;
  benchmark::DoNotOptimize(bytes);

  // The lowest of three passes: the machine can slow a pass, never speed it.
  double bareSeconds = 0;
  for (int pass = 0; pass < 3; ++pass) {
    OpusMonoEncoder bare;
    std::array<std::uint8_t, kMaxMainOpusPayload> packet{};
    const double bareStart = threadCpuSeconds();
    int bareBytes = 0;
    for (std::size_t f = 0; f < recordedFrames; ++f) {
      if (resetBefore[f] != 0) bare.reset();
      bareBytes += bare.encode(record[f], packet);
    }
    const double spent = threadCpuSeconds() - bareStart;
    benchmark::DoNotOptimize(bareBytes);
    if (pass == 0 || spent < bareSeconds) bareSeconds = spent;
  }

  const double cpuPerFrame = packets > 0 ? cpu / static_cast<double>(packets) : 0.0;
  const double barePerFrame = recordedFrames > 0 ? bareSeconds / static_cast<double>(recordedFrames) : 0.0;
  const auto tickCount = static_cast<double>(std::max<std::size_t>(ticks, 1));
  state.counters["allocs_per_tick"] = benchmark::Counter(static_cast<double>(allocations) / tickCount);
  state.counters["frames_per_tick"] = benchmark::Counter(static_cast<double>(packets) / tickCount);
  state.counters["cpu_per_frame_us"] = 1e6 * cpuPerFrame;
  state.counters["bare_us"] = 1e6 * barePerFrame;
  state.counters["vs_bare"] = barePerFrame > 0 ? cpuPerFrame / barePerFrame : 0.0;
  modes.report(state);
}
BENCHMARK(BM_TickListenersTalkers)
    ->ArgNames({"listeners", "talkers", "threads", "signal", "share"})
    ->Args({8, 2, 1, 1, 0})
    ->Args({8, 2, 2, 1, 0})
    ->Args({64, 8, 2, 1, 0})
    ->Args({64, 8, 2, 1, 1})
    ->Args({128, 8, 2, 1, 0})
    ->Args({128, 8, 2, 1, 1})
    ->Args({128, 32, 2, 0, 0})
    ->Args({64, 8, 2, 0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
