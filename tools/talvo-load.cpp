// talvo-load: simulated clients on 127.0.0.1 against a server in this
// process, for measuring what the mixing tick carries.
//
//   talvo-load [--clients N] [--talkers M] [--threads T] [--seconds S]
//   talvo-load --capacity [--talkers M] [--threads T] [--seconds S]
//
// Every client listens to channel 1 of group 0; the first M (all by default)
// also talk on it, each its own continuous tone in real Opus packets every
// 20 ms, so a listener hears the mix of every talker but itself. The tick's
// passes run on T threads (the tick's own included). After two seconds of
// warm-up, a window of S seconds is measured: the frames each listener
// received, the frames lost on the way (sequence gaps), ticks that overran
// their 10 ms period or were skipped, and the tick's busy time.
//
// A load is "carried" when, in the window, no tick overran or was skipped,
// no listener lost a frame and every listener received every frame.
//
// --capacity first measures, in the same run, the bare libopus encode time
// of one frame of what a listener hears (the sum of the talkers' tones),
// coded by one encoder at the server's settings after a warm-up, and the
// encoder's ceiling T x 20 ms / that time: the most listeners T threads
// could code if they did nothing else. It then searches for the largest
// number of listeners carried, and prints both.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/TalvoClient.h"
#include "engine/MixingTick.h"
#include "engine/OpusCodec.h"
#include "engine/ZRKAudioHandler.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace {

using namespace std::chrono_literals;
using namespace talvo;

constexpr int kFrame = 960;
constexpr int kMaxClients = 900;
constexpr auto kWarmUp = 2s;

struct LoadOptions {
  int clients = 8;
  int talkers = -1;  // all
  unsigned threads = 2;
  double seconds = 10;
  bool capacity = false;
};

// Each talker's tone: its own frequency, at a level that keeps the sum of
// every talker near one voice's loudness instead of clipping.
double toneFrequency(int talker) { return 300.0 + 37.0 * talker; }
float toneAmplitude(int talkers) { return static_cast<float>(0.3 / std::sqrt(std::max(1, talkers))); }

