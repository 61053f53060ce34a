// Shared coding through the engine's own tick: two engines on 127.0.0.1,
// one sharing the coding of frames that listeners hear alike and one coding
// every listener alone, are driven by their manual clocks through the same
// show by real protocol clients. Every client must receive the very same
// packets from both, byte for byte. In the run listeners share codings,
// leave their group (a private call, a volume turned down) and start again
// from reset coders after pauses in the talk, so that a frame given to the
// wrong listener anywhere in the tick's passes shows in some listener's
// packets.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/OpusCodec.h"

namespace talvo::testing {
namespace {

// Three talkers and ten listeners on the "Crew" group (channels 0-2).
TestConfiguration showConfiguration() {
  TestConfiguration config = TestConfiguration::standard();
  config.users.push_back(account("tia", "talk1111", 21, {membership(0, 0x01, 0x00)}));
  config.users.push_back(account("tom", "talk2222", 22, {membership(0, 0x01, 0x00)}));
  config.users.push_back(account("tess", "talk3333", 23, {membership(0, 0x02, 0x00)}));
  int id = 31;
  for (const char* name : {"la", "lb", "lc", "ld", "le", "lf", "lg", "lh", "li", "lj"}) {
    config.users.push_back(account(name, std::string("hear") + name + "99", id++, {membership(0, 0x00, 0x07)}));
  }
  return config;
}

struct ListenerSeat {
  const char* name;
  std::uint8_t receiveMask;               // slots of the Crew group heard
  std::array<std::uint8_t, 8> volumes{};  // per slot; 0 keeps 0 dB
};

// Six listen to channel 0 alike (their frames complete on either of a
// frame's two ticks, so each tick has a group of them); one of them is
// called privately for a while and another turns channel 0 down half-way
// (both leave the group's shared coding). Others hear two channels, or
// channel 0 or 1 below 0 dB.
const std::vector<ListenerSeat>& seats() {
  static const std::vector<ListenerSeat> list = {
      {"la", 0x01, {}}, {"lb", 0x01, {}}, {"lc", 0x01, {}},         {"ld", 0x03, {}}, {"le", 0x01, {26, 0, 0}},
      {"lf", 0x02, {}}, {"lg", 0x01, {}}, {"lh", 0x03, {0, 26, 0}}, {"li", 0x01, {}}, {"lj", 0x01, {}},
  };
  return list;
}

struct TalkerPlan {
  const char* name;
  const char* password;
  std::uint8_t transmitMask;
  double frequency;
  int from;  // frames [from, to) are talked, with a pause in [pauseFrom, pauseTo)
  int to;
  int pauseFrom;
  int pauseTo;
};

const std::vector<TalkerPlan>& talkers() {
  static const std::vector<TalkerPlan> list = {
      {"tia", "talk1111", 0x01, 523.0, 0, 64, 26, 36},
      {"tom", "talk2222", 0x01, 1250.0, 14, 54, 30, 42},
      {"tess", "talk3333", 0x02, 780.0, 6, 68, 44, 47},
  };
  return list;
}

// Frames in which tess calls lb privately instead of talking on channel 1.
constexpr int kCallFrom = 18;
constexpr int kCallTo = 29;
// The frame at which lg turns channel 0 down.
constexpr int kTurnDownAt = 40;
constexpr int kFrames = 70;

bool isTickPacket(const Bytes& packet) {
  if (packet.size() < kHeaderLength) return false;
  const auto type = static_cast<PacketType>(packet[13]);
  return type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended ||
         type == PacketType::Keepalive;
}

// One engine and its clients, every tick packet each client received.
struct Stage {
  explicit Stage(bool share)
      : harness(std::make_unique<SessionHarness>(SessionOptions{.mixWorkers = 3, .shareCoding = share},
                                                 showConfiguration())) {
    for (const TalkerPlan& t : talkers()) {
      auto c = harness->client();
      const auto reply = c->login(credentials(t.name, t.password), kReplyWait);
      EXPECT_TRUE(reply && reply->status == 0) << t.name;
      clients[t.name] = std::move(c);
    }
    for (const ListenerSeat& seat : seats()) {
      const std::string name = seat.name;
      clients[name] = harness->listener(name, "hear" + name + "99", 0, seat.receiveMask);
      if (seat.volumes != std::array<std::uint8_t, 8>{}) setVolumes(name, seat.receiveMask, seat.volumes);
    }
    harness->engine->startMixingTick();
  }

  void setVolumes(const std::string& name, std::uint8_t receiveMask, const std::array<std::uint8_t, 8>& volumes) {
    TalvoClient& c = *clients.at(name);
    ClientHeaderFields fields;
    fields.receiveMask = receiveMask;
    EXPECT_TRUE(c.sendKeepalive(fields, {.activeGroup = 0, .channelVolumes = volumes}));
    keep(name, harness->barrier(c));
  }

