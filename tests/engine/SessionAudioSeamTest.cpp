// The hand-over of audio packets to the receive path, and the configuration
// calls the engine takes outside a push.

#include <gtest/gtest.h>

#include <condition_variable>

#include "SessionTestSupport.h"

namespace talvo::testing {
namespace {

// Records every packet the receive path hands over; one mutex guards all fields because packets
// arrive from user queues while the test thread waits and reads.
class RecordingSink final : public AudioPacketSink {
 public:
  void processAudioPacket(ZRKUser& user, ByteSpan packet, int sampleRate) override {
    std::lock_guard lock(mutex_);
    const UserAudio* audio = user.audio();
    // The flag only goes from true to false: a single packet delivered off its user's dispatch
    // queue, or for a user without audio, keeps onUserQueue() false for the rest of the test.
    onUserQueue_ = onUserQueue_ && audio && audio->dispatchQueue.isCurrent();
    packets_.emplace_back(user.userName(), Bytes(packet.begin(), packet.end()));
    rate_ = sampleRate;
    changed_.notify_all();
  }
  // Returns false if fewer than count packets have arrived within kReplyWait; the predicate also
  // covers spurious wake-ups.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReplyWait, [&] { return packets_.size() >= count; });
  }
  std::vector<std::pair<std::string, Bytes>> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  bool onUserQueue() const {
    std::lock_guard lock(mutex_);
    return onUserQueue_;
  }
  int rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Bytes>> packets_;
  bool onUserQueue_ = true;
  int rate_ = 0;
};

// Every packet carries the same 40-byte payload, so packets differ only in sequence and the test
// can rebuild the expected bytes from the sequence alone.
Bytes audioPacket(std::uint16_t sequence) {
  ClientHeaderFields fields;
  fields.sequence = sequence;
  const Bytes payload(40, 0x11);
  ClientAudio audio;
  audio.payload = payload;
  return buildClientAudio(fields, audio);
}

TEST(SessionAudioSeamTest, LoggedInAudioReachesTheSinkOnTheUsersQueueInOrder) {
  SessionHarness harness;
  RecordingSink sink;
  harness.sessions().setAudioPacketSink(&sink);
  auto stranger = harness.client();
  ASSERT_TRUE(stranger->sendPacket(audioPacket(1)));
  const auto notActive = stranger->receivePacket(kReplyWait);
  ASSERT_TRUE(notActive);
  // The stranger has not logged in, so its audio is answered with a packet whose byte 13 must be
  // the NotActive type.
  EXPECT_EQ((*notActive)[13], static_cast<std::uint8_t>(PacketType::NotActive));

  // A failed login leaves a session without a decoder: its audio is only a
  // sign of life.
  ASSERT_EQ(stranger->login(credentials("alice", "nope1"), kReplyWait)->status, 3);
  // Moving the clock 2 s before sending shows lastReceive takes the new packet's time; the barrier
  // waits until the engine has handled it.
  harness.clock.advance(2s);
  ASSERT_TRUE(stranger->sendPacket(audioPacket(2)));
  harness.barrier(*stranger);
  EXPECT_EQ(harness.sessionOf(*stranger)->lastReceive(), harness.clock.nowSeconds());

  auto alice = harness.client();
  ASSERT_EQ(alice->login(credentials("alice", "secret1"), kReplyWait)->status, 0);
  // Sequences 10 to 14 go out back to back; the sink must get them in that order, so packets[i]
  // equals audioPacket(10 + i).
  for (std::uint16_t sequence = 10; sequence < 15; ++sequence) ASSERT_TRUE(alice->sendPacket(audioPacket(sequence)));
  ASSERT_TRUE(sink.waitFor(5));
  const auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 5u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].first, "alice");
    EXPECT_EQ(packets[i].second, audioPacket(static_cast<std::uint16_t>(10 + i)));
  }
  EXPECT_TRUE(sink.onUserQueue());
  EXPECT_EQ(sink.rate(), harness.engine->systemSampleRate());
  EXPECT_EQ(harness.display.feed(5), -1) << "the display is told the user's feed";
  harness.sessions().setAudioPacketSink(nullptr);  // waits for a packet in progress
}

TEST(SessionAudioSeamTest, TestTonesStartAndStopOnce) {
  SessionHarness harness;
  EngineRuntimeState& state = harness.engine->runtimeState();
  // The change is made on the engine queue, where the tick steps the tones.
  auto testTone = [&](int channel, bool on) {
    harness.engine->testTone(channel, on);
    harness.engine->engineQueue().sync([] {});
  };
  // Off sets the count to kToneFrames; on resets it to 0 from there, while a count already moved
  // on, such as 200, stays unchanged.
  testTone(4, false);
  EXPECT_EQ(state.toneCount[4].load(), kToneFrames);
  testTone(4, true);
  EXPECT_EQ(state.toneCount[4].load(), 0);
  state.toneCount[4].store(200);  // the tone has run a while
  testTone(4, true);
  EXPECT_EQ(state.toneCount[4].load(), 200) << "a running tone is not restarted";
  testTone(4, false);
  EXPECT_EQ(state.toneCount[4].load(), kToneFrames);
  EXPECT_EQ(state.tonePosition[4].load(), kFrameLength);
  // Channels 128 and -1 lie outside the channels used here; the test only requires these calls to
  // return.
  testTone(128, true);
  testTone(-1, true);

  harness.engine->setNumberEnabled(4);
  EXPECT_EQ(harness.engine->numberEnabled(), 4);
  // The label flag starts clear and is raised only by setChannelLabels, not by changing the number
  // of enabled channels.
  EXPECT_FALSE(harness.sessions().newChannelLabels());
  harness.engine->setChannelLabels();
  EXPECT_TRUE(harness.sessions().newChannelLabels());
}

}  // namespace
}  // namespace talvo::testing