float toneSample(int talker, int talkers, std::uint64_t sample) {
  return toneAmplitude(talkers) * static_cast<float>(std::sin(2.0 * std::numbers::pi * toneFrequency(talker) *
                                                              static_cast<double>(sample) / 48000.0));
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SimulatedClient {
  std::unique_ptr<TalvoClient> client;
  OpusMonoEncoder coder;
  int talkerIndex = -1;  // -1: listens only
  int talkers = 0;
  std::uint64_t phase = 0;
  std::uint16_t sequence = 0;
  std::uint64_t framesReceived = 0;
  std::uint64_t framesLost = 0;
  std::optional<std::uint16_t> lastSequence;

  void talk() {
    std::array<float, kFrame> samples{};
    for (float& s : samples) s = toneSample(talkerIndex, talkers, phase++);
    std::array<std::uint8_t, 600> payload{};
    const int length = coder.encode(samples, payload);
    if (length <= 0) return;
    ClientHeaderFields fields;
    fields.sequence = sequence;
    fields.timeStamp = static_cast<std::uint32_t>(sequence) * kFrame;
    fields.latency = 3;
    fields.transmitMask = 0x01;
    fields.receiveMask = 0x01;
    ++sequence;
    ClientAudio audio;
    audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
    client->sendAudio(fields, audio);
  }

  void keepalive() {
    ClientHeaderFields fields;
    fields.receiveMask = 0x01;
    client->sendKeepalive(fields, {.activeGroup = 0});
  }

  void listen() {
    while (auto packet = client->receivePacket(0ms)) {
      const auto audio = TalvoClient::parseServerAudio(*packet);
      if (!audio) continue;
      ++framesReceived;
      if (lastSequence) framesLost += static_cast<std::uint16_t>(audio->header.sequence - *lastSequence - 1);
      lastSequence = audio->header.sequence;
    }
  }
};

ZRKConfiguredUser loadAccount(int index) {
  ZRKConfiguredUser user;
  user.setUserName("load" + std::to_string(index));
  user.setPassword("loadpass" + std::to_string(index));
  user.setUserID(100 + index);
  ZRKConfiguredUserGroup membership(0);
  membership.setChannelTalk(0, true);
  membership.setChannelListen(0, true);
  user.setGroups({membership});
  user.setEnabled(true);
  return user;
}

struct RunResult {
  int clients = 0;
  int talkers = 0;
  long windowFrames = 0;
  std::uint64_t fewestReceived = 0;  // by any one listener in the window
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t overruns = 0;
  std::uint64_t missedTicks = 0;
  double ticks = 0;
  double busyMean = 0;
  double busyMax = 0;
  double processCpuPerTick = 0;
  bool loggedIn = false;

  bool carried() const {
    return loggedIn && overruns == 0 && missedTicks == 0 && lost == 0 &&
           fewestReceived + 1 >= static_cast<std::uint64_t>(windowFrames);
  }
};

RunResult runLoad(int clients, int talkers, unsigned threads, double seconds) {
  RunResult result;
  result.clients = clients;
  result.talkers = talkers;

  IoContextPool pool(2);
  HeadlessMainExecutor main;
  ZRKUserPreference preference;
  preference.sampleRateInt = 48000;
  ZRKAudioHandler engine(nullptr, preference,
                         EngineEnvironment{.mainExecutor = main,
                                           .ioPool = pool,
                                           .clock = SystemClock::shared(),
                                           .hostName = std::string("talvo-load"),
                                           .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                           .udpPort = std::uint16_t{0},
                                           .mixWorkers = threads});
  if (!main.drainUntil([&] { return engine.boundPort() != 0; }, 5s)) {
    std::fputs("talvo-load: the server did not open its port\n", stderr);
    return result;
  }

  ZRKConfiguredChannel channel;
  channel.setChannelNumber(0);
  channel.setFullLabel("Load");
  channel.setAbbreviation("LD");
  ZRKConfiguredGroup group;
  group.setGroupNumber(0);
  group.setGroupName("Load");
  group.setGroupChannelInt(0, 0);
  for (std::size_t k = 1; k < 6; ++k) group.setGroupChannelInt(k, -1);
  std::vector<ZRKConfiguredUser> users;
  for (int i = 0; i < clients; ++i) users.push_back(loadAccount(i));
  engine.newServerName("talvo-load");
  engine.setNewGroups({group});
  engine.setNewPossibleUsers(users, false);
  engine.setNewChannels({channel});
  engine.setUsedGPIO(users, {channel});
  engine.setNewPFs({});
  engine.generateUserJSON();

  std::vector<std::unique_ptr<SimulatedClient>> simulated;
  for (int i = 0; i < clients; ++i) {
    auto sim = std::make_unique<SimulatedClient>();
    TalvoClient::Options options;
    options.port = engine.boundPort();
    sim->client = std::make_unique<TalvoClient>(options);
    sim->talkerIndex = i < talkers ? i : -1;
    sim->talkers = talkers;
    LoginCredentials credentials;
    credentials.name = users[static_cast<std::size_t>(i)].userName();
    credentials.password = users[static_cast<std::size_t>(i)].password();
    if (engine.enableEncryption() && !sim->client->exchangeKeys(5s)) {
      std::fprintf(stderr, "talvo-load: client %d could not exchange keys\n", i);
      return result;
    }
    const auto reply = sim->client->login(credentials, 5s);
    if (!reply || reply->status != 0) {
      std::fprintf(stderr, "talvo-load: client %d could not log in (status %d)\n", i, reply ? reply->status : -1);
      return result;
    }
    sim->keepalive();
    simulated.push_back(std::move(sim));
  }
  result.loggedIn = true;

  engine.startMixingTick();
  const auto start = std::chrono::steady_clock::now();
  const long warmUpFrames = std::chrono::duration_cast<std::chrono::milliseconds>(kWarmUp).count() / 20;
  result.windowFrames = static_cast<long>(seconds * 50);
  std::vector<std::uint64_t> receivedBefore(simulated.size());
  std::vector<std::uint64_t> lostBefore(simulated.size());
  MixingTickStats before;
  double cpuBefore = 0;
  for (long f = 0; f < warmUpFrames + result.windowFrames; ++f) {
    if (f == warmUpFrames) {
      for (std::size_t i = 0; i < simulated.size(); ++i) {
        simulated[i]->listen();
        receivedBefore[i] = simulated[i]->framesReceived;
        lostBefore[i] = simulated[i]->framesLost;
      }
      engine.mixingTick().resetPeakBusy();
      before = engine.mixingTick().stats();
      cpuBefore = processCpuSeconds();
    }
    std::this_thread::sleep_until(start + f * 20ms);
    for (auto& sim : simulated) {
      if (sim->talkerIndex >= 0) {
        sim->talk();
      } else if (f % 50 == 0) {
        sim->keepalive();
      }
    }
    for (auto& sim : simulated) sim->listen();
    main.drain();
  }
  const MixingTickStats after = engine.mixingTick().stats();
  const double cpu = processCpuSeconds() - cpuBefore;
  // The last frames of the window are still on their way.
  std::this_thread::sleep_for(60ms);
  for (auto& sim : simulated) sim->listen();
  engine.mixingTick().stop();

  result.fewestReceived = UINT64_MAX;
  for (std::size_t i = 0; i < simulated.size(); ++i) {
    const std::uint64_t received = simulated[i]->framesReceived - receivedBefore[i];
    result.fewestReceived = std::min(result.fewestReceived, received);
    result.received += received;
    result.lost += simulated[i]->framesLost - lostBefore[i];
  }
  result.ticks = static_cast<double>(after.ticks - before.ticks);
  result.overruns = after.overruns - before.overruns;
  result.missedTicks = after.missedTicks - before.missedTicks;
  result.busyMean = result.ticks > 0 ? (after.busySecondsTotal - before.busySecondsTotal) / result.ticks : 0;
  result.busyMax = after.busySecondsMax;
  result.processCpuPerTick = result.ticks > 0 ? cpu / result.ticks : 0;
  return result;
}

void printRun(const RunResult& r) {
  std::printf(
      "%4d listeners (%d talking): %s  frames/listener %ld, fewest received %llu, lost %llu; "
      "ticks %.0f, overruns %llu, skipped %llu; tick busy mean %.0f us, max %.0f us; process CPU %.0f us/tick\n",
      r.clients, r.talkers, r.carried() ? "carried    " : "NOT carried", r.windowFrames,
      static_cast<unsigned long long>(r.fewestReceived), static_cast<unsigned long long>(r.lost), r.ticks,
      static_cast<unsigned long long>(r.overruns), static_cast<unsigned long long>(r.missedTicks), 1e6 * r.busyMean,
      1e6 * r.busyMax, 1e6 * r.processCpuPerTick);
  std::fflush(stdout);
}

// The bare encode time of one frame of what a listener hears: each talker's
// tone coded and decoded as the server receives it, summed, clipped, and coded frame
// after frame by one encoder of the server's settings. The first two seconds
// warm the coder up (its choices settle on the signal); the next five are
// timed on this thread's CPU clock.
double bareEncodeSeconds(int talkers) {
  std::vector<std::unique_ptr<OpusMonoEncoder>> talkerCoders;
  std::vector<std::unique_ptr<OpusMonoDecoder>> serverDecoders;
  for (int t = 0; t < talkers; ++t) {
    talkerCoders.push_back(std::make_unique<OpusMonoEncoder>());
    serverDecoders.push_back(std::make_unique<OpusMonoDecoder>());
  }
  OpusMonoEncoder encoder;
  std::array<float, kFrame> frame{};
  std::array<float, kFrame> voice{};
  std::array<std::uint8_t, kMaxMainOpusPayload> packet{};
  std::uint64_t sample = 0;
  auto nextFrame = [&] {
    frame.fill(0.0f);
    for (int t = 0; t < talkers; ++t) {
      for (int i = 0; i < kFrame; ++i) voice[static_cast<std::size_t>(i)] = toneSample(t, talkers, sample + i);
      const int length = talkerCoders[static_cast<std::size_t>(t)]->encode(voice, packet);
      if (length <= 0) continue;
      const int decoded = serverDecoders[static_cast<std::size_t>(t)]->decode(
          std::span<const std::uint8_t>(packet).first(static_cast<std::size_t>(length)), voice, false);
      for (int i = 0; i < std::min(decoded, kFrame); ++i)
        frame[static_cast<std::size_t>(i)] += voice[static_cast<std::size_t>(i)];
    }
    // The server's coder gets its mix clipped to full scale, and libopus
    // spends far longer on samples beyond it: code what the server codes.
    for (float& s : frame) s = std::clamp(s, -1.0f, 1.0f);
    sample += kFrame;
  };
  int bytes = 0;
  for (int f = 0; f < 100; ++f) {
    nextFrame();
    bytes += encoder.encode(frame, packet);
  }
  constexpr int kTimed = 250;
  double spent = 0;
  for (int f = 0; f < kTimed; ++f) {
    nextFrame();
    const double from = threadCpuSeconds();
    bytes += encoder.encode(frame, packet);
    spent += threadCpuSeconds() - from;
  }
  if (bytes <= 0) std::fputs("talvo-load: the bare encoder produced nothing\n", stderr);
  return spent / kTimed;
}

int findCapacity(const LoadOptions& options) {
  const int talkers = options.talkers < 0 ? 32 : options.talkers;
  const double bare = bareEncodeSeconds(talkers);
  const double ceiling = options.threads * 0.020 / bare;
  std::printf("bare libopus encode of one listener frame: %.1f us; encoder ceiling for %u threads: %.0f listeners\n",
              1e6 * bare, options.threads, ceiling);
  std::fflush(stdout);

  // Largest carried and smallest not carried so far.
  int carried = 0;
  int notCarried = std::min(kMaxClients + 1, static_cast<int>(std::ceil(ceiling * 1.1)) + 1);
  int next = std::clamp(static_cast<int>(ceiling * 0.8), std::max(talkers, 1), kMaxClients);
  while (notCarried - carried > std::max(2, static_cast<int>(ceiling * 0.02))) {
    const RunResult result = runLoad(next, std::min(talkers, next), options.threads, options.seconds);
    printRun(result);
    if (!result.loggedIn) return 1;
    if (result.carried()) {
      carried = next;
    } else {
      notCarried = next;
    }
    next = (carried + notCarried) / 2;
    if (next < std::max(talkers, 1)) break;
  }
  const double bareAfter = bareEncodeSeconds(talkers);
  std::printf("bare encode measured again after the search: %.1f us\n", 1e6 * bareAfter);
  std::printf("largest load carried: %d listeners (%d talking) on %u threads = %.0f%% of the encoder ceiling (%.0f)\n",
              carried, talkers, options.threads, ceiling > 0 ? 100.0 * carried / ceiling : 0.0, ceiling);
  return carried > 0 ? 0 : 1;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: talvo-load [--clients N] [--talkers M] [--threads T] [--seconds S]\n"
      "       talvo-load --capacity [--talkers M] [--threads T] [--seconds S]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--capacity") {
      options.capacity = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (option == "--clients") {
      options.clients = std::atoi(value);
    } else if (option == "--talkers") {
      options.talkers = std::atoi(value);
    } else if (option == "--threads") {
      options.threads = static_cast<unsigned>(std::atoi(value));
    } else if (option == "--seconds") {
      options.seconds = std::atof(value);
    } else {
      usage();
    }
  }
  if (options.clients < 1 || options.clients > kMaxClients || options.seconds <= 0 || options.threads < 1 ||
      options.threads > 64 || options.talkers > kMaxClients) {
    std::fprintf(stderr, "talvo-load: --clients and --talkers 1..%d, --threads 1..64, --seconds positive\n",
                 kMaxClients);
    return 2;
  }
  if (options.capacity) return findCapacity(options);

  const int talkers = options.talkers < 0 ? options.clients : std::min(options.talkers, options.clients);
  const RunResult result = runLoad(options.clients, talkers, options.threads, options.seconds);
  if (!result.loggedIn) return 1;
  printRun(result);
  return result.carried() ? 0 : 3;
}
