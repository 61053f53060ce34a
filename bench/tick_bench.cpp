// The mixing tick's audio work: one listener's mix and coding against the
// bare Opus coding of the same frame at the same settings, and whole ticks
// (merge, listener mixes, coding) of N listeners and M talkers over the
// worker pool. Every tick benchmark also counts the allocations its timed
// loop made (allocs_per_tick), which must stay 0.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "../tests/engine/AudioTestSupport.h"
#include "../tests/support/CountingAllocator.h"

namespace talvo {
namespace {

using testing::HarnessUser;
using testing::maskOf;
using testing::sineWave;
using testing::TickHarness;

constexpr int kTick = 480;

// ---- One listener ---------------------------------------------------------------

// A listener hearing two talkers on its channels and a device-input feed.
struct OneListener {
  OneListener()
      : tables(EngineTables::defaults()), tones(ToneSnapshot::allOff()), bus(std::make_unique<ChannelMixBus>()) {
    tables.groupChannels[0] = {0, 1, 2, 3, 4, 5};
    tables.defaultFeedIndex = 0;
    tables.feedSource[0] = 3;
    bus->clear();
    inputRows.resize(kDeviceChannelCount);
    const auto feed = sineWave(440.0, kFrameLength, 0.3f);
    std::copy(feed.begin(), feed.end(), inputRows[3].begin());
    voices = {sineWave(1000.0, kFrameLength, 0.4f), sineWave(330.0, kFrameLength, 0.4f)};
    talkers.resize(3);
    for (std::size_t t = 0; t < 2; ++t) {
      talkers[t].userID = static_cast<int>(t);
      talkers[t].hasDataToSend = true;
      talkers[t].transmitMask = maskOf({static_cast<int>(t)});
    }
    settings.receiveMask = maskOf({0, 1, 2});
    settings.allowedReceiveMask = maskOf({0, 1, 2});
    settings.programVolume = 32;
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
      for (std::size_t t = 0; t < 2; ++t) {
        talkers[t].segment =
            std::span<const float>(voices[t]).subspan(static_cast<std::size_t>(segment) * kTick, kTick);
      }
      buildListenerMix(mix, settings, 2, talkers, inputs);
    }
  }

  EngineTables tables;
  ToneSnapshot tones;
  std::unique_ptr<ChannelMixBus> bus;
  std::vector<std::array<float, kFrameLength>> inputRows;
  std::array<std::uint8_t, kChannelCount> gateOpen{};
  TallyArray tally{};
  std::vector<std::vector<float>> voices;
  std::vector<TalkerFrame> talkers;
  ListenerSettings settings;
  MixTickInputs inputs;
  ListenerMix mix{0};
  std::uint16_t tick = 0;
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

// The same mixed frame coded by a bare libopus coder of the same settings.
void BM_BareOpusEncode(benchmark::State& state) {
  OneListener listener;
  listener.mixFrame();
  const std::vector<float> frame(listener.mix.mergedFrame().begin(), listener.mix.mergedFrame().end());
  OpusMonoEncoder encoder;
  std::array<std::uint8_t, kMaxMainOpusPayload> packet{};
  int bytes = 0;
  for (auto _ : state) bytes += encoder.encode(frame, packet);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOpusEncode);

// ---- Whole ticks ------------------------------------------------------------------

// N sessions of which the first M talk (each on one of four channels);
// everyone listens to the four channels and takes the default feed. Each
// iteration is one 480-sample tick: the talkers' rings get this tick's audio
// (as their receive queues would), then the merge, listener and coding
// passes run; about half the listeners complete a frame per tick.
void BM_TickListenersTalkers(benchmark::State& state) {
  const auto listeners = static_cast<std::size_t>(state.range(0));
  const auto talkerCount = static_cast<std::size_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  std::unique_ptr<WorkerPool> pool = threads > 0 ? std::make_unique<WorkerPool>(threads) : nullptr;

  TickHarness harness(listeners);
  harness.tables.groupChannels[0] = {0, 1, 2, 3, 4, 5};
  harness.tables.defaultFeedIndex = 0;
  harness.tables.feedSource[0] = 3;
  const auto feed = sineWave(440.0, kFrameLength, 0.3f);
  std::copy(feed.begin(), feed.end(), harness.inputRows[3].begin());
  std::size_t bytes = 0;
  std::size_t packets = 0;
  harness.sink = [&bytes, &packets](HarnessUser&, ByteSpan packet) {
    bytes += packet.size();
    ++packets;
  };

  std::vector<std::vector<float>> voices;
  ClientHeaderFields fields;
  fields.latency = 3;
  for (std::size_t i = 0; i < listeners; ++i) {
    HarnessUser& user = harness.addUser("user" + std::to_string(i), 0.0);
    user.settings.receiveMask = maskOf({0, 1, 2, 3});
    user.settings.allowedReceiveMask = maskOf({0, 1, 2, 3});
    user.settings.programVolume = 32;
    if (i >= talkerCount) continue;
    user.transmitMask = maskOf({static_cast<int>(i % 4)});
    voices.push_back(sineWave(200.0 + 50.0 * static_cast<double>(i), 2 * kFrameLength, 0.3f));
    // Three coded frames end the talker's pre-buffering.
    OpusMonoEncoder coder;
    for (int p = 0; p < 3; ++p) {
      std::vector<std::uint8_t> payload(600);
      payload.resize(static_cast<std::size_t>(coder.encode(std::span(voices.back()).first(kFrameLength), payload)));
      fields.sequence = static_cast<std::uint16_t>(p);
      user.jitter.receive(testing::clientAudioPacket(fields, payload), 0.02 * (p + 1), 48000);
    }
  }

  double now = 1.0;
  std::size_t ticks = 0;
  const std::size_t allocationsBefore = talvo::testing::allocationCount();
  for (auto _ : state) {
    for (std::size_t t = 0; t < talkerCount; ++t) {
      const auto offset = (ticks % 4) * static_cast<std::size_t>(kTick);
      harness.users[t]->jitter.copyToAudioBuffer(std::span<const float>(voices[t]).subspan(offset, kTick));
    }
    now += 0.01;
    harness.runTick(now, kTick, true, pool.get());
    ++ticks;
  }
  const std::size_t allocations = talvo::testing::allocationCount() - allocationsBefore;
  benchmark::DoNotOptimize(bytes);
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(std::max<std::size_t>(ticks, 1)));
  state.counters["frames_per_tick"] =
      benchmark::Counter(static_cast<double>(packets) / static_cast<double>(std::max<std::size_t>(ticks, 1)));
  state.counters["listeners_per_s"] =
      benchmark::Counter(static_cast<double>(ticks * listeners), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TickListenersTalkers)
    ->ArgNames({"listeners", "talkers", "threads"})
    ->Args({8, 2, 0})
    ->Args({8, 2, 2})
    ->Args({32, 4, 2})
    ->Args({64, 8, 0})
    ->Args({64, 8, 2})
    ->Args({128, 16, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
