#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/TalvoClient.h"
#include "engine/AudioTestSupport.h"
#include "engine/audio/OpusCodec.h"
#include "engine/audio/SharedCoding.h"
#include "support/CountingAllocator.h"
#include "support/Sanitizers.h"

// Listeners who hear the same frame from coders in the same state share one
// coding of it. These tests hold the packets of every listener to what it
// gets when every listener codes alone, byte for byte, over thousands of
// random rooms and talk sequences, and show that the sharing (and the
// copies of shared states when a listener's frame departs) really happens.

namespace talvo {
namespace {

using testing::HarnessUser;
using testing::maskOf;
using testing::TickHarness;

// ---- The coder's state --------------------------------------------------------

std::vector<float> toneFrame(double frequency, std::size_t frame, float amplitude) {
  return testing::sineWave(frequency, kFrameLength, amplitude, frame * kFrameLength);
}

TEST(OpusCoderState, ResetOrFreshCodersAreEqualWhateverTheyCodedBefore) {
  OpusMonoEncoder used;
  OpusMonoEncoder fresh;
  std::array<std::uint8_t, kMaxMainOpusPayload> packet{};
  for (std::size_t f = 0; f < 10; ++f) ASSERT_GT(used.encode(toneFrame(700.0, f, 0.4f), packet), 0);
  EXPECT_FALSE(used.sameStateAs(fresh));
  used.reset();
  EXPECT_TRUE(used.sameStateAs(fresh));
}

TEST(OpusCoderState, ACopiedStateCodesTheSameBytesAsTheOriginal) {
  OpusMonoEncoder original;
  OpusMonoEncoder copy;
  std::array<std::uint8_t, kMaxMainOpusPayload> a{};
  std::array<std::uint8_t, kMaxMainOpusPayload> b{};
  for (std::size_t f = 0; f < 8; ++f) ASSERT_GT(original.encode(toneFrame(300.0, f, 0.3f), a), 0);
  copy.copyStateFrom(original);
  ASSERT_TRUE(copy.sameStateAs(original));
  for (std::size_t f = 8; f < 20; ++f) {
    const auto frame = toneFrame(300.0 + 5.0 * static_cast<double>(f), f, 0.3f);
    const int la = original.encode(frame, a);
    const int lb = copy.encode(frame, b);
    ASSERT_GT(la, 0);
    ASSERT_EQ(la, lb) << "frame " << f;
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), static_cast<std::size_t>(la))) << "frame " << f;
  }
}

// ---- Random rooms -------------------------------------------------------------

struct Packet {
  int user = 0;
  bool keepalive = false;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Packet&) const = default;
};

// Three silent Opus frames end a talker's pre-buffering; coded once.
const std::vector<std::vector<std::uint8_t>>& primingPayloads() {
  static const std::vector<std::vector<std::uint8_t>> payloads = [] {
    std::vector<std::vector<std::uint8_t>> out;
    OpusMonoEncoder coder;
    const std::vector<float> silence(kFrameLength, 0.0f);
    for (int p = 0; p < 3; ++p) {
      std::vector<std::uint8_t> payload(600);
      payload.resize(static_cast<std::size_t>(coder.encode(silence, payload)));
      out.push_back(payload);
    }
    return out;
  }();
  return payloads;
}

void endPreBuffering(HarnessUser& user) {
  ClientHeaderFields fields;
  fields.latency = 3;
  for (int p = 0; p < 3; ++p) {
    fields.sequence = static_cast<std::uint16_t>(p);
    user.jitter.receive(testing::clientAudioPacket(fields, primingPayloads()[static_cast<std::size_t>(p)]),
                        0.02 * (p + 1), 48000);
  }
}

constexpr int kSeats = 7;

struct Talker {
  std::size_t user = 0;
  double frequency = 0;
  float amplitude = 0;
  bool talking = false;
  int privateTo = -1;  // listener called privately, -1 none
};

