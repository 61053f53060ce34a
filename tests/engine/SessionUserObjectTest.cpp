// The connected user object on its own: defaults, the account it takes, and
// the limits on what a client may choose.

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "engine/session/ZRKUser.h"
#include "model/StringHelpers.h"

namespace talvo::testing {
namespace {

// Sessions are keyed by peer address, so each object here gets its own loopback port.
PeerAddress loopback(std::uint16_t port) { return PeerAddress(boost::asio::ip::make_address("127.0.0.1"), port); }

// Group 0 maps slots 1-3 to channels 0-2, group 1 maps slots 1-3 to channels 3-5, and the last
// three slots of each have no channel.
EngineTables standardTables() {
  EngineTables tables = EngineTables::defaults();
  tables.groupChannels[0] = {0, 1, 2, -1, -1, -1};
  tables.groupChannels[1] = {3, 4, 5, -1, -1, -1};
  tables.defaultFeedIndex = 0;
  return tables;
}

// Fills in the account's hash values and derives its transmit and receive masks from the standard
// configuration's groups.
ZRKConfiguredUser preparedAccount(ZRKConfiguredUser user) {
  TestConfiguration config = TestConfiguration::standard();
  user.setHashValues();
  user.setTransmitReceiveMasks(config.groups);
  return user;
}

TEST(SessionUserObjectTest, NewObjectDefaults) {
  const ZRKUser first(loopback(4000), 7, 12.5);
  const ZRKUser second(loopback(4001), 8, 12.5);
  EXPECT_EQ(first.onlineStatus(), 0);
  EXPECT_EQ(first.currentLatency(), 3);
  EXPECT_EQ(first.pfNumber(), -1);
  EXPECT_EQ(first.userID(), -1);
  EXPECT_EQ(first.pfDuck(), 10);
  EXPECT_EQ(first.privateDuck(), 10);
  EXPECT_EQ(first.priorityDuck(), 10);
  EXPECT_EQ(first.micGain(), 1.0f);
  // The third constructor argument comes back as lastReceive.
  EXPECT_EQ(first.lastReceive(), 12.5);
  EXPECT_EQ(first.userAddress(), loopback(4000));
  EXPECT_EQ(first.userName(), "");
  EXPECT_EQ(first.audio(), nullptr) << "no codec or buffer before login";
  // All 128 channels start at 32, the value that the slot-volume cases below expect for channels
  // they leave alone.
  for (int c = 0; c < 128; ++c) EXPECT_EQ(first.channelVolume(c), 32);
  EXPECT_FALSE(first.crypto()->isEncrypted());
  // The nonce is drawn at random with the first keys (a session that never
  // gets keys never needs one): two sessions keyed alike still differ.
  const ServerKeyPair server = ServerKeyPair::generate();
  const ServerKeyPair client = ServerKeyPair::generate();
  // Both sessions get the same server pair and client key, so a difference between their nonces
  // can come only from a random draw.
  ASSERT_TRUE(first.crypto()->acceptClientKey(server, client.publicKey));
  ASSERT_TRUE(second.crypto()->acceptClientKey(server, client.publicKey));
  EXPECT_NE(first.crypto()->nonce(), second.crypto()->nonce());
  EXPECT_NE(first.crypto()->nonce(), AesNonce{});
  // A later key exchange keeps the nonce running.
  const AesNonce running = first.crypto()->nonce();
  // A new client key replaces the keys, but the nonce carries on from where it was.
  ASSERT_TRUE(first.crypto()->acceptClientKey(server, ServerKeyPair::generate().publicKey));
  EXPECT_EQ(first.crypto()->nonce(), running);
  // The second object, made just after the first, reads one more than the first.
  EXPECT_EQ(second.userCount(), first.userCount() + 1);
  // The label is a fixed prefix followed by the dotted address and the port.
  EXPECT_EQ(ZRKUser::queueLabel(loopback(4000)), "com.brenwick.deraruzever.user.127.0.0.1.4000");
}

TEST(SessionUserObjectTest, AccountIsCopiedAndTheGroupMovesToAnAllowedOne) {
  TestConfiguration config = TestConfiguration::standard();
  ZRKConfiguredUser bob = preparedAccount(config.user("bob"));
  // "-6 db" becomes a linear gain of 10^(-6/20) ≈ 0.501187, as checked below.
  bob.setMicGainString("-6 db");
  bob.setTallyIDNumber(12);
  bob.setTalentTally(true);
  ZRKUser user(loopback(4000), 1, 0);
  user.takeAccount(bob, credentialHash("bob"), credentialHash("hunter22"), standardTables());
  EXPECT_EQ(user.userName(), "bob");
  EXPECT_EQ(user.mixUserNameUpper(), "BOB");
  // The hash key is the name hash followed by the password hash.
  EXPECT_EQ(user.hashKey(), credentialHash("bob") + credentialHash("hunter22"));
  // Bob can transmit on group 1 only (mask 0x07, slots 1-3), so he leaves group 0 for it; group 64
  // reads as 0.
  EXPECT_EQ(user.activeGroup(), 1);
  EXPECT_EQ(user.allowedTransmitMaskOf(1), 0x07);
  EXPECT_EQ(user.allowedTransmitMaskOf(0), 0x00);
  EXPECT_EQ(user.allowedTransmitMaskOf(64), 0x00);
  EXPECT_EQ(user.tallyIDNumber(), 12);
  EXPECT_TRUE(user.talentTally());
  EXPECT_NEAR(user.micGain(), 0.501187f, 1e-6);
  ChannelMask channels{};
  // 0x38 sets bits 3-5 of byte 0, which are channels 3-5, group 1's channels in standardTables.
  channels[0] = 0x38;
  EXPECT_EQ(user.virtualAllowedReceiveMaskArray(), channels);
  EXPECT_EQ(user.virtualAllowedTransmitMaskArray(), channels);

  // An account without any allowed group keeps group 0.
  ZRKUser erin(loopback(4001), 2, 0);
  // The hash strings are arbitrary here; only the group choice is checked.
  erin.takeAccount(preparedAccount(config.user("erin")), "A", "B", standardTables());
  EXPECT_EQ(erin.activeGroup(), 0);
}

TEST(SessionUserObjectTest, ClientChoicesAreLimitedToTheAccount) {
  TestConfiguration config = TestConfiguration::standard();
  ZRKUser alice(loopback(4000), 1, 0);
  alice.takeAccount(preparedAccount(config.user("alice")), "A", "B", standardTables());

  ClientHeader header;
  // All bits requested; the masks are cut to what alice's account allows.
  header.transmitMask = 0xFF;
  header.receiveMask = 0xFF;
  header.pfNumber = 1;  // feed 2: not allowed
  alice.takeClientChoices(header, 0);
  EXPECT_EQ(alice.transmitMask(), 0x01);
  EXPECT_EQ(alice.receiveMask(), 0x03);
  EXPECT_EQ(alice.pfNumber(), -1);
  header.pfNumber = 2;
  alice.takeClientChoices(header, 0);
  EXPECT_EQ(alice.pfNumber(), 2);
  EXPECT_TRUE(alice.feedAllowed(0, 0));
  EXPECT_FALSE(alice.feedAllowed(0, -1));
  EXPECT_FALSE(alice.feedAllowed(64, 64));

  // Group 2 is refused, and so is the group she is already in; only an actual move to an allowed
  // group returns true.
  EXPECT_FALSE(alice.chooseActiveGroup(2));
  EXPECT_FALSE(alice.chooseActiveGroup(0));  // already there
  EXPECT_TRUE(alice.chooseActiveGroup(1));

  ChannelMask talk{};
  talk.fill(0xFF);
  alice.setVirtualTransmitFromAudio(talk, 16);
  ChannelMask allowed{};
  allowed[0] = 0x01;  // channel 0 only: slot 1 of group 0
  EXPECT_EQ(alice.virtualTransmitMaskArray(), allowed);

  // The duck stays at 10 after a request of 42, and the mask is cut from 0xFF to 0x01.
  alice.setPriority(42, 0xFF);
  EXPECT_EQ(alice.priorityDuck(), 10);
  EXPECT_EQ(alice.priorityMask(), 0x01);  // group 1: listen slot 1 only
}

TEST(SessionUserObjectTest, SlotVolumesGoToTheActiveGroupsChannels) {
  struct Case {
    const char* name;
    int group;
    std::array<std::uint8_t, 8> volumes;
    std::array<int, 6> expected;  // channels 0..5
  };
  // In group 1, the volumes 10, 20, 30 go to channels 3, 4, 5; slots past the third have no
  // channel, so 40 to 80 are dropped.
  const std::vector<Case> cases = {
      {"group 0", 0, {10, 20, 30, 40, 50, 60, 70, 80}, {10, 20, 30, 32, 32, 32}},
      {"zero and above 126 keep the volume", 0, {0, 127, 126, 1, 1, 1, 1, 1}, {32, 32, 126, 32, 32, 32}},
      {"group 1", 1, {10, 20, 30, 0, 0, 0, 0, 0}, {32, 32, 32, 10, 20, 30}},
      {"group 64: the current group", 64, {11, 0, 0, 0, 0, 0, 0, 0}, {11, 32, 32, 32, 32, 32}},
  };
  TestConfiguration config = TestConfiguration::standard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZRKUser alice(loopback(4000), 1, 0);
    alice.takeAccount(preparedAccount(config.user("alice")), "A", "B", standardTables());
    alice.setGroupAndChannelVolumes(c.group, c.volumes, standardTables());
    for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(alice.channelVolume(ch), c.expected[ch]) << "channel " << ch;
    // The tick's copy of all volumes at once says the same.
    std::array<std::int32_t, kChannelCount> copied{};
    // Fills one entry per channel, kChannelCount in all; each must match channelVolume.
    alice.copyChannelVolumes(copied);
    for (int ch = 0; ch < kChannelCount; ++ch) {
      EXPECT_EQ(copied[static_cast<std::size_t>(ch)], alice.channelVolume(ch)) << "channel " << ch;
    }
  }
}

TEST(SessionUserObjectTest, AudioIsInstalledOnce) {
  boost::asio::io_context context;
  ZRKUser user(loopback(4000), 3, 1.0);
  auto audio = std::make_unique<UserAudio>(context, ZRKUser::queueLabel(loopback(4000)), 3, 1.0);
  UserAudio* first = audio.get();
  // Only the first install takes effect; the second object is discarded and audio() still returns
  // the first.
  user.installAudio(std::move(audio));
  EXPECT_EQ(user.audio(), first);
  user.installAudio(std::make_unique<UserAudio>(context, "other", 3, 1.0));
  EXPECT_EQ(user.audio(), first);
  // The dispatch queue carries the label passed at construction, here queueLabel of the same
  // address.
  EXPECT_EQ(first->dispatchQueue.label(), "com.brenwick.deraruzever.user.127.0.0.1.4000");
}

}  // namespace
}  // namespace talvo::testing
