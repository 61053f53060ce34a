// The tick's audio passes over up to six in-process sessions, without
// sockets or threads: their received audio, the merge into the channels, every
// listener's mix with its masks, volumes, ducking, private calls, program
// feed, device inputs, tones and tally, the coding and the packets. The
// input sets every session's choices (within what the session layer lets a
// client choose), feeds their jitter buffers and runs ticks.
//
// Checked: every mix sample is a finite number, and every packet the tick
// sends reads back whole with the client's parsers.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/TalvoClient.h"
#include "engine/AudioTestSupport.h"
#include "fuzz/FuzzInput.h"

namespace talvo::testing {
namespace {

void checkFinite(std::span<const float> samples, const char* what) {
  for (float sample : samples) {
    if (!std::isfinite(sample)) fail(what);
  }
}

class Scenario {
 public:
  explicit Scenario(Input& in) {
    static const std::array<const char*, 6> names = {"alice", "Bob", "carol", "DAVE", "Érin", "frank"};
    const std::size_t count = in.byte() % names.size() + 1;
    for (std::size_t i = 0; i < count; ++i) harness_.addUser(names[i], now_);
    harness_.sink = [](HarnessUser&, ByteSpan packet) {
      if (!TalvoClient::parseServerAudio(packet)) fail("an audio packet that does not read back");
    };
    harness_.keepaliveSink = [](HarnessUser&, ByteSpan packet) {
      if (!parseServerHeader(packet)) fail("a keepalive that does not read back");
    };
  }

  void run(Input& in) {
    while (!in.empty()) {
      const std::uint8_t step = in.byte();
      HarnessUser& user = *harness_.users[(step >> 3) % harness_.users.size()];
      switch ((step & 7u) % 6) {
        case 0:
          user.jitter.receive(audioPacket(in), now_, 48000);
          break;
        case 1:
          choose(user, in);
          break;
        case 2:
          talk(user, in);
          break;
        case 3:
          sources(in);
          break;
        case 4:
          ticks(in.byte() % 8 + 1, (in.byte() & 1u) != 0);
          break;
        case 5:
          tables(in);
          break;
      }
    }
  }

 private:
  // What a client's keepalives and the account set for a listener.
  static void choose(HarnessUser& user, Input& in) {
    ListenerSettings& s = user.settings;
    s.activeGroup = in.byte() % kGroupCount;
    for (auto& byte : s.receiveMask) byte = in.byte();
    for (auto& byte : s.priorityMask) byte = in.byte();
    for (auto& byte : s.allowedReceiveMask) byte = in.byte();
    for (auto& volume : s.channelVolumes) volume = in.byte();
    s.programVolume = in.byte();
    s.pfSpecified = (in.byte() & 1u) != 0;
    s.pfNumber = static_cast<int>(in.byte() % 65) - 1;
    s.splitPF = (in.byte() & 1u) != 0;
    s.pfDuck = in.byte() % 12;
    s.privateDuck = in.byte() % 12;
    s.priorityDuck = in.byte() % 12;
    s.tallyIDNumber = in.byte() % 129;
  }

  // What a talker's packets told its session.
  static void talk(HarnessUser& user, Input& in) {
    for (auto& byte : user.transmitMask) byte = in.byte();
    user.flagMask = in.byte();
    const std::uint8_t target = in.byte();
    if (target < 64) {
      user.privateTarget.clear();
    } else {
      static const std::array<const char*, 4> names = {"BOB", "ALICE", "ÉRIN", "NOBODY"};
      user.privateTarget.set(names[target % names.size()]);
    }
  }

  // The configuration's tables, within what a configuration can give them:
  // groups' channels, channels' device inputs and gains, program feeds.
  void tables(Input& in) {
    EngineTables& t = harness_.tables;
    const std::uint8_t what = in.byte();
    const std::size_t channel = in.byte() % kChannelCount;
    if (what & 1u) {
      t.groupChannels[in.byte() % kGroupCount][in.byte() % kGroupSlots] =
          static_cast<std::int32_t>(in.byte() % (kChannelCount + 1)) - 1;
    }
    if (what & 2u) t.inputMap[channel] = static_cast<std::int32_t>(in.byte()) - 1;
    if (what & 4u) t.inputGain[channel] = static_cast<float>(in.byte()) / 32.0f;
    if (what & 8u) t.gateLevel[channel] = static_cast<float>(in.byte()) / 255.0f;
    if (what & 16u) {
      const std::size_t feed = in.byte() % kFeedCount;
      const std::uint16_t source = in.word() % (kDeviceChannelCount + kChannelCount + 1);
      t.feedSource[feed] = static_cast<std::int32_t>(source) - 1;
      t.feedLevel[feed] = static_cast<float>(in.byte()) / 64.0f;
    }
    if (what & 32u) t.defaultFeedIndex = static_cast<std::int32_t>(in.byte() % (kFeedCount + 1)) - 1;
    harness_.routing = OutputRouting::build(t);
  }

  // Device inputs with their gates, tones and tally.
  void sources(Input& in) {
    const std::uint8_t what = in.byte();
    if (what & 1u) {
      auto& row = harness_.inputRows[in.byte() % harness_.inputRows.size()];
      const float level = static_cast<float>(in.byte()) / 64.0f;
      const std::uint8_t seed = in.byte();
      for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = level * static_cast<float>(static_cast<std::int8_t>(seed * (i + 1) * 31)) / 128.0f;
      }
    }
    if (what & 2u) harness_.gateOpen[in.byte() % kChannelCount] = in.byte() & 1u;
    if (what & 4u) {
      const std::size_t channel = in.byte() % kChannelCount;
      harness_.tones.count[channel] = (in.byte() & 1u) ? 0 : kToneFrames;
      harness_.tones.position[channel] = in.byte() % kFrameLength;
      setChannelBit(harness_.tones.on, static_cast<int>(channel));
    }
    if (what & 8u) harness_.tally[in.byte() % harness_.tally.size()] = in.byte() % 3;
  }

  void ticks(int count, bool withInput) {
    for (int i = 0; i < count; ++i) {
      harness_.runTick(now_, 480, withInput);
      now_ += 0.01;
      for (const auto& user : harness_.users) {
        checkFinite(user->mix.mergedFrame(), "a mix sample that is not a finite number");
        checkFinite(user->mix.feedFrame(), "a feed sample that is not a finite number");
      }
    }
  }

  double now_ = 1000.0;
  TickHarness harness_;
};

}  // namespace
}  // namespace talvo::testing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talvo::testing::Input input(data, size);
  talvo::testing::Scenario scenario(input);
  scenario.run(input);
  return 0;
}