// A stage on which random rooms follow one another: its sessions (and their
// coders, shared or not) stay from one room to the next, so a room starts
// from whatever the rooms before it left, as a server's rooms do.
struct Stage {
  explicit Stage(bool share) : harness(kSeats) {
    harness.shareCoding = share;
    harness.sink = [this](HarnessUser& user, ByteSpan packet) {
      packets.push_back({user.userID, false, {packet.begin(), packet.end()}});
    };
    harness.keepaliveSink = [this](HarnessUser& user, ByteSpan packet) {
      packets.push_back({user.userID, true, {packet.begin(), packet.end()}});
    };
    for (int i = 0; i < kSeats; ++i) endPreBuffering(harness.addUser("user" + std::to_string(i), 0.0));
    harness.tables.groupChannels[0] = {0, 1, 2, 3, 4, 5};
    harness.tables.inputMap[2] = 5;
    harness.tables.inputUsed[5] = 1;
    harness.tables.inputGain[2] = 0.8f;
    const auto feedTone = testing::sineWave(3000.0, kFrameLength, 0.3f);
    const auto splitTone = testing::sineWave(4000.0, kFrameLength, 0.2f);
    const auto inputTone = testing::sineWave(2000.0, kFrameLength, 0.25f);
    std::copy(feedTone.begin(), feedTone.end(), harness.inputRows[3].begin());
    std::copy(splitTone.begin(), splitTone.end(), harness.inputRows[4].begin());
    std::copy(inputTone.begin(), inputTone.end(), harness.inputRows[5].begin());
  }

  TickHarness harness;
  std::vector<Packet> packets;
  SharedCodingStats coding;
  double now = 1.0;
  int tick = 0;
};

