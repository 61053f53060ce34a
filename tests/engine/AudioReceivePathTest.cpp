// What an audio packet tells its session once the receive path has decoded
// it: the header's choices (also from duplicates), the private-call target,
// the extended channel mask limited to the account, and the unlatch stamp.

#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioReceivePath.h"
#include "model/StringHelpers.h"

namespace talvo::testing {
namespace {

class AudioReceivePathTest : public ::testing::Test {
 protected:
  AudioReceivePathTest() : user(PeerAddress(boost::asio::ip::make_address("127.0.0.1"), 4000), 1, 0.0) {
    TestConfiguration config = TestConfiguration::standard();
    ZRKConfiguredUser alice = config.user("alice");
    alice.setHashValues();
    alice.setTransmitReceiveMasks(config.groups);
    tables.defaultFeedIndex = 0;
    tables.groupChannels[0] = {0, 1, 2, -1, -1, -1};
    tables.groupChannels[1] = {3, 4, 5, -1, -1, -1};
    user.installAudio(std::make_unique<UserAudio>(context, "test.user", 1, 0.0));
    user.takeAccount(alice, credentialHash("alice"), credentialHash("secret1"), tables);
  }

  // Receives one packet at `now` and stores what it says on the session.
  ReceivedAudio apply(const Bytes& packet, double now) {
    UserAudio& audio = *user.audio();
    const ReceivedAudio received = audio.receive.receive(packet, now, 48000);
    AudioReceivePath::applyToSession(user, audio, received, now, tables);
    return received;
  }

  static Bytes packet(std::uint16_t sequence, std::uint8_t receive, std::uint8_t transmit, std::uint8_t flags,
                      PacketType type = PacketType::Audio, std::string_view target = {}, const ChannelMask& mask = {}) {
    ClientHeaderFields fields;
    fields.sequence = sequence;
    fields.receiveMask = receive;
    fields.transmitMask = transmit;
    fields.flags = flags;
    const auto payload = pcmBytes(sineWave(1000.0, kFrameLength));
    fields.latency = 0;
    return clientAudioPacket(fields, payload, type, target, mask);
  }

  EngineTables tables = EngineTables::defaults();
  boost::asio::io_context context;
  ZRKUser user;
};

TEST_F(AudioReceivePathTest, HeaderChoicesAreTakenWithinTheAccountEvenFromDuplicates) {
  const auto first = apply(packet(10, 0xFF, 0xFF, 0x20), 5.0);
  EXPECT_EQ(first.outcome, AudioPacketOutcome::PreBufferFilled);
  EXPECT_EQ(user.receiveMask(), 0x03) << "alice may hear slots 1-2 of group 0";
  EXPECT_EQ(user.transmitMask(), 0x01);
  EXPECT_EQ(user.lastRequestUnlatch(), 5.0);
  EXPECT_EQ(user.lastAudio(), 5.0);

  const auto duplicate = apply(packet(10, 0x01, 0x00, 0x00), 5.01);
  EXPECT_EQ(duplicate.outcome, AudioPacketOutcome::Duplicate);
  EXPECT_EQ(user.receiveMask(), 0x01);
  EXPECT_EQ(user.transmitMask(), 0x00);
  EXPECT_EQ(user.lastRequestUnlatch(), 5.0) << "a duplicate's flags do not stamp";
  EXPECT_EQ(user.lastAudio(), 5.0);

  apply(packet(11, 0x01, 0x00, 0x00), 5.02);
  EXPECT_EQ(user.lastRequestUnlatch(), 0.0) << "an accepted packet without the request clears it";
}

TEST_F(AudioReceivePathTest, PrivateTargetIsSetAndClearedByThePacketType) {
  apply(packet(1, 0, 0, 0, PacketType::AudioWithPrivateText, "Bob"), 1.0);
  EXPECT_TRUE(user.audio()->privateCall.active());
  EXPECT_EQ(user.audio()->privateCall.name(), "Bob");
  EXPECT_TRUE(user.audio()->privateCall.matches("BOB"));
  apply(packet(2, 0, 0, 0, PacketType::Audio), 1.02);
  EXPECT_FALSE(user.audio()->privateCall.active());
}

TEST_F(AudioReceivePathTest, ExtendedMaskIsLimitedToTheChannelsTheAccountTalksOn) {
  apply(packet(1, 0, 0, 0, PacketType::AudioExtended, {}, maskOf({0, 1, 3, 100})), 1.0);
  EXPECT_TRUE(user.supportsTalvoVell());
  EXPECT_EQ(user.virtualTransmitMaskArray(), maskOf({0})) << "alice talks on slot 1 of group 0 only";
}

// A client of the basic protocol whose first extended packet is audio: the
// packet names the channels it talks on, and the channels it listens to
// stay those its six slots gave, rather than none until it sends an
// extended keepalive.
TEST_F(AudioReceivePathTest, FirstExtendedAudioKeepsTheChannelsListenedTo) {
  apply(packet(1, 0x03, 0x01, 0), 1.0);  // listening on slots 1-2 of group 0
  ASSERT_FALSE(user.supportsTalvoVell());
  apply(packet(2, 0x03, 0x01, 0, PacketType::AudioExtended, {}, maskOf({})), 1.02);
  ASSERT_TRUE(user.supportsTalvoVell());
  EXPECT_EQ(user.virtualReceiveMaskArray(), maskOf({0, 1}));
  EXPECT_EQ(user.virtualTransmitMaskArray(), maskOf({})) << "the packet's own talk mask holds";
  // Once extended, the slots no longer decide: a later basic header changes
  // nothing of the per-channel masks.
  apply(packet(3, 0x01, 0x01, 0), 1.04);
  EXPECT_EQ(user.virtualReceiveMaskArray(), maskOf({0, 1}));
}

}  // namespace
}  // namespace talvo::testing
