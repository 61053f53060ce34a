// talvo-load: N simulated clients on 127.0.0.1, each talking its own tone in
// real Opus packets every 20 ms while listening to channel 1 of group 0 (so
// each hears the mix of all the others), then a report of the frames each
// received, the frames lost on the way (sequence gaps) and the server's
// tick load.
//
//   talvo-load [--clients N] [--seconds S]
//
// The server runs in this process on 127.0.0.1 (free port, no announcement)
// with one account per client. "Tick busy" is the real time a tick took
// from start to end; "process CPU" covers the whole process, the clients'
// coding included.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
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

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SimulatedClient {
  std::unique_ptr<TalvoClient> client;
  OpusMonoEncoder coder;
  double frequency = 0;
  std::uint64_t phase = 0;
  std::uint16_t sequence = 0;
  std::uint64_t framesReceived = 0;
  std::uint64_t framesLost = 0;
  std::optional<std::uint16_t> lastSequence;

  void talk() {
    std::array<float, kFrame> samples{};
    for (float& s : samples) {
      s = 0.3f *
          static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(phase++) / 48000.0));
    }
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

}  // namespace

int main(int argc, char** argv) {
  int clients = 8;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--clients") {
      clients = std::atoi(argv[i + 1]);
    } else if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fputs("usage: talvo-load [--clients N] [--seconds S]\n", stderr);
      return 2;
    }
  }
  if (clients < 1 || clients > 1000 || seconds <= 0) {
    std::fputs("talvo-load: --clients must be 1..1000 and --seconds positive\n", stderr);
    return 2;
  }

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
                                           .udpPort = std::uint16_t{0}});
  if (!main.drainUntil([&] { return engine.boundPort() != 0; }, 5s)) {
    std::fputs("talvo-load: the server did not open its port\n", stderr);
    return 1;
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
    sim->frequency = 300.0 + 37.0 * i;
    LoginCredentials credentials;
    credentials.name = users[static_cast<std::size_t>(i)].userName();
    credentials.password = users[static_cast<std::size_t>(i)].password();
    if (engine.enableEncryption() && !sim->client->exchangeKeys(5s)) {
      std::fprintf(stderr, "talvo-load: client %d could not exchange keys\n", i);
      return 1;
    }
    const auto reply = sim->client->login(credentials, 5s);
    if (!reply || reply->status != 0) {
      std::fprintf(stderr, "talvo-load: client %d could not log in (status %d)\n", i, reply ? reply->status : -1);
      return 1;
    }
    ClientHeaderFields fields;
    fields.receiveMask = 0x01;
    sim->client->sendKeepalive(fields, {.activeGroup = 0});
    simulated.push_back(std::move(sim));
  }

  engine.startMixingTick();
  const double cpuBefore = processCpuSeconds();
  const MixingTickStats before = engine.mixingTick().stats();
  const auto start = std::chrono::steady_clock::now();
  const auto frames = static_cast<long>(seconds * 50);
  for (long f = 0; f < frames; ++f) {
    std::this_thread::sleep_until(start + f * 20ms);
    for (auto& sim : simulated) sim->talk();
    for (auto& sim : simulated) sim->listen();
    main.drain();
  }
  std::this_thread::sleep_for(100ms);
  for (auto& sim : simulated) sim->listen();
  const MixingTickStats after = engine.mixingTick().stats();
  const double cpu = processCpuSeconds() - cpuBefore;
  const auto ticks = static_cast<double>(after.ticks - before.ticks);

  std::printf("clients %d, %.1f s, %ld frames sent per client\n", clients, seconds, frames);
  std::printf("%-8s %10s %10s %10s\n", "client", "tone Hz", "received", "lost");
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  for (int i = 0; i < clients; ++i) {
    const auto& sim = *simulated[static_cast<std::size_t>(i)];
    std::printf("%-8d %10.0f %10llu %10llu\n", i, sim.frequency, static_cast<unsigned long long>(sim.framesReceived),
                static_cast<unsigned long long>(sim.framesLost));
    received += sim.framesReceived;
    lost += sim.framesLost;
  }
  std::printf("total received %llu, lost %llu (%.2f%%)\n", static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(lost),
              received + lost > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(received + lost) : 0.0);
  std::printf("ticks %.0f, tick busy mean %.1f us, max %.1f us; process CPU %.1f us per tick (clients included)\n",
              ticks, ticks > 0 ? 1e6 * (after.busySecondsTotal - before.busySecondsTotal) / ticks : 0.0,
              1e6 * after.busySecondsMax, ticks > 0 ? 1e6 * cpu / ticks : 0.0);
  return 0;
}
