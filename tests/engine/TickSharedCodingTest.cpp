// Shared coding through the engine's own tick: two engines on 127.0.0.1,
// one sharing the coding of frames that listeners hear alike and one coding
// every listener alone, are driven by their manual clocks through the same
// show by real protocol clients. Every client must receive the very same
// packets from both, byte for byte. In the run listeners share codings,
// leave their group (a private call, a volume turned down) and start again
// from reset coders after pauses in the talk, so that a frame given to the
// wrong listener anywhere in the tick's passes shows in some listener's
// packets. A second show parts two groups' mixes and lets them meet again
// while the talk goes on, so that frames coded from the wrong one of two
// shared states show too.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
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

struct ListenerSeat {
  const char* name;
  std::uint8_t receiveMask;               // slots of the Crew group heard
  std::array<std::uint8_t, 8> volumes{};  // per slot; 0 keeps 0 dB
};

struct TalkerPlan {
  const char* name;
  const char* password;
  std::uint8_t transmitMask;
  double frequency;
  int from;  // frames [from, to) are talked, with a pause in [pauseFrom, pauseTo)
  int to;
  int pauseFrom = 0;
  int pauseTo = 0;
  // Frames [callFrom, callTo) of the talk go as a private call to `calls`.
  const char* calls = nullptr;
  int callFrom = 0;
  int callTo = 0;

  bool talksIn(int f) const { return f >= from && f < to && (f < pauseFrom || f >= pauseTo); }
  bool callsIn(int f) const { return calls != nullptr && f >= callFrom && f < callTo; }
};

// A listener's keepalive with new channel volumes, sent before frame `frame`.
struct VolumeChange {
  int frame;
  const char* listener;
  std::uint8_t receiveMask;
  std::array<std::uint8_t, 8> volumes;
};

// The accounts, who talks when, who listens to what, for `frames` frames.
struct Show {
  TestConfiguration configuration;
  std::vector<TalkerPlan> talkers;
  std::vector<ListenerSeat> seats;
  std::vector<VolumeChange> volumeChanges;
  int frames = 0;
};

bool isTickPacket(const Bytes& packet) {
  if (packet.size() < kHeaderLength) return false;
  const auto type = static_cast<PacketType>(packet[13]);
  return type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended ||
         type == PacketType::Keepalive;
}

