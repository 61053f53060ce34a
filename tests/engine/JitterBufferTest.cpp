/*
 * Tests the jitter buffer that turns one client's numbered audio packets into a ring of samples
 * for the mix. ClientStream builds packets the way a talking client would, moving sequence,
 * timestamp and signal position forward together. The JitterBufferTest fixture pairs a ManualClock
 * with a buffer: `arrive` moves time one 20 ms frame before each receive, and `drain` takes audio
 * out in segments of at most 480 samples, as the mix does. The tests drive receive and
 * copyAndRemoveTail in turn and check each packet's outcome and the fill that audioLengthInBuffer
 * reports, covering pre-buffering, order, losses, talk bursts, latency control, pitch-period
 * adjustment, parsing and a reader running on another thread.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/AudioTestSupport.h"
#include "engine/audio/JitterBuffer.h"
#include "platform/Clock.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::clientAudioPacket;
using testing::pcmBytes;
using testing::sineWave;
using Outcome = AudioPacketOutcome;

// The output rate handed to every receive call here; only the pitch-period cases also try 44100.
constexpr int kRate = 48000;

// A talking client: numbered packets with timestamps, Opus-coded at latency
// n >= 1, 16-bit PCM at latency 0.
class ClientStream {
 public:
  // Only the latency is set; sequence and timestamp keep the header defaults, so the first packet
  // carries sequence 0, as FirstPacketWithSequenceZeroIsUsed checks.
  explicit ClientStream(int latency) { fields.latency = static_cast<std::uint8_t>(latency); }

  // Builds one datagram from `frame`, then moves the sequence on by one (wrapping at 65536 through
  // the 16-bit cast), the timestamp by the frame's length and the signal position, so consecutive
  // calls look like an unbroken stream.
  std::vector<std::uint8_t> packet(std::span<const float> frame, PacketType type = PacketType::Audio,
                                   std::string_view target = {}) {
    std::vector<std::uint8_t> payload;
    if (fields.latency == 0) {
      payload = pcmBytes(frame);
    } else {
      // The encoder gets 1000 bytes of room, and the payload is cut to the length it returns.
      payload.resize(1000);
      const int length = encoder.encode(frame, payload);
      payload.resize(static_cast<std::size_t>(length));
    }
    auto bytes = clientAudioPacket(fields, payload, type, target);
    fields.sequence = static_cast<std::uint16_t>(fields.sequence + 1);
    fields.timeStamp += static_cast<std::uint32_t>(frame.size());
    position += frame.size();
    return bytes;
  }
  // A tone frame that continues the stream's signal.
  std::vector<std::uint8_t> tonePacket(double frequency = 1000.0, std::size_t samples = 960) {
    // Starting the sine at `position` keeps its phase continuous across packets and across frames
    // passed over by skip.
    const auto frame = sineWave(frequency, samples, 0.5f, position);
    return packet(frame);
  }
  // Moves the sequence and signal position on by whole 960-sample frames without sending anything,
  // so the next packet shows a gap of `packets` lost frames.
  void skip(int packets) {
    fields.sequence = static_cast<std::uint16_t>(fields.sequence + packets);
    position += 960 * static_cast<std::size_t>(packets);
  }

  ClientHeaderFields fields;
  OpusMonoEncoder encoder;
  std::size_t position = 0;
};

class JitterBufferTest : public ::testing::Test {
 protected:
  double now() const { return clock.nowSeconds(); }
  ReceivedAudio receive(const std::vector<std::uint8_t>& packet) { return buffer.receive(packet, now(), kRate); }
  // Time moves one frame, then the packet arrives.
  ReceivedAudio arrive(const std::vector<std::uint8_t>& packet) {
    clock.advance(20ms);
    return receive(packet);
  }
  // Takes up to `samples` out in segments of at most 480 and returns how much the ring really
  // lost; it stops early once copyAndRemoveTail answers Empty or PreBuffering.
  std::size_t drain(std::size_t samples) {
    std::vector<float> out(samples);
    std::size_t taken = 0;
    while (taken < samples) {
      const auto before = buffer.audioLengthInBuffer();
      if (buffer.copyAndRemoveTail(std::span(out).first(std::min<std::size_t>(480, samples - taken))) !=
          TailResult::Taken) {
        break;
      }
      // Counted from the drop in fill, not from the segment size: a ring shorter than the segment
      // pads the rest with silence, so the request would overstate what was taken.
      taken += static_cast<std::size_t>(before - buffer.audioLengthInBuffer());
    }
    return taken;
  }

  // Declared before `buffer`, so it is built first and gives the buffer its start time.
  ManualClock clock;
  JitterBuffer buffer{clock.nowSeconds()};
};

// ---- Limits ------------------------------------------------------------------

TEST(JitterLimitsTest, TargetAndCeilingByLatency) {
  struct Case {
    int latency;
    int segments;
    std::int64_t target;
    std::int64_t ceiling;
  };
  // The cases show PCM (latency 0) with target 480 and ceiling 960 at four segments, 720 and 1200
  // at two; each Opus latency step adds 960 to the target, with the ceiling 2880 above it (for
  // example 3 gives 2880 and 5760), up to 255.
  for (const Case& c : {Case{0, 4, 480, 960}, Case{0, 2, 720, 1200}, Case{1, 2, 960, 3840}, Case{3, 2, 2880, 5760},
                        Case{255, 2, 244800, 247680}}) {
    const JitterLimits limits = jitterLimits(c.latency, c.segments);
    EXPECT_EQ(limits.target, c.target) << c.latency;
    EXPECT_EQ(limits.ceiling, c.ceiling) << c.latency;
  }
}

// ---- Pre-buffering and order -------------------------------------------------------

TEST_F(JitterBufferTest, FirstPacketsAreHeldUntilTheTargetIsReached) {
  // Latency 3 sets a target of 2880, so three 960-sample packets are needed before anything plays.
  ClientStream client(3);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(arrive(client.tonePacket()).outcome, Outcome::PreBuffering);
    std::array<float, 480> segment{};
    // While the target is not yet reached, the mix's request gets PreBuffering and takes nothing.
    EXPECT_EQ(buffer.copyAndRemoveTail(segment), TailResult::PreBuffering);
  }
  EXPECT_EQ(buffer.audioLengthInBuffer(), 1920);
  EXPECT_EQ(arrive(client.tonePacket()).outcome, Outcome::PreBufferFilled);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 2880);
  EXPECT_FALSE(buffer.isPreBuffering());
  std::array<float, 480> segment{};
  // One 480 segment out of 2880 leaves the 2400 checked next.
  EXPECT_EQ(buffer.copyAndRemoveTail(segment), TailResult::Taken);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 2400);
}

TEST_F(JitterBufferTest, FirstPacketWithSequenceZeroIsUsed) {
  ClientStream client(1);
  ASSERT_EQ(client.fields.sequence, 0);
  const ReceivedAudio first = arrive(client.tonePacket());
  // With latency 1 the target is 960, so this single packet fills the pre-buffer at once.
  EXPECT_EQ(first.outcome, Outcome::PreBufferFilled);
  EXPECT_TRUE(first.sequenceAccepted);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 960);
}

TEST_F(JitterBufferTest, DuplicateIsDiscardedButItsTimeIsTaken) {
  ClientStream client(1);
  arrive(client.tonePacket());
  const auto packet = client.tonePacket();
  EXPECT_EQ(arrive(packet).outcome, Outcome::Buffered);
  const auto fill = buffer.audioLengthInBuffer();
  // The same bytes again, a frame later: rejected by sequence, the ring unchanged.
  const ReceivedAudio duplicate = arrive(packet);
  EXPECT_EQ(duplicate.outcome, Outcome::Duplicate);
  EXPECT_FALSE(duplicate.sequenceAccepted);
  EXPECT_EQ(duplicate.header.sequence, 1);
  EXPECT_EQ(buffer.audioLengthInBuffer(), fill);
  // The arrival time is still taken, so a repeated packet keeps the talker's last-heard time
  // current.
  EXPECT_DOUBLE_EQ(buffer.lastTime(), now());
}

TEST_F(JitterBufferTest, LatePacketDoesNotMoveTheLastSequenceBack) {
  ClientStream client(3);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 5; ++i) packets.push_back(client.tonePacket());
  arrive(packets[0]);
  arrive(packets[1]);
  arrive(packets[3]);  // packet 2 is late: it arrives after 3
  const ReceivedAudio late = arrive(packets[2]);
  EXPECT_EQ(late.outcome, Outcome::Late);
  // The late packet 2 leaves the last sequence at 3, which is why packet 4 counts as in order.
  EXPECT_EQ(buffer.savedPacketID(), 3);
  // The next packet is in order: no loss is concealed.
  const ReceivedAudio next = arrive(packets[4]);
  EXPECT_EQ(next.outcome, Outcome::Buffered);
  EXPECT_EQ(next.concealedSamples, 0);
}

TEST_F(JitterBufferTest, SequenceWrapIsInOrder) {
  ClientStream client(1);
  // Four packets then carry 65534, 65535, 0 and 1; all must count as consecutive, with no gap
  // concealed.
  client.fields.sequence = 65534;
  for (int i = 0; i < 4; ++i) {
    const ReceivedAudio result = arrive(client.tonePacket());
    EXPECT_TRUE(result.sequenceAccepted) << i;
    EXPECT_EQ(result.concealedSamples, 0) << i;
  }
  EXPECT_EQ(buffer.savedPacketID(), 1);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 4 * 960);
}

// ---- Losses ---------------------------------------------------------------------------

TEST_F(JitterBufferTest, LossesAreConcealedFromTheNextPacketsRedundancy) {
  struct Case {
    int lost;
    int concealed;
  };
  // One or two lost frames are filled with 960 samples each; three or more are filled with
  // nothing, and only the new frame is added.
  for (const Case& c : {Case{1, 960}, Case{2, 1920}, Case{3, 0}, Case{5, 0}}) {
    JitterBuffer fresh(now());
    ClientStream client(3);
    auto feed = [&](const std::vector<std::uint8_t>& packet) {
      clock.advance(20ms);
      return fresh.receive(packet, now(), kRate);
    };
    for (int i = 0; i < 4; ++i) feed(client.tonePacket());
    const auto before = fresh.audioLengthInBuffer();
    // Sequence jumps by c.lost; for c.lost 2 the fill grows by 1920 concealed plus the 960 frame.
    client.skip(c.lost);
    const ReceivedAudio result = feed(client.tonePacket());
    EXPECT_EQ(result.outcome, Outcome::Buffered) << c.lost;
    EXPECT_EQ(result.concealedSamples, c.concealed) << c.lost;
    EXPECT_EQ(fresh.audioLengthInBuffer(), before + c.concealed + 960) << c.lost;
  }
}

TEST_F(JitterBufferTest, ConcealmentKeepsTheFillSteady) {
  ClientStream client(3);
  for (int i = 0; i < 3; ++i) arrive(client.tonePacket());
  const auto steady = buffer.audioLengthInBuffer();
  std::size_t sent = 0;
  std::size_t played = 0;
  for (int frame = 0; frame < 60; ++frame) {
    played += drain(960);  // the mix takes one frame per 20 ms, whether or not a packet came
    // Frames 3, 10, 17 and so on send no packet while time still moves, so the next arrival finds
    // one frame lost.
    if (frame % 7 == 3) {
      client.skip(1);
      clock.advance(20ms);
      sent += 960;
      continue;
    }
    const ReceivedAudio result = arrive(client.tonePacket());
    sent += 960;
    ASSERT_EQ(result.outcome, Outcome::Buffered) << frame;
    // After each arrival the fill is back at its starting value: the concealed frame stands in for
    // the one the mix took while no packet came.
    EXPECT_EQ(buffer.audioLengthInBuffer(), steady) << frame;
  }
  // Each skipped frame counts as sent because concealment put 960 samples in its place.
  EXPECT_EQ(played, sent);
}

TEST_F(JitterBufferTest, FailedConcealmentInsertsNothing) {
  // A payload the decoder refuses yields a negative result: neither the
  // concealment nor the frame may be taken as a sample count.
  ClientStream client(1);
  for (int i = 0; i < 3; ++i) arrive(client.tonePacket());
  const auto fill = buffer.audioLengthInBuffer();
  client.skip(1);
  const std::array<std::uint8_t, 3> garbage = {0xFF, 0xFF, 0xFF};  // code 3 with an impossible frame count
  const auto bad = clientAudioPacket(client.fields, garbage);
  // A decode failure here must leave the fill exactly as before, concealment included.
  const ReceivedAudio result = arrive(bad);
  EXPECT_EQ(result.outcome, Outcome::DecodeFailed);
  EXPECT_EQ(result.concealedSamples, 0);
  EXPECT_EQ(buffer.audioLengthInBuffer(), fill);
}

// ---- Talk bursts -------------------------------------------------------------------

TEST_F(JitterBufferTest, BurstFlagResetsTheDecoderWithoutPreBuffering) {
  ClientStream client(1);
  arrive(client.tonePacket());
  ASSERT_FALSE(arrive(client.tonePacket()).decoderReset);
  // Every packet from here on carries the burst flag; the third one is the first to do so.
  client.fields.flags = ClientFlag::TalkBurstStart;
  const ReceivedAudio burst = arrive(client.tonePacket());
  EXPECT_TRUE(burst.decoderReset);
  EXPECT_EQ(burst.outcome, Outcome::Buffered);
  EXPECT_FALSE(buffer.isPreBuffering());
}

TEST_F(JitterBufferTest, SilenceOfSevenTenthsRestartsPreBuffering) {
  ClientStream client(2);
  for (int i = 0; i < 3; ++i) arrive(client.tonePacket());
  ASSERT_FALSE(buffer.isPreBuffering());
  drain(2880);
  // 699 ms of silence is still under the threshold: no reset, and the packet is simply buffered.
  clock.advance(699ms);
  const ReceivedAudio before = receive(client.tonePacket());
  EXPECT_FALSE(before.decoderReset);
  drain(960);
  // 701 ms crosses it: the next packet starts a new burst.
  clock.advance(701ms);
  client.skip(30);  // whatever the sequence did meanwhile, it is a new burst
  const ReceivedAudio after = receive(client.tonePacket());
  EXPECT_TRUE(after.decoderReset);
  EXPECT_EQ(after.concealedSamples, 0);
  // Latency 2 means a target of 1920, which this one 960-sample frame does not reach.
  EXPECT_EQ(after.outcome, Outcome::PreBuffering);
  EXPECT_TRUE(buffer.isPreBuffering());
}

// The silence alone restarts pre-buffering, not an empty ring: a talker
// whose audio the mix has not taken in full (or who was draining an overfull
// ring) starts the next burst held back until the ring is at the target
// again. The audio left from the last burst stays and counts towards it.
TEST(JitterBufferSilenceTest, SilenceRestartsPreBufferingWhileTheRingStillHoldsAudio) {
  struct Case {
    const char* name;
    int latency;
    int packets;                    // sent before the silence, one a frame
    std::int64_t taken;             // then taken out by the mix
    std::int64_t left;              // what the ring still holds when the silence ends
    bool draining;                  // when the silence ends
    Outcome outcome;                // of the first packet after the silence
    TailResult tail;                // what the mix gets right after it
    std::int64_t fillAfterTheTail;  // fill after that segment
  };
  for (const Case& c : {
           // Target 2880: 960 left and the new frame are short of it.
           Case{"a third left", 3, 3, 1920, 960, false, Outcome::PreBuffering, TailResult::PreBuffering, 1920},
           // 1920 left and the new frame reach it at once.
           Case{"two thirds left", 3, 3, 960, 1920, false, Outcome::PreBufferFilled, TailResult::Taken, 2400},
           // Target 960, ceiling 3840: an overfull ring was draining; the
           // new burst is neither dropped nor taken for an overfull one.
           Case{"draining", 1, 5, 0, 3840, true, Outcome::PreBufferFilled, TailResult::Taken, 4320},
       }) {
    // Each case builds its own clock and buffer, so no state leaks between cases.
    SCOPED_TRACE(c.name);
    ManualClock clock;
    JitterBuffer buffer(clock.nowSeconds());
    ClientStream client(c.latency);
    for (int i = 0; i < c.packets; ++i) {
      clock.advance(20ms);
      buffer.receive(client.tonePacket(), clock.nowSeconds(), kRate);
    }
    ASSERT_FALSE(buffer.isPreBuffering());
    std::array<float, 480> segment{};
    // Taken in 480-sample segments; c.taken is a multiple of 480 in every case.
    for (std::int64_t taken = 0; taken < c.taken; taken += 480) {
      ASSERT_EQ(buffer.copyAndRemoveTail(segment), TailResult::Taken);
    }
    ASSERT_EQ(buffer.audioLengthInBuffer(), c.left);
    ASSERT_EQ(buffer.isDraining(), c.draining);

    // Just past the silence threshold seen in SilenceOfSevenTenthsRestartsPreBuffering.
    clock.advance(701ms);
    const ReceivedAudio next = buffer.receive(client.tonePacket(), clock.nowSeconds(), kRate);
    EXPECT_TRUE(next.decoderReset);
    EXPECT_EQ(next.outcome, c.outcome);
    EXPECT_EQ(buffer.audioLengthInBuffer(), c.left + 960) << "the last burst's audio stays";
    EXPECT_FALSE(buffer.isDraining());
    EXPECT_EQ(buffer.copyAndRemoveTail(segment), c.tail);
    EXPECT_EQ(buffer.audioLengthInBuffer(), c.fillAfterTheTail);
  }
}

// ---- Latency control -----------------------------------------------------------------

TEST_F(JitterBufferTest, OverfullRingDrainsBelowTheTarget) {
  ClientStream client(1);  // target 960, ceiling 3840
  std::vector<Outcome> outcomes;
  // Fill after each: 960, 1920, 2880, 3840; the fifth reaches the ceiling and is refused as
  // Overfull, and the sixth finds the buffer draining; neither adds audio.
  for (int i = 0; i < 6; ++i) outcomes.push_back(arrive(client.tonePacket()).outcome);
  EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::PreBufferFilled, Outcome::Buffered, Outcome::Buffered,
                                            Outcome::Buffered, Outcome::Overfull, Outcome::Draining}));
  EXPECT_EQ(buffer.audioLengthInBuffer(), 3840);
  EXPECT_TRUE(buffer.isDraining());
  // 3840 less 2880 leaves 960, equal to the target, so packets are still refused.
  drain(2880);
  EXPECT_EQ(arrive(client.tonePacket()).outcome, Outcome::Draining);  // 960 is not below the target
  drain(480);
  // At 480 the fill is below the target: draining ends and this frame is kept.
  EXPECT_EQ(arrive(client.tonePacket()).outcome, Outcome::Buffered);
  EXPECT_FALSE(buffer.isDraining());
  EXPECT_EQ(buffer.audioLengthInBuffer(), 480 + 960);
}

TEST_F(JitterBufferTest, NewLatencyInAPacketEmptiesTheRing) {
  ClientStream client(1);
  for (int i = 0; i < 3; ++i) arrive(client.tonePacket());
  ASSERT_EQ(buffer.audioLengthInBuffer(), 2880);
  // A different latency in the packet empties the ring and moves the target to 1920, so the new
  // frame alone pre-buffers again.
  client.fields.latency = 2;
  const ReceivedAudio result = arrive(client.tonePacket());
  EXPECT_EQ(buffer.currentLatency(), 2);
  EXPECT_EQ(result.outcome, Outcome::PreBuffering);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 960);
}

TEST_F(JitterBufferTest, KeepaliveLatencyDoesNotEmptyTheRing) {
  ClientStream client(1);
  for (int i = 0; i < 3; ++i) arrive(client.tonePacket());
  // Set directly rather than through a packet: the target changes but the 2880 samples stay.
  buffer.setCurrentLatency(2);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 2880);
}

TEST_F(JitterBufferTest, SteadyFillAdjustsNothingAndAHigherFillIsShrunkBack) {
  ClientStream client(3);
  auto tone = [&] { return client.tonePacket(250.0); };  // a 192-sample period
  for (int i = 0; i < 3; ++i) arrive(tone());
  // Three hundred rounds of one frame out, one frame in hold the fill at 2880, long enough to fill
  // the fill history; no adjustment may happen meanwhile.
  for (int i = 0; i < 300; ++i) {
    drain(960);
    const ReceivedAudio result = arrive(tone());
    ASSERT_EQ(result.outcome, Outcome::Buffered);
    ASSERT_EQ(result.adjustedSamples, 0) << i;
  }
  ASSERT_TRUE(buffer.historyFilled());
  const std::int64_t reference = buffer.skewReference();
  EXPECT_EQ(reference, 2880);

  // One frame too many stays in the ring from now on: once the average is
  // 192 above the reference, frames are shortened until the average falls
  // below the reference.
  arrive(tone());
  // One extra frame arrived without a drain, so the fill now sits 960 above the reference.
  const std::int64_t raised = buffer.audioLengthInBuffer();
  int firstShrink = -1;
  int burstEnd = -1;
  int removed = 0;
  for (int i = 0; i < 120 && burstEnd < 0; ++i) {
    drain(960);
    const ReceivedAudio result = arrive(tone());
    ASSERT_EQ(result.outcome, Outcome::Buffered);
    const std::int64_t average = buffer.runningAverage();
    // Shortening starts only once the running average has climbed 192 (one period of the tone)
    // above the reference, and flag 2 marks it in progress.
    if (result.adjustedSamples > 0) {
      if (firstShrink < 0) {
        firstShrink = i;
        EXPECT_GE(average, reference + 192);
      }
      EXPECT_EQ(buffer.adjustingFlag(), 2);
      removed += result.adjustedSamples;
    } else if (firstShrink >= 0) {
      // The first round without shortening ends the run; by then the average has fallen under the
      // reference and the flag is clear again.
      burstEnd = i;
      EXPECT_LT(average, reference);
      EXPECT_EQ(buffer.adjustingFlag(), 0);
    } else {
      EXPECT_LT(average, reference + 192) << i;
    }
  }
  // The average lags the fill, so shortening cannot start on the first round after the raise.
  EXPECT_GT(firstShrink, 0);
  EXPECT_GT(burstEnd, firstShrink);
  EXPECT_GE(removed, 120);
  // Drain and arrival balance in every round, so the fill has changed only by what shortening
  // removed.
  EXPECT_EQ(buffer.audioLengthInBuffer(), raised - removed);
}

// ---- Pitch period -------------------------------------------------------------------

TEST(PeriodAdjustmentTest, ToneOfOnePeriodIsShortenedOrLengthened) {
  struct Case {
    double period;
    int flag;
    int rate;
    std::size_t length;
  };
  // Flag 2 shortens and flag 1 lengthens by one period, flag 0 changes nothing: 192 at 48000 gives
  // 768 or 1152, 200 at 44100 gives 760, while 480 at 48000 and 230 at 44100 leave the 960 samples
  // as they are.
  for (const Case& c :
       {Case{192, 2, 48000, 768}, Case{192, 1, 48000, 1152}, Case{480, 2, 48000, 960}, Case{480, 1, 48000, 960},
        Case{192, 0, 48000, 960}, Case{200, 2, 44100, 760}, Case{230, 2, 44100, 960}}) {
    // Half a sample of phase keeps the crossings off exact zeros.
    const auto frame = sineWave(48000.0 / c.period, 960, 0.5f, 0, std::numbers::pi / c.period);
    std::array<float, 1920> out{};
    const PeriodAdjustment adjusted = adjustFrameByOnePeriod(frame, c.flag, c.rate, out);
    // When nothing changed the length field is not relied on, and the input length stands in.
    const std::size_t length = adjusted.change == 0 ? frame.size() : adjusted.length;
    EXPECT_EQ(length, c.length) << c.period << " " << c.flag << " " << c.rate;
  }
}

TEST(PeriodAdjustmentTest, RepeatedPeriodKeepsTheWaveformContinuous) {
  const auto frame = sineWave(250.0, 960, 0.5f, 0, std::numbers::pi / 192);
  std::array<float, 1920> out{};
  const PeriodAdjustment adjusted = adjustFrameByOnePeriod(frame, 1, 48000, out);
  // Lengthening by one period adds exactly 192 samples, 960 to 1152.
  ASSERT_EQ(adjusted.change, 192);
  // Lengthening a steady tone by one period continues the same tone.
  const auto longer = sineWave(250.0, 1152, 0.5f, 0, std::numbers::pi / 192);
  for (std::size_t i = 0; i < adjusted.length; ++i) ASSERT_NEAR(out[i], longer[i], 1e-5) << i;
}

// ---- Samples, gain, text areas ---------------------------------------------------------

TEST_F(JitterBufferTest, PcmSamplesAreReadOver32768AndScaledByMicGain) {
  ClientStream client(0);
  buffer.setMicGain(0.5f);
  std::vector<std::uint8_t> payload(960);
  for (std::size_t i = 0; i < 480; ++i) {
    // Alternating 16384 and -32768 tests both halves of the range; divided by 32768 they are 0.5
    // and -1.0.
    const std::int16_t value = i % 2 == 0 ? 16384 : -32768;
    // Written low byte first: the PCM payload is read little-endian.
    payload[2 * i] = static_cast<std::uint8_t>(value);
    payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
  }
  const auto packet = clientAudioPacket(client.fields, payload);
  clock.advance(20ms);
  EXPECT_EQ(receive(packet).outcome, Outcome::PreBuffering);  // PCM target 720
  // Packets are built here without ClientStream::packet, so the sequence is moved by hand; a
  // repeat of 0 would be a duplicate.
  client.fields.sequence = 1;
  clock.advance(20ms);
  EXPECT_EQ(receive(clientAudioPacket(client.fields, payload)).outcome, Outcome::PreBufferFilled);
  std::array<float, 480> out{};
  ASSERT_EQ(buffer.copyAndRemoveTail(out), TailResult::Taken);
  // Mic gain 0.5 applied: 0.5 becomes 0.25 and -1.0 becomes -0.5.
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[1], -0.5f);
}

TEST_F(JitterBufferTest, FourSegmentsTightenThePcmTarget) {
  ClientStream client(0);
  const auto frame = sineWave(1000, 480);
  EXPECT_EQ(arrive(client.packet(frame)).outcome, Outcome::PreBuffering);  // 480 of 720
  JitterBuffer tight(now());
  tight.setSegmentsPerFrame(4);
  // client.packet has moved the sequence on, so it is put back to give the second buffer the same
  // first packet.
  client.fields.sequence = 0;
  // With four segments a frame the PCM target drops to 480, which one 480-sample frame meets.
  EXPECT_EQ(tight.receive(client.packet(frame), now(), kRate).outcome, Outcome::PreBufferFilled);  // 480 of 480
}

TEST_F(JitterBufferTest, MisSizedPacketKeepsItsHeaderFieldsOnly) {
  ClientStream client(0);
  client.fields.programVolume = 40;
  client.fields.receiveMask = 0x15;
  auto packet = clientAudioPacket(client.fields, pcmBytes(sineWave(1000, 480)));
  packet.push_back(0);  // one byte more than the payload length says
  clock.advance(20ms);
  const ReceivedAudio result = receive(packet);
  // The payload is refused, yet the header fields before it are still parsed and reported.
  EXPECT_EQ(result.outcome, Outcome::Unusable);
  EXPECT_EQ(result.header.programVolume, 40);
  EXPECT_EQ(result.header.receiveMask, 0x15);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 0);
}

TEST_F(JitterBufferTest, OddFrameLengthIsDiscarded) {
  ClientStream client(0);
  // 500 samples is refused as a frame length, while 480 and 960 elsewhere are taken.
  const ReceivedAudio result = arrive(clientAudioPacket(client.fields, pcmBytes(sineWave(1000, 500))));
  EXPECT_EQ(result.outcome, Outcome::BadFrame);
  EXPECT_EQ(buffer.audioLengthInBuffer(), 0);
}

TEST_F(JitterBufferTest, TextAreasTellThePrivateCallAndTheChannelMask) {
  const auto frame = pcmBytes(sineWave(1000, 480));
  ClientHeaderFields fields;
  fields.latency = 0;
  // The flag is carried by every case below, and each must report it whatever becomes of the
  // audio.
  fields.flags = ClientFlag::UnlatchRequest;
  auto build = [&](PacketType type, std::string_view text) { return clientAudioPacket(fields, frame, type, text); };

  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    PrivateCallChange change;
    std::string_view target;
    Outcome outcome;
  };
  // The text holds a zero byte after "Al"; only what comes before it is kept as the target.
  std::vector<std::uint8_t> withZero = build(PacketType::AudioWithPrivateText, "Al\0x");
  // Not valid UTF-8: the private call is still set, but with an empty name.
  std::vector<std::uint8_t> invalid = build(PacketType::AudioWithPrivateText, "\xC3\x28");
  std::vector<std::uint8_t> beyond = build(PacketType::AudioWithPrivateText, "Bob");
  beyond.resize(24);  // the name's length byte says 3, two bytes remain
  std::vector<Case> cases;
  // Plain audio clears any private call; a type-5 text with a name sets it, and an empty name
  // clears it and makes the packet Unusable.
  cases.push_back({"type 2", build(PacketType::Audio, {}), PrivateCallChange::Clear, {}, Outcome::PreBuffering});
  cases.push_back(
      {"type 5", build(PacketType::AudioWithPrivateText, "Bob"), PrivateCallChange::Set, "Bob", Outcome::PreBuffering});
  cases.push_back(
      {"type 5 no text", build(PacketType::AudioWithPrivateText, ""), PrivateCallChange::Clear, {}, Outcome::Unusable});
  cases.push_back({"type 5 zero byte", withZero, PrivateCallChange::Set, "Al", Outcome::PreBuffering});
  cases.push_back({"type 5 invalid UTF-8", invalid, PrivateCallChange::Set, "", Outcome::PreBuffering});
  // A name running past the datagram changes nothing and makes the packet Unusable, yet its
  // sequence is still accepted.
  cases.push_back({"type 5 beyond the datagram", beyond, PrivateCallChange::None, {}, Outcome::Unusable});
  for (const Case& c : cases) {
    JitterBuffer fresh(now());
    const ReceivedAudio result = fresh.receive(c.packet, now(), kRate);
    EXPECT_TRUE(result.sequenceAccepted) << c.name;
    EXPECT_EQ(result.privateCall, c.change) << c.name;
    EXPECT_EQ(result.privateTarget, c.target) << c.name;
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_TRUE(result.unlatchRequested) << c.name;
  }

  // Channels 0, 9 and 127 span the whole 128-channel mask, first byte to last.
  const ChannelMask mask = testing::maskOf({0, 9, 127});
  JitterBuffer fresh(now());
  const ReceivedAudio extended =
      fresh.receive(clientAudioPacket(fields, frame, PacketType::AudioExtended, {}, mask), now(), kRate);
  EXPECT_TRUE(extended.extendedProtocol);
  EXPECT_EQ(extended.privateCall, PrivateCallChange::Clear);
  // The extended type carries a 16-byte transmit mask, one bit per channel.
  EXPECT_EQ(extended.transmitMaskBytes, 16u);
  EXPECT_EQ(extended.transmitMask, mask);
  EXPECT_EQ(extended.outcome, Outcome::PreBuffering);
}

TEST_F(JitterBufferTest, ShortPacketTakesNothing) {
  // 20 bytes is too short to parse: nothing is accepted, the sequence included.
  const std::vector<std::uint8_t> packet(20, 0x80);
  const ReceivedAudio result = receive(packet);
  EXPECT_EQ(result.outcome, Outcome::Malformed);
  EXPECT_FALSE(result.sequenceAccepted);
}

TEST_F(JitterBufferTest, EmptyRingReportsTheTalkerRanOut) {
  ClientStream client(1);
  arrive(client.tonePacket());
  std::array<float, 480> out{};
  // One 960-sample frame gives exactly two 480-sample segments.
  EXPECT_EQ(buffer.copyAndRemoveTail(out), TailResult::Taken);
  EXPECT_EQ(buffer.copyAndRemoveTail(out), TailResult::Taken);
  out.fill(7.0f);
  // On Empty the output is left as it was (the 7.0 stays), so the caller must not read it.
  EXPECT_EQ(buffer.copyAndRemoveTail(out), TailResult::Empty);
  EXPECT_EQ(out[0], 7.0f);
}

// The tick never clears a talker's holding buffer: what the ring could not
// fill of the segment must come out silent, not as what was there before.
TEST_F(JitterBufferTest, ShortRingLeavesTheRestOfTheSegmentSilent) {
  ClientStream client(1);
  arrive(client.tonePacket());
  // A 720 segment: the first call takes 720 of the 960, leaving 240 for the second.
  std::array<float, 720> out{};
  out.fill(7.0f);
  ASSERT_EQ(buffer.copyAndRemoveTail(out), TailResult::Taken);
  EXPECT_NE(out[0], 7.0f);
  out.fill(7.0f);
  ASSERT_EQ(buffer.copyAndRemoveTail(out), TailResult::Taken) << "240 samples left of the 960";
  EXPECT_NE(out[239], 7.0f);
  // Past the 240 real samples, every one must be zero, not the 7.0 written before.
  for (std::size_t i = 240; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(JitterBufferRingTest, ReaderNeverReplaysAudioFromBeforeAnEmptying) {
  // Each generation of audio carries its number; a new latency setting in a
  // packet empties the ring between generations. The reader, running at the
  // same time, must never see an older generation after a newer one.
  JitterBuffer buffer(0.0);
  std::atomic<bool> done{false};
  std::atomic<bool> orderBroken{false};
  // The reader copies 4000-sample segments in a loop while the main thread keeps emptying and
  // refilling the ring.
  std::thread reader([&] {
    std::array<float, 4000> segment{};
    long newest = 0;
    while (!done.load()) {
      segment.fill(0.0f);
      if (buffer.copyAndRemoveTail(segment) != TailResult::Taken) continue;
      for (float sample : segment) {
        if (sample < 0.05f) continue;  // decoded silence carries no number
        // Inverts the mark: for example generation 7 has mark 0.1014, and (0.1014 - 0.1) / 0.0002
        // rounds to 7.
        const long generation = std::lround((sample - 0.1f) / 0.0002f);
        if (generation < newest) orderBroken = true;
        newest = std::max(newest, generation);
      }
    }
  });
  OpusMonoEncoder encoder;
  std::vector<std::uint8_t> silence(400);
  const std::vector<float> zeros(960, 0.0f);
  // One Opus-coded frame of zeros, sent for each odd generation.
  silence.resize(static_cast<std::size_t>(encoder.encode(zeros, silence)));
  ClientHeaderFields fields;
  std::vector<float> frame(4000);
  double now = 0.0;
  int refilled = 0;
  for (int generation = 1; generation <= 4000; ++generation) {
    // Marks run from 0.1002 to 0.9, all above the 0.05 silence threshold and apart by 0.0002, so
    // rounding tells generations apart.
    const float mark = 0.1f + static_cast<float>(generation) * 0.0002f;
    std::fill(frame.begin(), frame.end(), mark);
    // Alternate PCM (latency 0, carrying the mark) and Opus silence
    // (latency 1): each switch empties the ring, and either frame fills the
    // pre-buffer at once.
    fields.latency = static_cast<std::uint8_t>(generation % 2);
    // Sequences rise with the generation, so each packet is in order and none is taken for a
    // duplicate or a late one.
    fields.sequence = static_cast<std::uint16_t>(generation);
    now += 0.02;
    const auto packet = fields.latency == 0 ? clientAudioPacket(fields, pcmBytes(std::span(frame).first(960)))
                                            : clientAudioPacket(fields, silence);
    const ReceivedAudio result = buffer.receive(packet, now, 48000);
    // An emptied ring takes the frame as a fresh pre-buffer every time.
    if (result.outcome != Outcome::PreBufferFilled) ++refilled;
    buffer.copyToAudioBuffer(frame);
  }
  done = true;
  reader.join();
  EXPECT_FALSE(orderBroken.load());
  // Every generation must have filled its pre-buffer at once, proving each latency switch emptied
  // the ring.
  EXPECT_EQ(refilled, 0);
}

}  // namespace
}  // namespace talvo
