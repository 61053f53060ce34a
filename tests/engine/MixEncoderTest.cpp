/*
 * Checks byte by byte how MixEncoder turns a listener's mixed frame into audio packets and
 * keepalives, and how it decides what to send. The fixture's ListenerMix gets beginTick through
 * startTick, then talk, private audio, activity marks or a split feed. encodeFrame codes the mix
 * into the encoder's single packet buffer, finishAudioPacket or setOutputBufferFlags adds the
 * flags, and decideSend chooses what goes out. Latency 0 gives one-tick PCM frames; latency 3
 * gives 960-sample Opus frames, filled by one 960-sample tick or two 480-sample ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/AudioTestSupport.h"
#include "engine/audio/MixEncoder.h"
#include "engine/audio/MixTables.h"

namespace talvo {
namespace {

using testing::sineWave;
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out, because the encoder reuses one buffer: after writeKeepalive, audioPacket()
// is empty.
Bytes bytesOf(ByteSpan span) { return Bytes(span.begin(), span.end()); }

// A coder that returns what it is told and records how it was called.
class ScriptedCoder final : public FrameEncoder {
 public:
  explicit ScriptedCoder(int result) : result_(result) {}
  // A negative result is returned as a failure code. Otherwise up to result bytes of 0xAB are
  // written, never more than the room given, so a coder told 5000 still reports the room through
  // lastRoom.
  int encode(std::span<const float> samples, std::span<std::uint8_t> out) override {
    lastSamples = samples.size();
    lastRoom = out.size();
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    lowest = *low;
    highest = *high;
    if (result_ < 0) return result_;
    const auto length = std::min(static_cast<std::size_t>(result_), out.size());
    std::fill_n(out.begin(), length, std::uint8_t{0xAB});
    return static_cast<int>(length);
  }
  void reset() override { ++resets; }

  int result_;
  std::size_t lastSamples = 0;
  std::size_t lastRoom = 0;
  float lowest = 0.0f;
  float highest = 0.0f;
  int resets = 0;
};

class MixEncoderTest : public ::testing::Test {
 protected:
  MixEncoderTest() : tables(EngineTables::defaults()) {}

  // Starts a frame of `frameCount` samples (PCM: one tick; Opus: this tick
  // completes the frame when it is the last segment).
  void startTick(int frameCount, int latency, bool splitPF = false) {
    mix.beginTick(tick++, frameCount, latency, splitPF);
  }
  // Six samples cover the clamp edges at both signs plus two in-range values, followed by zeros;
  // count must be at least six.
  std::vector<float> pattern(std::size_t count) {
    std::vector<float> samples(count, 0.0f);
    const float head[] = {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f};
    std::copy(std::begin(head), std::end(head), samples.begin());
    return samples;
  }

  EngineTables tables;
  ListenerSettings settings;
  ListenerMix mix{0};
  std::uint16_t tick = 0;
  // The timestamp and user-change values appear unchanged in packet bytes 4 to 8 of the golden
  // tests.
  FrameContext context{.timeStamp = 0x01020304,
                       .userChange = 0x2A,
                       .sampleRate = 48000,
                       .supportsTalvoVell = false,
                       .tickHasInput = true};
};

// ---- Layouts, byte for byte ---------------------------------------------------

TEST_F(MixEncoderTest, PcmAudioPacketGoldenBytes) {
  // The 21-byte header is followed by 120 samples at two bytes each, 240 bytes, and bytes 19 and
  // 20 hold 240 as F0 00. Byte 16 is 0x8C: the first-data 0x80 joined with the 0x0C that
  // FlagByteCases shows for program with talent tally. The payload holds the pattern
  // little-endian, 1.0 as FF 7F and -1.5 as 00 80.
  MixEncoder encoder(0.0);
  startTick(120, 0);
  const auto samples = pattern(120);
  mix.mergeWithPLBuffer(samples, 2, settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  const OutputFlags flags{
      .allowedReceiveMask = 0x3F, .allowedTransmitMask = 0x07, .activityMask = 0x41, .tallyOn = 1, .talentTally = true};
  const Bytes packet = bytesOf(encoder.finishAudioPacket(1.0, flags));
  Bytes expected = {0x80, 0x69, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x2A, 0x00, 0x41,
                    0x00, 0x09, 0x02, 0x00, 0x01, 0x8C, 0x3F, 0x07, 0xF0, 0x00};
  const Bytes payload = {0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40, 0x00, 0xC0};
  expected.insert(expected.end(), payload.begin(), payload.end());
  expected.resize(21 + 240, 0x00);
  EXPECT_EQ(packet, expected);
  EXPECT_EQ(encoder.sequence(), 1);
  EXPECT_EQ(encoder.encodeSize(), 240);
  EXPECT_EQ(encoder.sendAudioOffset(), 0);
}

// The caller list goes after the header as a length byte, 7, then "Ann,Bob". The payload therefore
// starts at byte 29 and sendAudioOffset() is 8.
TEST_F(MixEncoderTest, PrivateCallersGoBeforeThePayload) {
  MixEncoder encoder(0.0);
  startTick(120, 0);
  const auto samples = pattern(120);
  mix.mergePrivateAudio(samples, "Ann", settings);
  mix.mergePrivateAudio(std::vector<float>(120, 0.0f), "Bob", settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  const Bytes packet = bytesOf(encoder.audioPacket());
  ASSERT_EQ(packet.size(), 21u + 8 + 240);
  EXPECT_EQ(packet[13], 5);
  EXPECT_EQ(packet[21], 7);
  EXPECT_EQ(std::string(packet.begin() + 22, packet.begin() + 29), "Ann,Bob");
  EXPECT_EQ(packet[19], 0xF0);
  EXPECT_EQ(packet[20], 0x00);
  EXPECT_EQ(packet[29], 0xFF);  // the payload starts right after the text
  EXPECT_EQ(packet[30], 0x7F);
  EXPECT_EQ(encoder.sendAudioOffset(), 8);
}

TEST_F(MixEncoderTest, ExtendedListenerGetsTheActivityMask) {
  MixEncoder encoder(0.0);
  context.supportsTalvoVell = true;
  startTick(120, 0);
  // Channel c sets bit c%8 of mask byte c/8: 9 gives 0x02 in byte 1 and 127 gives 0x80 in byte 15.
  // The mask's length byte plus its 16 bytes put 17 bytes before the payload.
  mix.markActive(9, settings, tables);
  mix.markActive(127, settings, tables);
  mix.mergeWithPLBuffer(pattern(120), 9, settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  const Bytes packet = bytesOf(encoder.audioPacket());
  ASSERT_EQ(packet.size(), 21u + 17 + 240);
  EXPECT_EQ(packet[13], 9);
  EXPECT_EQ(packet[21], 16);
  Bytes mask(16, 0);
  mask[1] = 0x02;
  mask[15] = 0x80;
  EXPECT_EQ(Bytes(packet.begin() + 22, packet.begin() + 38), mask);
  EXPECT_EQ(packet[38], 0xFF);
}

// With no talk, bytes 19 and 20 give a main length of 0. The mask, all zeros here, is followed by
// the split feed's 2-byte length, 240, and its samples. encodeSize() counts the 240 plus those 2.
TEST_F(MixEncoderTest, SplitFeedWithoutTalkOnAnExtendedListener) {
  MixEncoder encoder(0.0);
  context.supportsTalvoVell = true;
  startTick(120, 0, true);
  mix.markActive(9, settings, tables);
  mix.setSplitToPhysicalProgramFeed(pattern(120), 1.0f);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  const Bytes packet = bytesOf(encoder.audioPacket());
  ASSERT_EQ(packet.size(), 21u + 17 + 2 + 240);
  EXPECT_EQ(packet[13], 9);
  EXPECT_EQ(packet[19], 0);
  EXPECT_EQ(packet[20], 0);
  EXPECT_EQ(packet[21], 16);
  EXPECT_EQ(Bytes(packet.begin() + 22, packet.begin() + 38), Bytes(16, 0));
  EXPECT_EQ(packet[38], 0xF0);
  EXPECT_EQ(packet[39], 0x00);
  EXPECT_EQ(Bytes(packet.begin() + 40, packet.begin() + 44), (Bytes{0xFF, 0x7F, 0x01, 0x80}));
  EXPECT_EQ(encoder.encodeSize(), 242);
}

// A split feed with no talk is coded only in a tick that had input, and the refused attempt uses
// no sequence number.
TEST_F(MixEncoderTest, SplitFeedAlonePacksOnlyInTicksWithInput) {
  MixEncoder encoder(0.0);
  startTick(120, 0, true);
  mix.setSplitToPhysicalProgramFeed(pattern(120), 1.0f);
  context.tickHasInput = false;
  EXPECT_FALSE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(encoder.sequence(), 0);
  context.tickHasInput = true;
  EXPECT_TRUE(encoder.encodeFrame(mix, context));
}

// The first 480-sample tick is half an Opus frame, and a mix with nothing merged is refused even
// with a complete frame. Neither attempt writes a packet or uses a sequence number. The fixture
// mix, completed by the second tick, then codes.
TEST_F(MixEncoderTest, NothingIsCodedForAListenerWithNothingToHearOrMidFrame) {
  MixEncoder encoder(0.0);
  startTick(480, 3);  // segment 0 of two: the frame is not complete
  mix.mergeWithPLBuffer(std::vector<float>(480, 0.1f), 1, settings);
  EXPECT_FALSE(encoder.encodeFrame(mix, context));
  startTick(480, 3);
  ListenerMix silent(0);
  silent.beginTick(1, 480, 3, false);
  EXPECT_FALSE(encoder.encodeFrame(silent, context));
  EXPECT_EQ(encoder.sequence(), 0);
  EXPECT_TRUE(encoder.audioPacket().empty());
  EXPECT_TRUE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(encoder.sequence(), 1);
}

// Each case codes a constant frame and reads the first sample little-endian at byte 21. The cases
// cover clamping above 1 and below -1 and the scale at 0.25 and 0.5.
TEST_F(MixEncoderTest, SixteenBitRuleForEverySample) {
  struct Case {
    float sample;
    std::int16_t value;
  };
  for (const Case& c :
       {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{1.5f, 32767}, Case{-1.5f, -32768}, Case{0.5f, 16384},
        Case{-0.5f, -16384}, Case{0.0f, 0}, Case{0.25f, 8192}, Case{-0.25f, -8192}}) {
    MixEncoder encoder(0.0);
    ListenerMix one(0);
    one.beginTick(0, 120, 0, false);
    one.mergeWithPLBuffer(std::vector<float>(120, c.sample), 0, settings);
    ASSERT_TRUE(encoder.encodeFrame(one, context));
    const ByteSpan packet = encoder.audioPacket();
    const auto value = static_cast<std::int16_t>(packet[21] | (packet[22] << 8));
    EXPECT_EQ(value, c.value) << c.sample;
  }
}

// ---- Flags and keepalives ----------------------------------------------------------

TEST_F(MixEncoderTest, FlagByteCases) {
  // setOutputBufferFlags runs first, so the first-data bit is spent on it. The keepalive's byte 16
  // then shows only the case's bits, and firstData() reads false.
  struct Case {
    const char* name;
    OutputFlags flags;
    std::uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"program with talent tally", {.tallyOn = 1, .talentTally = true}, 0x0C},
      {"preview", {.tallyOn = 2, .talentTally = true}, 0x01},
      {"admin, call, unlatch", {.activeCall = true, .requestUnlatch = true, .admin = true}, 0x62},
  };
  for (const Case& c : cases) {
    MixEncoder encoder(0.0);
    encoder.setOutputBufferFlags(1.0, c.flags);  // the first packet also carries first-data
    EXPECT_EQ(encoder.writeKeepalive(0, 0, 48000, 2.0, c.flags, -1, {})[16], c.expected) << c.name;
    EXPECT_FALSE(encoder.firstData());
  }
}

// After one audio packet used sequence 0, the keepalive carries 1 in bytes 2 and 3 and the given
// timestamp and user change in bytes 4 to 8. It carries 0x21 at byte 17, the value 5 at byte 21,
// and at byte 32 the length 16 followed by the activity mask, 49 bytes in all.
TEST_F(MixEncoderTest, KeepaliveGoldenBytesAndSequence) {
  MixEncoder encoder(0.0);
  startTick(120, 0);
  mix.mergeWithPLBuffer(pattern(120), 1, settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  encoder.finishAudioPacket(1.0, {});
  ChannelMask activity{};
  activity[0] = 0x05;
  activity[15] = 0x80;
  const Bytes keepalive = bytesOf(encoder.writeKeepalive(
      0x0A0B0C0D, 0x2A, 44100, 1.0, {.allowedReceiveMask = 0x21, .activityMask = 0x61, .admin = true}, 5, activity));
  Bytes expected = {0x80, 0x69, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D, 0x2A, 0x00, 0x61, 0x00,
                    0x09, 0x03, 0x00, 0x00, 0x02, 0x21, 0x00, 0x00, 0x00, 0x05, 0x00};
  expected.resize(32, 0x00);
  expected.push_back(16);
  expected.push_back(0x05);
  expected.resize(48, 0x00);
  expected.push_back(0x80);
  EXPECT_EQ(keepalive, expected);
  EXPECT_TRUE(encoder.audioPacket().empty());  // the buffer now holds the keepalive
  // The next audio packet carries the number the keepalive carried.
  startTick(120, 0);
  mix.mergeWithPLBuffer(pattern(120), 1, settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(encoder.audioPacket()[3], 0x01);
}

// The mix coder is reset before the first frame and before each first frame after a pause, and
// only that packet's byte 16 carries 0x80. The coder gets the full 960 samples and
// kMaxMainOpusPayload of room.
TEST_F(MixEncoderTest, FirstDataGoesOutOnceAndResetsTheCoder) {
  auto coder = std::make_unique<ScriptedCoder>(40);
  ScriptedCoder& mixCoder = *coder;
  MixEncoder encoder(0.0, std::move(coder), std::make_unique<ScriptedCoder>(10));
  for (int frame = 0; frame < 3; ++frame) {
    startTick(960, 3);
    mix.mergeWithPLBuffer(std::vector<float>(960, 0.1f), 1, settings);
    ASSERT_TRUE(encoder.encodeFrame(mix, context));
    EXPECT_EQ(encoder.finishAudioPacket(1.0, {})[16], frame == 0 ? 0x80 : 0x00) << frame;
  }
  EXPECT_EQ(mixCoder.resets, 1);
  EXPECT_EQ(mixCoder.lastRoom, kMaxMainOpusPayload);
  EXPECT_EQ(mixCoder.lastSamples, 960u);
  // A frame without audio marks the next audio as first after a pause.
  startTick(960, 3);
  EXPECT_FALSE(encoder.encodeFrame(mix, context));
  // Calling decideSend on a frame with no coded audio is what sets firstData() again.
  encoder.decideSend(mix, 1.1);
  EXPECT_TRUE(encoder.firstData());
  startTick(960, 3);
  mix.mergeWithPLBuffer(std::vector<float>(960, 0.1f), 1, settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(mixCoder.resets, 2);
  EXPECT_EQ(encoder.finishAudioPacket(1.12, {})[16], 0x80);

  // Keepalives in the pause (here: every silent frame, as for a listener
  // with tally on) show the flag but leave it to the first audio packet,
  // which also comes from a reset coder.
  for (int frame = 0; frame < 2; ++frame) {
    startTick(960, 3);
    EXPECT_FALSE(encoder.encodeFrame(mix, context));
    encoder.decideSend(mix, 1.14 + 0.02 * frame);
    const ByteSpan keepalive = encoder.writeKeepalive(0, 0, 48000, 1.14 + 0.02 * frame, {}, -1, {});
    EXPECT_EQ(keepalive[16] & 0x80, 0x80) << frame;
  }
  startTick(960, 3);
  mix.mergeWithPLBuffer(std::vector<float>(960, 0.1f), 1, settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(mixCoder.resets, 3);
  EXPECT_EQ(encoder.finishAudioPacket(1.2, {})[16], 0x80);
  startTick(960, 3);
  mix.mergeWithPLBuffer(std::vector<float>(960, 0.1f), 1, settings);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(encoder.finishAudioPacket(1.22, {})[16], 0x00) << "once";
}

// The mix's 1.5 and -2.0 peaks are clamped to [-1, 1] before the main coder, while the feed
// reaches its coder unchanged. encodeSize() is the 30 main bytes, the split's 2-byte length and
// its 20 bytes.
TEST_F(MixEncoderTest, OpusCodersGetTheMixClippedAndTheFeedAsItIs) {
  auto mixCoder = std::make_unique<ScriptedCoder>(30);
  auto feedCoder = std::make_unique<ScriptedCoder>(20);
  ScriptedCoder& main = *mixCoder;
  ScriptedCoder& feed = *feedCoder;
  MixEncoder encoder(0.0, std::move(mixCoder), std::move(feedCoder));
  startTick(960, 3, true);
  std::vector<float> loud(960, 0.5f);
  loud[10] = 1.5f;
  loud[20] = -2.0f;
  mix.mergeWithPLBuffer(loud, 1, settings);
  mix.setSplitToPhysicalProgramFeed(std::vector<float>(960, 0.9f), 1.0f);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(main.highest, 1.0f);
  EXPECT_EQ(main.lowest, -1.0f);
  EXPECT_EQ(feed.highest, 0.9f);
  EXPECT_EQ(encoder.encodeSize(), 30 + 2 + 20);
}

// With audio, a keepalive is added when the last one is 0.5 s old (0.1 s is not) or when the
// talker id differs from the 7 it carried. Without audio, one is added when the last send set by
// setOutputBufferFlags is 0.5 s old, on tally, or in a call. firstData() turns true exactly in the
// cases without audio.
TEST_F(MixEncoderTest, SendDecision) {
  struct Case {
    const char* name;
    bool audio;
    double sinceKeepalive;
    double sinceSend;
    bool talkerChanged;
    int tally;
    bool call;
    SendPlan expected;
  };
  const std::vector<Case> cases = {
      {"audio", true, 0.1, 0.1, false, 0, false, {true, false}},
      {"audio, keepalive due", true, 0.5, 0.1, false, 0, false, {true, true}},
      {"audio, other talker heard", true, 0.1, 0.1, true, 0, false, {true, true}},
      {"quiet", false, 0.1, 0.1, false, 0, false, {false, false}},
      {"quiet, keepalive due", false, 0.1, 0.5, false, 0, false, {false, true}},
      {"quiet, on tally", false, 0.1, 0.1, false, 1, false, {false, true}},
      {"quiet, call", false, 0.1, 0.1, false, 0, true, {false, true}},
  };
  for (const Case& c : cases) {
    MixEncoder encoder(0.0);
    ListenerMix frame(0);
    const double now = 10.0;
    encoder.writeKeepalive(0, 0, 48000, now - c.sinceKeepalive, {}, 7, {});
    encoder.setOutputBufferFlags(now - c.sinceSend, {});
    frame.beginTick(0, 960, 3, false);
    frame.setLastTalkUserID(c.talkerChanged ? 8 : 7);
    if (c.tally != 0) frame.followTally(c.tally);
    if (c.call) frame.setActiveCall();
    if (c.audio) {
      frame.mergeWithPLBuffer(std::vector<float>(960, 0.1f), 1, settings);
      ASSERT_TRUE(encoder.encodeFrame(frame, context)) << c.name;
    }
    const SendPlan plan = encoder.decideSend(frame, now);
    EXPECT_EQ(plan.sendAudio, c.expected.sendAudio) << c.name;
    EXPECT_EQ(plan.sendKeepalive, c.expected.sendKeepalive) << c.name;
    EXPECT_EQ(encoder.firstData(), !c.audio) << c.name;
  }
}

// A 480-sample Opus tick is half a frame, so even an active call gets neither audio nor a
// keepalive.
TEST_F(MixEncoderTest, NoDecisionBeforeTheFrameIsComplete) {
  MixEncoder encoder(0.0);
  startTick(480, 3);
  mix.setActiveCall();
  const SendPlan plan = encoder.decideSend(mix, 100.0);
  EXPECT_FALSE(plan.sendAudio);
  EXPECT_FALSE(plan.sendKeepalive);
}

// ---- Failures and bounds -----------------------------------------------------------

TEST_F(MixEncoderTest, FailedCodingSendsNothing) {
  // A failing main coder drops the packet even beside a working split. A failing split coder drops
  // only the split, leaving the 40 main bytes, and a failing split on its own leaves nothing. When
  // both work, 40 + 2 + 10 = 52.
  struct Case {
    const char* name;
    int mainResult;
    int splitResult;
    bool talk;
    bool sent;
    int encodeSize;
  };
  for (const Case& c :
       {Case{"main fails", -3, 10, true, false, 0}, Case{"main fails beside a split", -3, 10, true, false, 0},
        Case{"split fails", 40, -1, true, true, 40}, Case{"split alone fails", 40, -1, false, false, 0},
        Case{"both work", 40, 10, true, true, 52}}) {
    MixEncoder encoder(0.0, std::make_unique<ScriptedCoder>(c.mainResult),
                       std::make_unique<ScriptedCoder>(c.splitResult));
    ListenerMix frame(0);
    frame.beginTick(0, 960, 3, true);
    if (c.talk) frame.mergeWithPLBuffer(std::vector<float>(960, 0.1f), 1, settings);
    frame.setSplitToPhysicalProgramFeed(std::vector<float>(960, 0.2f), 1.0f);
    EXPECT_EQ(encoder.encodeFrame(frame, context), c.sent) << c.name;
    EXPECT_EQ(encoder.encodeSize(), c.encodeSize) << c.name;
    EXPECT_EQ(encoder.audioPacket().empty(), !c.sent) << c.name;
    EXPECT_EQ(encoder.decideSend(frame, 1.0).sendAudio, c.sent) << c.name;
    // Only a packet that goes out uses a sequence number.
    EXPECT_EQ(encoder.sequence(), c.sent ? 1 : 0) << c.name;
    if (c.sent) {
      const ByteSpan packet = encoder.audioPacket();
      // Bytes 19 and 20 hold the main payload length. Bytes 2 and 3 hold the number the packet was
      // given, 0, though sequence() has already moved on to 1.
      EXPECT_EQ(packet[19] | (packet[20] << 8), c.mainResult) << c.name;
      EXPECT_EQ(packet[2] << 8 | packet[3], 0) << c.name;
    }
  }
}

// The prefix never ends inside a name: "Ann,Bob" with limit 6 stops at "Ann", with limit 2 it is
// empty, and "Ann,Bob,Carl" with limit 9 keeps "Ann,Bob".
TEST(CallerListTest, PrefixEndsAtANameBoundary) {
  struct Case {
    std::string_view list;
    std::size_t limit;
    std::string_view expected;
  };
  for (const Case& c : {Case{"Ann,Bob", 7, "Ann,Bob"}, Case{"Ann,Bob", 6, "Ann"}, Case{"Ann,Bob", 3, "Ann"},
                        Case{"Ann,Bob", 2, ""}, Case{"Ann,Bob,Carl", 9, "Ann,Bob"}}) {
    EXPECT_EQ(callerListPrefix(c.list, c.limit), c.expected) << c.list << " " << c.limit;
  }
}

// The 121-character list of two 60-character names cannot fit beside 1920 PCM bytes, so it is cut
// at the comma. The packet holds a length byte of 60 and the first name, and the payload starts at
// byte 82.
TEST_F(MixEncoderTest, LongCallerNamesBesideAFullPcmFrameStayInsideTheBuffer) {
  MixEncoder encoder(0.0);
  startTick(960, 0);
  const std::string first(60, 'a');
  const std::string second(60, 'b');
  mix.mergePrivateAudio(pattern(960), first, settings);
  mix.mergePrivateAudio(std::vector<float>(960, 0.0f), second, settings);
  ASSERT_EQ(mix.privateCallers().size(), 121u);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  const Bytes packet = bytesOf(encoder.audioPacket());
  // 1920 payload bytes leave 105 for the names: the second is left out.
  EXPECT_EQ(packet[21], 60);
  EXPECT_EQ(std::string(packet.begin() + 22, packet.begin() + 82), first);
  EXPECT_EQ(packet.size(), 21u + 61 + 1920);
  EXPECT_EQ(packet[82], 0xFF);
  EXPECT_LE(packet.size(), kOutputBufferLength);
}

// At 960 PCM samples the main stream and the split cannot both fit. The split is left out when
// there is talk, and sent alone with its 2-byte length when there is none. At 480 both fit beside
// the 17-byte mask.
TEST_F(MixEncoderTest, SplitStreamThatCannotFitIsLeftOut) {
  struct Case {
    int frameCount;
    bool talk;
    std::size_t length;  // datagram length
  };
  for (const Case& c :
       {Case{960, true, 21 + 1920}, Case{960, false, 21 + 2 + 1920}, Case{480, true, 21 + 17 + 960 + 2 + 960}}) {
    MixEncoder encoder(0.0);
    ListenerMix frame(0);
    context.supportsTalvoVell = c.frameCount == 480;
    frame.beginTick(0, c.frameCount, 0, true);
    if (c.talk) frame.mergeWithPLBuffer(std::vector<float>(static_cast<std::size_t>(c.frameCount), 0.1f), 1, settings);
    frame.setSplitToPhysicalProgramFeed(std::vector<float>(static_cast<std::size_t>(c.frameCount), 0.2f), 1.0f);
    ASSERT_TRUE(encoder.encodeFrame(frame, context)) << c.frameCount;
    EXPECT_EQ(encoder.audioPacket().size(), c.length) << c.frameCount << " " << c.talk;
  }
}

// The feed coder's room is what remains after the 21-byte header, 256 bytes of caller list, the
// 512 main bytes and the 2-byte split length. The packet therefore ends exactly at
// kOutputBufferLength.
TEST_F(MixEncoderTest, OpusSplitStreamIsBoundedByTheRoomLeft) {
  auto feedCoder = std::make_unique<ScriptedCoder>(5000);
  ScriptedCoder& feed = *feedCoder;
  MixEncoder encoder(0.0, std::make_unique<ScriptedCoder>(512), std::move(feedCoder));
  startTick(960, 3, true);
  mix.mergePrivateAudio(std::vector<float>(960, 0.1f), std::string(255, 'n'), settings);
  mix.setSplitToPhysicalProgramFeed(std::vector<float>(960, 0.1f), 1.0f);
  ASSERT_TRUE(encoder.encodeFrame(mix, context));
  EXPECT_EQ(feed.lastRoom, kOutputBufferLength - 21 - 256 - 512 - 2);
  EXPECT_EQ(encoder.audioPacket().size(), kOutputBufferLength);
}

// ---- Coding keeps the tone ------------------------------------------------------

TEST_F(MixEncoderTest, OneKilohertzComesBackAsOneKilohertz) {
  // Sixty 480-sample ticks make 30 Opus frames, each read straight after the 21-byte header as in
  // packets with no caller list or mask. The first five decoded frames are skipped before the
  // checks. The tone must then beat the other frequencies by 100 times in power and keep an
  // amplitude near 0.5.
  MixEncoder encoder(0.0);
  OpusMonoDecoder decoder;
  std::vector<float> decoded;
  std::size_t position = 0;
  for (int t = 0; t < 60; ++t) {
    startTick(480, 3);
    mix.mergeWithPLBuffer(sineWave(1000.0, 480, 0.5f, position), 1, settings);
    position += 480;
    if (!encoder.encodeFrame(mix, context)) continue;
    const ByteSpan packet = encoder.finishAudioPacket(0.0, {});
    ASSERT_EQ(packet[13], 2);
    std::array<float, 960> frame{};
    const int samples = decoder.decode(packet.subspan(21), frame, false);
    ASSERT_EQ(samples, 960);
    decoded.insert(decoded.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(decoded.size(), 30u * 960);
  const auto settled = std::span<const float>(decoded).subspan(5 * 960);
  EXPECT_NEAR(testing::zeroCrossingFrequency(settled), 1000.0, 5.0);
  const double atTone = testing::tonePower(settled, 1000.0);
  for (double other : {500.0, 1500.0, 2000.0, 3000.0}) EXPECT_GT(atTone, 100.0 * testing::tonePower(settled, other));
  EXPECT_NEAR(2.0 * std::sqrt(atTone), 0.5, 0.1);  // the amplitude survives
}

}  // namespace
}  // namespace talvo