// One random room: listeners over a few channels, many with the same
// choices (so that their frames match), talkers that talk in bursts, private
// calls, exclusive and calling talkers, priorities, ducking, program feeds
// (mixed and split), PCM listeners, seats left empty, ticks without device
// input, and choices changed between frames (so that frames depart from
// their group's). All of it is drawn from `seed`, so both stages play the
// same room. Returns the room's tick length.
int playRoom(Stage& stage, std::uint32_t seed, int ticks) {
  std::mt19937 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p; };
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  TickHarness& harness = stage.harness;

  harness.tables.defaultFeedIndex = chance(0.5) ? 0 : -1;
  harness.tables.feedSource[0] = chance(0.5) ? 3 : kDeviceChannelCount + pick(0, 3);
  harness.tables.feedLevel[0] = chance(0.7) ? 1.0f : 0.5f;
  harness.tables.feedSource[1] = chance(0.5) ? 4 : kDeviceChannelCount + pick(0, 3);
  const int frameCount = chance(0.85) ? 480 : 240;

  // A few listener profiles that most listeners take whole, so that many
  // hear alike; the others draw their own choices.
  const std::array<ChannelMask, 3> commonMasks = {maskOf({0, 1}), maskOf({0, 1, 2, 3}), maskOf({2})};
  std::array<ListenerSettings, 3> profiles;
  for (std::size_t p = 0; p < profiles.size(); ++p) {
    ListenerSettings& s = profiles[p];
    s.receiveMask = commonMasks[p];
    s.allowedReceiveMask = maskOf({0, 1, 2, 3});
    s.priorityMask = chance(0.3) ? maskOf({pick(0, 3)}) : ChannelMask{};
    s.priorityDuck = chance(0.5) ? 10 : pick(0, 10);
    s.pfDuck = chance(0.5) ? 10 : pick(0, 10);
    s.programVolume = chance(0.75) ? 0 : 32;
    if (chance(0.15)) {
      s.pfSpecified = true;
      s.pfNumber = 1;
      s.splitPF = chance(0.7);
    }
  }
  std::vector<Talker> talkers;
  for (int i = 0; i < kSeats; ++i) {
    HarnessUser& user = *harness.users[static_cast<std::size_t>(i)];
    ListenerSettings& s = user.settings;
    const std::string_view name = s.userNameUpper;
    user.transmitMask = {};
    user.flagMask = 0;
    user.jitter.setCurrentLatency(chance(0.06) ? 0 : 3);
    user.supportsTalvoVell = chance(0.3);
    if (chance(0.15)) {
      // An empty seat: hears nothing, says nothing.
      s = ListenerSettings{};
      s.userNameUpper = name;
      continue;
    }
    if (chance(0.85)) {
      s = profiles[static_cast<std::size_t>(pick(0, 2))];
    } else {
      s = ListenerSettings{};
      s.receiveMask =
          chance(0.5) ? commonMasks[static_cast<std::size_t>(pick(0, 2))] : maskOf({pick(0, 3), pick(0, 3)});
      s.allowedReceiveMask = chance(0.9) ? maskOf({0, 1, 2, 3}) : maskOf({0, 2});
      if (chance(0.3)) s.channelVolumes[static_cast<std::size_t>(pick(0, 3))] = pick(20, 40);
      if (chance(0.2)) s.priorityMask = maskOf({pick(0, 3)});
      s.priorityDuck = chance(0.7) ? 10 : pick(0, 10);
      s.privateDuck = chance(0.7) ? 10 : pick(0, 10);
      s.pfDuck = chance(0.6) ? 10 : pick(0, 10);
      s.programVolume = chance(0.7) ? 0 : (chance(0.8) ? 32 : pick(1, 60));
      if (chance(0.15)) {
        s.pfSpecified = true;
        s.pfNumber = 1;
        s.splitPF = chance(0.7);
      }
    }
    s.userNameUpper = name;
    if (chance(0.3)) {
      Talker talker;
      talker.user = static_cast<std::size_t>(i);
      // Tones from 1.5 kHz up code fast (CELT only), which keeps this long
      // walk short; what is compared is the same either way.
      talker.frequency = 1500.0 + 37.0 * pick(0, 40);
      talker.amplitude = 0.1f + 0.05f * static_cast<float>(pick(0, 8));
      talker.talking = chance(0.3);
      if (chance(0.1)) talker.privateTo = pick(0, kSeats - 1);
      user.transmitMask = chance(0.8) ? maskOf({pick(0, 3)}) : maskOf({pick(0, 3), pick(0, 3)});
      if (chance(0.1)) user.flagMask |= ClientFlag::ExclusiveTalk;
      if (chance(0.1)) user.flagMask |= ClientFlag::Call;
      talkers.push_back(talker);
    }
  }

  std::vector<float> segment(static_cast<std::size_t>(frameCount));
  for (int t = 0; t < ticks; ++t, ++stage.tick) {
    for (Talker& talker : talkers) {
      if (chance(0.2)) talker.talking = !talker.talking;
      if (!talker.talking) continue;
      HarnessUser& user = *harness.users[talker.user];
      for (std::size_t i = 0; i < segment.size(); ++i) {
        const double at = static_cast<double>(stage.tick * frameCount + static_cast<int>(i)) / 48000.0;
        segment[i] = talker.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * talker.frequency * at));
      }
      user.jitter.copyToAudioBuffer(segment);
      if (talker.privateTo >= 0)
        user.privateTarget.set(harness.users[static_cast<std::size_t>(talker.privateTo)]->name);
    }
    // A listener now and then changes what it hears: its frames depart
    // from those of the listeners it heard alike with.
    if (chance(0.06)) {
      ListenerSettings& s = harness.users[static_cast<std::size_t>(pick(0, kSeats - 1))]->settings;
      if (chance(0.5)) {
        s.channelVolumes[static_cast<std::size_t>(pick(0, 3))] = pick(24, 40);
      } else {
        s.receiveMask = commonMasks[static_cast<std::size_t>(pick(0, 2))];
      }
    }
    harness.gateOpen[2] = chance(0.3) ? 1 : 0;
    stage.now += static_cast<double>(frameCount) / 48000.0;
    harness.runTick(stage.now, frameCount, chance(0.9));
    const SharedCodingStats& coded = harness.sharedCoding.lastTick();
    stage.coding.frames += coded.frames;
    stage.coding.codings += coded.codings;
    stage.coding.stateCopies += coded.stateCopies;
  }
  return frameCount;
}

// The kinds of packet and room the random rooms are there to bring about,
// each of which the sharing must leave as coding alone gives it.
struct Coverage {
  std::size_t audio = 0;
  std::size_t keepalives = 0;
  std::size_t privateCalls = 0;  // type 5: private callers before the payload
  std::size_t extended = 0;      // type 9: the channel activity before the payload
  std::size_t splitFeeds = 0;    // a split program feed after the mix
  std::size_t pcm = 0;           // 16-bit PCM listeners
  std::size_t firstData = 0;     // from a reset coder after a pause
  std::size_t quarterTickRooms = 0;

  void add(const Packet& packet) {
    if (packet.keepalive) {
      ++keepalives;
      return;
    }
    const auto parsed = TalvoClient::parseServerAudio(packet.bytes);
    if (!parsed) return;
    ++audio;
    if (parsed->type == PacketType::AudioWithPrivateText) ++privateCalls;
    if (parsed->type == PacketType::AudioExtended) ++extended;
    if (parsed->splitFeed) ++splitFeeds;
    if (parsed->mainPayload.size() > kMaxMainOpusPayload) ++pcm;
    if ((parsed->header.flags & ServerFlag::FirstData) != 0) ++firstData;
  }
};

