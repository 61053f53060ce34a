// A device block's way to the listeners: from the input callback's arrival
// of a 480-frame block (10 ms at 48 kHz) to the tick's packets leaving for a
// logged-in listener on 127.0.0.1 who hears the block's channel.
//
//   BM_DeviceBlockToPacketsInline   the block and its tick on one thread
//                                   (the callback, the request ring, the
//                                   tick with its mix, coding and send)
//   BM_DeviceBlockToPacketsPumped   the real hand-off: the callback wakes
//                                   the tick pump, which runs the tick on
//                                   the engine queue; timed until the tick
//                                   is done
//
// Both report allocs_per_block: allocations the device callback itself made
// (must stay 0), and block_ms, the block's own length, beside the time.
// listener_logged_in says whether the listener's login succeeded (the run
// stops with an error otherwise: without a listener the figure would leave
// out the mix, coding and send it is about); packets counts what was sent.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "../tests/engine/AudioTestSupport.h"
#include "../tests/engine/TestConfiguration.h"
#include "../tests/support/CountingAllocator.h"
#include "client/TalvoClient.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/MixingTick.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

std::vector<VirtualDeviceSpec> deskDevice() {
  VirtualDeviceSpec desk;
  desk.uid = "desk";
  desk.name = "Desk";
  desk.inputChannels = 2;
  return {desk};
}

struct DeviceRun {
  explicit DeviceRun(bool manualTicks) : pool(2), backend(deskDevice()) {
    backend.setInputSamples("desk", 0, testing::sineWave(1000.0, kFrameLength));
    ZRKUserPreference preference;
    preference.audioInputDevice = "Desk";
    engine =
        std::make_unique<ZRKAudioHandler>(nullptr, preference,
                                          EngineEnvironment{.mainExecutor = main,
                                                            .ioPool = pool,
                                                            .clock = clock(manualTicks),
                                                            .hostName = std::string("bench"),
                                                            .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                                            .udpPort = std::uint16_t{0},
                                                            .mixWorkers = 1,
                                                            .audioBackend = &backend,
                                                            .manualDeviceTicks = manualTicks});
    testing::TestConfiguration::standard().pushTo(*engine);
    main.drainUntil([&] { return engine->boundPort() != 0; }, 5s);
    // The configuration is applied on the engine queue: the tables are
    // changed only after it, or the users it brings would be lost.
    engine->engineQueue().sync([] {});
    main.drain();
    EngineTables tables = *engine->tables();
    tables.inputMap[0] = 0;
    tables.inputUsed[0] = 1;
    engine->publishTables(std::make_shared<const EngineTables>(tables));
    TalvoClient::Options options;
    options.port = engine->boundPort();
    listener = std::make_unique<TalvoClient>(options);
    // A session begins with the key exchange while encryption is on (the
    // default), as a real client's does.
    if (engine->enableEncryption()) ok = listener->exchangeKeys(5s);
    const bool keysReady = ok || !engine->enableEncryption();
    ok = false;
    // The socket may be bound a moment before it receives.
    LoginCredentials credentials;
    credentials.name = "dave";
    credentials.password = "lock4444";
    for (int attempt = 0; keysReady && attempt < 3 && !ok; ++attempt) {
      const auto reply = listener->login(credentials, 5s);
      main.drain();
      ok = reply && reply->status == 0;
    }
    ok = ok && keepAlive();
    std::this_thread::sleep_for(50ms);
    engine->startMixingTick();
  }
  ~DeviceRun() {
    engine.reset();
    main.drain();
  }
  Clock& clock(bool manualTicks) {
    if (manualTicks) return manualClock;
    return SystemClock::shared();
  }
  // The listener hears Talk A; sent again now and then, so that its session
  // does not time out over a long run of the manual clock.
  bool keepAlive() {
    ClientHeaderFields fields;
    fields.receiveMask = 0x01;
    return listener->sendKeepalive(fields, {.activeGroup = 0});
  }
  void drainListener() {
    while (listener->receiveRaw(0ms)) {
    }
  }

  IoContextPool pool;
  HeadlessMainExecutor main;
  ManualClock manualClock;
  VirtualAudioBackend backend;
  std::unique_ptr<ZRKAudioHandler> engine;
  std::unique_ptr<TalvoClient> listener;
  bool ok = false;
};

void BM_DeviceBlockToPacketsInline(benchmark::State& state) {
  DeviceRun run(true);
  state.counters["listener_logged_in"] = run.ok ? 1 : 0;
  if (!run.ok) {
    state.SkipWithError("the listener could not log in");
    return;
  }
  std::size_t callbackAllocations = 0;
  std::uint64_t blocks = 0;
  double handOffTotal = 0;
  for (auto _ : state) {
    run.manualClock.advance(10ms);
    const std::size_t before = testing::allocationCountOnThisThread();
    run.backend.pump("desk");
    callbackAllocations += testing::allocationCountOnThisThread() - before;
    run.engine->deviceIO().runPendingTicks();
    handOffTotal += run.engine->deviceIO().counters().lastBlockToPacketsSeconds;
    ++blocks;
    if (blocks % 50 == 0) {
      state.PauseTiming();
      run.drainListener();
      run.keepAlive();
      run.engine->engineQueue().sync([] {});
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_block"] = static_cast<double>(callbackAllocations) / static_cast<double>(blocks);
  state.counters["block_ms"] = 10.0;
  state.counters["arrival_to_sent_us"] = 1e6 * handOffTotal / static_cast<double>(blocks);
  state.counters["packets_per_block"] =
      static_cast<double>(run.engine->mixingTick().stats().audioPacketsSent) / static_cast<double>(blocks);
}
BENCHMARK(BM_DeviceBlockToPacketsInline)->Unit(benchmark::kMicrosecond);

void BM_DeviceBlockToPacketsPumped(benchmark::State& state) {
  DeviceRun run(false);
  state.counters["listener_logged_in"] = run.ok ? 1 : 0;
  if (!run.ok) {
    state.SkipWithError("the listener could not log in");
    return;
  }
  const std::uint64_t packetsBefore = run.engine->mixingTick().stats().audioPacketsSent;
  AudioDeviceIO& devices = run.engine->deviceIO();
  // The first block stops the fallback timer; from then on only blocks tick.
  run.backend.pump("desk");
  while (devices.counters().deviceTicks == 0) std::this_thread::yield();
  std::size_t callbackAllocations = 0;
  std::uint64_t blocks = 0;
  double handOffTotal = 0;
  for (auto _ : state) {
    const std::uint64_t ticked = devices.counters().deviceTicks;
    const std::size_t before = testing::allocationCountOnThisThread();
    run.backend.pump("desk");
    callbackAllocations += testing::allocationCountOnThisThread() - before;
    while (devices.counters().deviceTicks == ticked) std::this_thread::yield();
    handOffTotal += devices.counters().lastBlockToPacketsSeconds;
    ++blocks;
    if (blocks % 50 == 0) {
      state.PauseTiming();
      run.drainListener();
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_block"] = static_cast<double>(callbackAllocations) / static_cast<double>(blocks);
  state.counters["block_ms"] = 10.0;
  state.counters["arrival_to_sent_us"] = 1e6 * handOffTotal / static_cast<double>(blocks);
  state.counters["packets_per_block"] =
      static_cast<double>(run.engine->mixingTick().stats().audioPacketsSent - packetsBefore) /
      static_cast<double>(blocks);
}
BENCHMARK(BM_DeviceBlockToPacketsPumped)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