// One engine and its clients, every tick packet each client received.
struct Stage {
  Stage(bool share, const Show& show)
      : harness(std::make_unique<SessionHarness>(SessionOptions{.mixWorkers = 3, .shareCoding = share},
                                                 show.configuration)) {
    for (const TalkerPlan& t : show.talkers) {
      auto c = harness->client();
      const auto reply = c->login(credentials(t.name, t.password), kReplyWait);
      EXPECT_TRUE(reply && reply->status == 0) << t.name;
      clients[t.name] = std::move(c);
    }
    for (const ListenerSeat& seat : show.seats) {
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

// Plays the show to both engines alike, frame by frame, each on its manual
// clock, and collects what every client received.
void play(const Show& show, Stage& alone, Stage& shared) {
  std::vector<OpusMonoEncoder> coders(show.talkers.size());
  std::vector<std::vector<float>> tones;
  for (const TalkerPlan& t : show.talkers) {
    tones.push_back(sineWave(t.frequency, kFrameLength * static_cast<std::size_t>(show.frames), 0.3f));
  }
  for (int f = 0; f < show.frames; ++f) {
    for (std::size_t k = 0; k < show.talkers.size(); ++k) {
      const TalkerPlan& t = show.talkers[k];
      if (!t.talksIn(f)) continue;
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
      if (t.callsIn(f)) {
        audio.type = PacketType::AudioWithPrivateText;
        audio.privateTarget = ByteSpan(reinterpret_cast<const std::uint8_t*>(t.calls), std::strlen(t.calls));
      }
      for (Stage* stage : {&alone, &shared}) {
        ASSERT_TRUE(stage->clients.at(t.name)->sendAudio(fields, audio));
        ++stage->audioSent;
      }
    }
    for (Stage* stage : {&alone, &shared}) {
      ASSERT_TRUE(stage->harness->waitForDecoded(stage->audioSent)) << "frame " << f;
      for (const VolumeChange& change : show.volumeChanges) {
        if (change.frame == f) stage->setVolumes(change.listener, change.receiveMask, change.volumes);
      }
      stage->harness->clock.advance(20ms);
      stage->drain(false);
    }
  }
  for (Stage* stage : {&alone, &shared}) stage->drain(true);
}

void expectTheSamePackets(const Stage& alone, const Stage& shared) {
  for (const auto& [name, packets] : alone.received) {
    SCOPED_TRACE(name);
    const auto other = shared.received.find(name);
    ASSERT_NE(other, shared.received.end());
    ASSERT_EQ(packets.size(), other->second.size());
    for (std::size_t p = 0; p < packets.size(); ++p) {
      ASSERT_EQ(packets[p], other->second[p]) << "packet " << p << " of type " << int(packets[p][13]);
    }
  }
}

// Three talkers and ten listeners on the "Crew" group (channels 0-2). Six
// listen to channel 0 alike (their frames complete on either of a frame's
// two ticks, so each tick has a group of them); one of them (lb) is called
// privately for a while and another (lg) turns channel 0 down half-way
// (both leave the group's shared coding). Others hear two channels, or
// channel 0 or 1 below 0 dB.
Show crewShow() {
  Show show;
  show.configuration = TestConfiguration::standard();
  show.configuration.users.push_back(account("tia", "talk1111", 21, {membership(0, 0x01, 0x00)}));
  show.configuration.users.push_back(account("tom", "talk2222", 22, {membership(0, 0x01, 0x00)}));
  show.configuration.users.push_back(account("tess", "talk3333", 23, {membership(0, 0x02, 0x00)}));
  int id = 31;
  for (const char* name : {"la", "lb", "lc", "ld", "le", "lf", "lg", "lh", "li", "lj"}) {
    show.configuration.users.push_back(
        account(name, std::string("hear") + name + "99", id++, {membership(0, 0x00, 0x07)}));
  }
  show.talkers = {
      {"tia", "talk1111", 0x01, 523.0, 0, 64, 26, 36},
      {"tom", "talk2222", 0x01, 1250.0, 14, 54, 30, 42},
      // Calls lb privately instead of talking on channel 1 for a while.
      {"tess", "talk3333", 0x02, 780.0, 6, 68, 44, 47, "lb", 18, 29},
  };
  show.seats = {
      {"la", 0x01, {}}, {"lb", 0x01, {}}, {"lc", 0x01, {}},         {"ld", 0x03, {}}, {"le", 0x01, {26, 0, 0}},
      {"lf", 0x02, {}}, {"lg", 0x01, {}}, {"lh", 0x03, {0, 26, 0}}, {"li", 0x01, {}}, {"lj", 0x01, {}},
  };
  show.volumeChanges = {{40, "lg", 0x01, {24, 0, 0}}};
  show.frames = 70;
  return show;
}

TEST(TickSharedCodingTest, EveryClientGetsTheSamePacketsWithSharingOnAndOff) {
  const Show show = crewShow();
  Stage alone(false, show);
  Stage shared(true, show);
  play(show, alone, shared);
  expectTheSamePackets(alone, shared);

  // The run is one that matters. Every listener heard audio, and the
  // listeners of channel 0 started again from reset coders after the pause
  // in its talk.
  for (const ListenerSeat& seat : show.seats) {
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

// For each frame that both listeners received (by its timestamp), in
// order: whether their payloads are the same bytes.
std::vector<bool> samePayloads(Stage& stage, const std::string& a, const std::string& b) {
  std::map<std::uint32_t, Bytes> first;
  for (const Bytes& packet : stage.received[a]) {
    if (auto audio = TalvoClient::parseServerAudio(packet)) first[audio->header.timeStamp] = audio->mainPayload;
  }
  std::vector<bool> same;
  for (const Bytes& packet : stage.received[b]) {
    const auto audio = TalvoClient::parseServerAudio(packet);
    if (!audio) continue;
    const auto other = first.find(audio->header.timeStamp);
    if (other != first.end()) same.push_back(other->second == audio->mainPayload);
  }
  return same;
}

// Two groups of listeners hear channel 0 alike, one of them channel 1 too,
// with their frames staggered so that each tick completes frames of both.
// While only tia talks the groups hear the same frames; tess's talk on
// channel 1 parts their mixes, and once she stops they meet again while
// tia goes on: the same frames again, but each group's coders have followed
// a state of their own since the parting.
Show partingShow() {
  Show show;
  show.configuration = TestConfiguration::standard();
  show.configuration.users.push_back(account("tia", "talk1111", 21, {membership(0, 0x01, 0x00)}));
  show.configuration.users.push_back(account("tess", "talk3333", 23, {membership(0, 0x02, 0x00)}));
  int id = 31;
  for (const char* name : {"xa", "xb", "ya", "yb", "xc", "xd", "yc", "yd"}) {
    show.configuration.users.push_back(
        account(name, std::string("hear") + name + "99", id++, {membership(0, 0x00, 0x03)}));
  }
  show.talkers = {
      {"tia", "talk1111", 0x01, 523.0, 0, 60},
      {"tess", "talk3333", 0x02, 780.0, 16, 28},
  };
  show.seats = {{"xa", 0x01, {}}, {"xb", 0x01, {}}, {"ya", 0x03, {}}, {"yb", 0x03, {}},
                {"xc", 0x01, {}}, {"xd", 0x01, {}}, {"yc", 0x03, {}}, {"yd", 0x03, {}}};
  show.frames = 60;
  return show;
}

TEST(TickSharedCodingTest, MixesThatPartAndMeetAgainAreStillCodedApart) {
  const Show show = partingShow();
  Stage alone(false, show);
  Stage shared(true, show);
  play(show, alone, shared);
  expectTheSamePackets(alone, shared);

  // The run is one that matters. Before the parting the two groups got the
  // same bytes (the same frames from reset coders); after the meeting the
  // states that parted still code the same frames into other bytes, so a
  // frame coded for both groups from one state shows. The sharing engine
  // shared codings, and at the parting each phase's second group took a
  // copy of the shared state.
  for (const auto& [x, y] : {std::pair{"xa", "ya"}, std::pair{"xb", "yb"}}) {
    SCOPED_TRACE(std::string(x) + " and " + y);
    const std::vector<bool> same = samePayloads(alone, x, y);
    ASSERT_GT(same.size(), 40u);
    EXPECT_TRUE(std::all_of(same.begin(), same.begin() + 10, [](bool b) { return b; }));
    EXPECT_TRUE(std::any_of(same.end() - 20, same.end(), [](bool b) { return !b; }));
  }
  const MixingTickStats sharing = shared.harness->engine->mixingTick().stats();
  EXPECT_GT(sharing.framesCoded, 400u);
  EXPECT_LT(sharing.coderRuns * 2, sharing.framesCoded) << sharing.coderRuns << " runs";
  EXPECT_GE(sharing.stateCopies, 2u);
}

}  // namespace
}  // namespace talvo::testing