TEST(MixSharedCoding, EveryPacketIsTheSameWithSharingOnAndOff) {
  // 200 rooms. Nearly all the time goes to coding (both stages code every
  // frame, one of them mostly alone): the rooms are few enough to keep the
  // test short, and each kind of room and packet still comes up dozens of
  // times (checked below). The thread checker's build plays 75 of them.
  constexpr int kStages = test::kUnderThreadSanitizer ? 3 : 8;
  constexpr int kRoomsPerStage = 25;
  constexpr int kTicks = 8;
  SharedCodingStats total;
  Coverage covered;
  for (int s = 0; s < kStages; ++s) {
    Stage alone(false);
    Stage shared(true);
    for (int r = 0; r < kRoomsPerStage; ++r) {
      const auto seed = static_cast<std::uint32_t>(s * kRoomsPerStage + r + 1);
      if (playRoom(alone, seed, kTicks) == 240) ++covered.quarterTickRooms;
      playRoom(shared, seed, kTicks);
      ASSERT_EQ(alone.packets.size(), shared.packets.size()) << "room " << seed;
      for (std::size_t p = 0; p < alone.packets.size(); ++p) {
        ASSERT_EQ(alone.packets[p], shared.packets[p])
            << "room " << seed << ", packet " << p << " (user " << alone.packets[p].user << ")";
        covered.add(alone.packets[p]);
      }
      alone.packets.clear();
      shared.packets.clear();
    }
    total.frames += shared.coding.frames;
    total.codings += shared.coding.codings;
    total.stateCopies += shared.coding.stateCopies;
  }
  // The rooms exercised what they are for: many packets of every kind,
  // frames coded together, and shared states copied by listeners that went
  // their own way.
  constexpr auto kRooms = static_cast<std::size_t>(kStages * kRoomsPerStage);
  EXPECT_GT(covered.audio, 5 * kRooms);
  EXPECT_GT(covered.keepalives, kRooms);
  for (const auto& [kind, count] : {std::pair{"private calls", covered.privateCalls},
                                    {"extended packets", covered.extended},
                                    {"split feeds", covered.splitFeeds},
                                    {"PCM packets", covered.pcm},
                                    {"first packets after a pause", covered.firstData},
                                    {"rooms of 240-sample ticks", covered.quarterTickRooms}}) {
    EXPECT_GT(count, kRooms / 20) << kind;
  }
  EXPECT_LT(total.codings * 20, total.frames * 19) << total.codings << " codings for " << total.frames << " frames";
  EXPECT_GT(total.stateCopies, kRooms / 4) << total.stateCopies << " copies";
}

// ---- A group of listeners ------------------------------------------------------