  void keep(const std::string& name, std::vector<Bytes> packets) {
    for (Bytes& packet : packets) {
      if (isTickPacket(packet)) received[name].push_back(std::move(packet));
    }
  }

  // What reached the clients so far; with `toTheEnd`, everything the
  // server sent them (a loss probe comes back behind it).
  void drain(bool toTheEnd) {
    for (auto& [name, c] : clients) {
      while (auto packet = c->receivePacket(0ms)) {
        if (isTickPacket(*packet)) received[name].push_back(std::move(*packet));
      }
      if (toTheEnd) keep(name, harness->barrier(*c));
    }
  }

  std::unique_ptr<SessionHarness> harness;
  std::map<std::string, std::unique_ptr<TalvoClient>> clients;
  std::map<std::string, std::vector<Bytes>> received;
  std::uint64_t audioSent = 0;
};

TEST(TickSharedCodingTest, EveryClientGetsTheSamePacketsWithSharingOnAndOff) {
  Stage alone(false);
  Stage shared(true);
  std::vector<OpusMonoEncoder> coders(talkers().size());
  std::vector<std::vector<float>> tones;
  for (const TalkerPlan& t : talkers()) tones.push_back(sineWave(t.frequency, kFrameLength * kFrames, 0.3f));

  for (int f = 0; f < kFrames; ++f) {
    for (std::size_t k = 0; k < talkers().size(); ++k) {
      const TalkerPlan& t = talkers()[k];
      if (f < t.from || f >= t.to || (f >= t.pauseFrom && f < t.pauseTo)) continue;
      std::array<std::uint8_t, 600> payload{};
      const auto frame = std::span<const float>(tones[k]).subspan(std::size_t(f) * kFrameLength, kFrameLength);
      const int length = coders[k].encode(frame, payload);
      ASSERT_GT(length, 0);
      ClientHeaderFields fields;
      fields.sequence = static_cast<std::uint16_t>(f);
      fields.timeStamp = static_cast<std::uint32_t>(f) * kFrameLength;
      fields.latency = 3;
      fields.transmitMask = t.transmitMask;
      ClientAudio audio;
      audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
      const bool calls = std::string_view(t.name) == "tess" && f >= kCallFrom && f < kCallTo;
      if (calls) {
        audio.type = PacketType::AudioWithPrivateText;
        audio.privateTarget = ByteSpan(reinterpret_cast<const std::uint8_t*>("lb"), 2);
      }
      for (Stage* stage : {&alone, &shared}) {
        ASSERT_TRUE(stage->clients.at(t.name)->sendAudio(fields, audio));
        ++stage->audioSent;
      }
    }
    for (Stage* stage : {&alone, &shared}) {
      ASSERT_TRUE(stage->harness->waitForDecoded(stage->audioSent)) << "frame " << f;
      if (f == kTurnDownAt) stage->setVolumes("lg", 0x01, {24, 0, 0});
      stage->harness->clock.advance(20ms);
      stage->drain(false);
    }
  }
  for (Stage* stage : {&alone, &shared}) stage->drain(true);

  for (const auto& [name, packets] : alone.received) {
    SCOPED_TRACE(name);
    const std::vector<Bytes>& other = shared.received[name];
    ASSERT_EQ(packets.size(), other.size());
    for (std::size_t p = 0; p < packets.size(); ++p) {
      ASSERT_EQ(packets[p], other[p]) << "packet " << p << " of type " << int(packets[p][13]);
    }
  }

  // The run is one that matters. Every listener heard audio, and the
  // listeners of channel 0 started again from reset coders after the pause
  // in its talk.
  for (const ListenerSeat& seat : seats()) {
    std::size_t audio = 0;
    std::size_t firstAfterPause = 0;
    for (const Bytes& packet : alone.received[seat.name]) {
      if (packet[13] == static_cast<std::uint8_t>(PacketType::Keepalive)) continue;
      ++audio;
      if ((packet[16] & ServerFlag::FirstData) != 0) ++firstAfterPause;
    }
    EXPECT_GT(audio, 30u) << seat.name;
    if (seat.receiveMask == 0x01) {
      EXPECT_GE(firstAfterPause, 2u) << seat.name;
    }
  }
  // The sharing engine coded fewer times than it coded frames, copying
  // shared states for the listeners that left their group; the other never
  // shared.
  const MixingTickStats sharing = shared.harness->engine->mixingTick().stats();
  EXPECT_GT(sharing.framesCoded, 400u);
  // Per frame, four listeners of one tick and two of the other hear alike.
  EXPECT_LT(sharing.coderRuns * 4, sharing.framesCoded * 3) << sharing.coderRuns << " runs";
  EXPECT_GE(sharing.stateCopies, 2u);
  EXPECT_EQ(alone.harness->engine->mixingTick().stats().coderRuns, 0u);
}

}  // namespace
}  // namespace talvo::testing