// Six listeners hear one talker on channel 0 alike; the harness staggers
// their frames over two ticks, so each tick completes three frames, coded
// once. When one of them turns a channel down, its frames depart: it takes
// a copy of the shared state and codes alone, and its packets stay those it
// would get alone.
TEST(MixSharedCoding, ListenersHearingAlikeShareOneCodingUntilOneDeparts) {
  struct Setup {
    TickHarness harness{8};
    std::vector<std::vector<std::uint8_t>> lastPackets = std::vector<std::vector<std::uint8_t>>(7);
  };
  auto build = [](Setup& setup, bool share) {
    TickHarness& harness = setup.harness;
    harness.shareCoding = share;
    harness.sink = [&setup](HarnessUser& user, ByteSpan packet) {
      setup.lastPackets[static_cast<std::size_t>(user.userID)].assign(packet.begin(), packet.end());
    };
    for (int i = 0; i < 7; ++i) {
      HarnessUser& user = harness.addUser("u" + std::to_string(i), 0.0);
      user.settings.receiveMask = maskOf({0});
      user.settings.allowedReceiveMask = maskOf({0});
    }
    HarnessUser& talker = *harness.users[0];
    talker.transmitMask = maskOf({0});
    talker.settings.receiveMask = {};
    ClientHeaderFields fields;
    fields.latency = 3;
    for (int p = 0; p < 3; ++p) {
      fields.sequence = static_cast<std::uint16_t>(p);
      talker.jitter.receive(testing::clientAudioPacket(fields, primingPayloads()[static_cast<std::size_t>(p)]),
                            0.02 * (p + 1), 48000);
    }
  };
  Setup alone;
  Setup shared;
  build(alone, false);
  build(shared, true);
  const auto voice = testing::sineWave(440.0, 48000, 0.3f);
  double now = 1.0;
  auto tick = [&](int t) {
    now += 0.01;
    for (Setup* setup : {&alone, &shared}) {
      setup->harness.users[0]->jitter.copyToAudioBuffer(std::span<const float>(voice).subspan(480u * t, 480));
      setup->harness.runTick(now, 480, true);
    }
  };
  for (int t = 0; t < 10; ++t) tick(t);
  // Six listeners, three of them complete a frame in each tick.
  EXPECT_EQ(3u, shared.harness.sharedCoding.lastTick().frames);
  EXPECT_EQ(1u, shared.harness.sharedCoding.lastTick().codings);

  alone.harness.users[2]->settings.channelVolumes[0] = 26;
  shared.harness.users[2]->settings.channelVolumes[0] = 26;
  std::uint64_t copies = 0;
  for (int t = 10; t < 40; ++t) {
    tick(t);
    copies += shared.harness.sharedCoding.lastTick().stateCopies;
    for (std::size_t u = 1; u < 7; ++u) ASSERT_EQ(alone.lastPackets[u], shared.lastPackets[u]) << "tick " << t;
  }
  // The listener left its group once and went on alone: in the last tick
  // (its phase) its two former companions still code together, it alone.
  EXPECT_EQ(1u, copies);
  EXPECT_EQ(3u, shared.harness.sharedCoding.lastTick().frames);
  EXPECT_EQ(2u, shared.harness.sharedCoding.lastTick().codings);
}

// No allocation in a tick with shared coding, once the tick has seen its
// sessions: groups form, depart and code from the pools made beforehand.
TEST(MixSharedCoding, TicksWithSharedCodingAllocateNothing) {
  TickHarness harness(12);
  harness.shareCoding = true;
  std::size_t packets = 0;
  harness.sink = [&packets](HarnessUser&, ByteSpan) { ++packets; };
  for (int i = 0; i < 12; ++i) {
    HarnessUser& user = harness.addUser("u" + std::to_string(i), 0.0);
    user.settings.receiveMask = maskOf({0, 1});
    user.settings.allowedReceiveMask = maskOf({0, 1});
  }
  for (std::size_t t = 0; t < 2; ++t) {
    HarnessUser& talker = *harness.users[t];
    talker.transmitMask = maskOf({static_cast<int>(t)});
    ClientHeaderFields fields;
    fields.latency = 3;
    for (int p = 0; p < 3; ++p) {
      fields.sequence = static_cast<std::uint16_t>(p);
      talker.jitter.receive(testing::clientAudioPacket(fields, primingPayloads()[static_cast<std::size_t>(p)]),
                            0.02 * (p + 1), 48000);
    }
  }
  WorkerPool pool(1);
  const auto voice = testing::sineWave(523.0, 48000, 0.3f);
  double now = 1.0;
  std::size_t allocations = 0;
  std::uint64_t codings = 0;
  std::uint64_t frames = 0;
  for (int t = 0; t < 60; ++t) {
    // Talk bursts: the first talker pauses now and then, and a listener
    // changes a volume, so groups break up and form again.
    if (t % 12 < 8) harness.users[0]->jitter.copyToAudioBuffer(std::span<const float>(voice).subspan(480u * t, 480));
    harness.users[1]->jitter.copyToAudioBuffer(std::span<const float>(voice).subspan(480u * t, 480));
    if (t == 30) harness.users[5]->settings.channelVolumes[1] = 28;
    now += 0.01;
    const std::size_t before = talvo::testing::allocationCount();
    harness.runTick(now, 480, true, &pool);
    if (t >= 2) allocations += talvo::testing::allocationCount() - before;
    codings += harness.sharedCoding.lastTick().codings;
    frames += harness.sharedCoding.lastTick().frames;
  }
  EXPECT_EQ(0u, allocations);
  EXPECT_GT(packets, 200u);
  EXPECT_LT(codings * 2, frames);
}

}  // namespace
}  // namespace talvo
