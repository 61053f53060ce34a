// Keepalives from clients: what each field changes in the session, limited to
// what the account allows; and the server's own keepalive.

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "engine/audio/MixEncoder.h"

namespace talvo::testing {
namespace {

TEST(SessionKeepaliveTest, FieldsChangeWhatTheSessionHolds) {
  SessionHarness harness;
  Online bob = logIn(harness, "bob", "hunter22");  // group 1: talk and listen on slots 1-3
  ClientHeaderFields fields;
  fields.latency = 0;
  fields.feedChoice = 0x80;  // feed 1 (the default), split
  // The test expects 0x14 to give a feed duck of 4, and 0x17 a private duck of 7 marked as
  // specified.
  fields.feedDuck = 0x14;
  fields.privateDuck = 0x17;
  fields.programVolume = 24;
  // The unlatch request is stamped with the time the keepalive arrives.
  fields.flags = ClientFlag::UnlatchRequest | ClientFlag::Call;
  fields.receiveMask = 0x05;
  fields.transmitMask = 0x02;
  KeepaliveBody body;
  body.activeGroup = 1;
  // Volumes apply to the active group's slots: group 1's slots hold channels 3, 4 and 5, so the
  // first three land there.
  body.channelVolumes = {20, 0, 126, 9, 9, 9, 9, 9};
  body.priorityDuck = 3;
  body.priorityMask = 0x04;
  // Moving the clock keeps the receive and unlatch times distinct from the login time.
  harness.clock.advance(3s);
  ASSERT_TRUE(bob.client->sendKeepalive(fields, body));
  harness.barrier(*bob.client);

  const ZRKUser& s = *bob.session;
  EXPECT_EQ(s.currentLatency(), 0);
  // Latency is set both on the session and on its audio receive path.
  EXPECT_EQ(s.audio()->receive.currentLatency(), 0);
  EXPECT_EQ(s.pfNumber(), 0);
  EXPECT_TRUE(s.splitPF());
  EXPECT_TRUE(s.pfSpecified());
  EXPECT_EQ(s.pfDuck(), 4);
  EXPECT_TRUE(s.privateDuckSpecified());
  EXPECT_EQ(s.privateDuck(), 7);
  EXPECT_EQ(s.programVolume(), 24);
  EXPECT_EQ(s.flagMask(), ClientFlag::UnlatchRequest | ClientFlag::Call);
  EXPECT_EQ(s.lastRequestUnlatch(), harness.clock.nowSeconds());
  EXPECT_EQ(s.lastReceive(), harness.clock.nowSeconds());
  EXPECT_EQ(s.receiveMask(), 0x05);
  EXPECT_EQ(s.transmitMask(), 0x02);
  EXPECT_EQ(s.activeGroup(), 1);
  EXPECT_FALSE(s.needsNewLoginInfo()) << "the group did not change";
  EXPECT_EQ(s.channelVolume(3), 20);
  EXPECT_EQ(s.channelVolume(4), 32) << "volume 0 keeps the stored one";
  EXPECT_EQ(s.channelVolume(5), 126);
  EXPECT_EQ(s.channelVolume(0), 32) << "volumes belong to the active group's slots";
  EXPECT_EQ(s.priorityDuck(), 3);
  EXPECT_EQ(s.priorityMask(), 0x04);
  EXPECT_EQ(harness.display.feed(0), 0) << "bob has no GPIO output; the display is told output 0";
}

TEST(SessionKeepaliveTest, ChoicesOutsideTheAccountAreLimited) {
  struct Case {
    const char* name;
    ClientHeaderFields fields;
    KeepaliveBody body;
    int group;
    std::uint8_t transmit;
    std::uint8_t receive;
    std::uint8_t priority;
    int feed;
    int priorityDuck;
    bool newLoginInfo;
  };
  // The header part of each case: talk mask, listen mask and feed choice.
  auto fields = [](std::uint8_t tx, std::uint8_t rx, std::uint8_t feed) {
    ClientHeaderFields f;
    f.transmitMask = tx;
    f.receiveMask = rx;
    f.feedChoice = feed;
    return f;
  };
  // The body part: the requested group, priority mask and priority duck.
  auto body = [](std::uint8_t group, std::uint8_t priority, std::uint8_t duck) {
    KeepaliveBody b;
    b.activeGroup = group;
    b.priorityMask = priority;
    b.priorityDuck = duck;
    return b;
  };
  // alice: group 0 talk slot 1, listen slots 1-2; group 1 listen slot 1;
  // feeds 1 (default) and 3.
  const std::vector<Case> cases = {
      {"all masks on group 0", fields(0x3F, 0x3F, 0x40), body(0, 0x3F, 10), 0, 0x01, 0x03, 0x03, -1, 10, false},
      {"group 1 allows listening only", fields(0x3F, 0x3F, 0x40), body(1, 0x3F, 10), 1, 0x00, 0x01, 0x01, -1, 10, true},
      {"group without rights", fields(0x01, 0x01, 0x40), body(2, 0, 10), 0, 0x01, 0x01, 0, -1, 10, false},
      {"group 64 and above", fields(0x01, 0x01, 0x40), body(64, 0, 10), 0, 0x01, 0x01, 0, -1, 10, false},
      {"feed 2 not allowed", fields(0, 0, 1), body(0, 0, 10), 0, 0, 0, 0, -1, 10, false},
      {"feed 3 allowed", fields(0, 0, 2), body(0, 0, 10), 0, 0, 0, 0, 2, 10, false},
      {"priority duck past the table", fields(0, 0, 0x40), body(0, 0, 200), 0, 0, 0, 0, -1, 10, false},
  };
  // On group 0 the masks are cut to alice's rights (talk 0x01, listen and priority 0x03). Group 1
  // is taken with listening only and owes login info; groups 2 and 64 are refused, leaving group 0
  // with priority 0. Choice 1 (feed 2) is refused and choice 2 gives feed 3 at index 2, while
  // choice 0x40 leaves -1. A duck of 200 is not taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    Online alice = logIn(harness, "alice", "secret1");
    ASSERT_TRUE(alice.client->sendKeepalive(c.fields, c.body));
    harness.barrier(*alice.client);
    const ZRKUser& s = *alice.session;
    EXPECT_EQ(s.activeGroup(), c.group);
    EXPECT_EQ(s.transmitMask(), c.transmit);
    EXPECT_EQ(s.receiveMask(), c.receive);
    EXPECT_EQ(s.priorityMask(), c.priority);
    EXPECT_EQ(s.pfNumber(), c.feed);
    EXPECT_EQ(s.priorityDuck(), c.priorityDuck);
    EXPECT_EQ(s.needsNewLoginInfo(), c.newLoginInfo);
    // Alice's GPIO output 5 reports the chosen feed to the display.
    EXPECT_EQ(harness.display.feed(5), c.feed);
  }
}

// The six volumes belong to the group the keepalive names. A group the
// account may not use is refused, and its volumes with it, rather than
// landing on the channels of the group the client stays on; a number that is
// no group at all leaves the group as it is and the volumes go to its slots.
TEST(SessionKeepaliveTest, VolumesFollowTheGroupTheyWereSentFor) {
  struct Case {
    const char* name;
    std::uint8_t group;
    int expectedVolume;
  };
  // The default channel volume is 32, which the refused group's slot keeps.
  for (const Case& c :
       {Case{"a group alice may not use", 2, 32}, Case{"no group", 64, 50}, Case{"her own group", 0, 50}}) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    Online alice = logIn(harness, "alice", "secret1");  // on group 0
    KeepaliveBody body;
    body.activeGroup = c.group;
    body.channelVolumes = {50, 50, 50, 50, 50, 50, 0, 0};
    ASSERT_TRUE(alice.client->sendKeepalive({}, body));
    harness.barrier(*alice.client);
    EXPECT_EQ(alice.session->activeGroup(), 0);
    // The channel in group 0's first slot is read from the live tables, not fixed by the test.
    const int firstSlotChannel = harness.engine->tables()->groupChannels[0][0];
    ASSERT_GE(firstSlotChannel, 0);
    EXPECT_EQ(alice.session->channelVolume(firstSlotChannel), c.expectedVolume);
  }
}

TEST(SessionKeepaliveTest, GroupChangeBringsTheNewGroupsLabels) {
  SessionHarness harness;
  Online alice = logIn(harness, "alice", "secret1");
  KeepaliveBody body;
  body.activeGroup = 1;
  // Moving from group 0 to group 1 is allowed and owes new login info.
  ASSERT_TRUE(alice.client->sendKeepalive({}, body));
  harness.barrier(*alice.client);
  ASSERT_TRUE(alice.session->needsNewLoginInfo());
  // The send consumes the owed flag, so the second call returns false.
  ASSERT_TRUE(harness.sessions().sendLoginInfoIfNeeded(*alice.session, false));
  const auto fresh = alice.client->receivePacketOfType(PacketType::Login, kReplyWait);
  ASSERT_TRUE(fresh);
  const auto reply = TalvoClient::parseLoginReply(*fresh);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->attribute("channel1"), "Talk D");
  // The reply header carries alice's rights in group 1: listen on slot 1 and no talk.
  EXPECT_EQ(reply->header.receiveMask, 0x01);
  EXPECT_EQ(reply->header.transmitMask, 0x00);
  EXPECT_FALSE(harness.sessions().sendLoginInfoIfNeeded(*alice.session, false));
}

TEST(SessionKeepaliveTest, ShortKeepaliveTakesOnlyTheHeader) {
  SessionHarness harness;
  Online alice = logIn(harness, "alice", "secret1");
  KeepaliveBody body;
  body.activeGroup = 0;
  // The full keepalive first sets values that the short one must leave alone.
  body.channelVolumes = {50, 50, 50, 0, 0, 0, 0, 0};
  body.priorityDuck = 2;
  ASSERT_TRUE(alice.client->sendKeepalive({}, body));
  harness.barrier(*alice.client);

  ClientHeaderFields fields;
  fields.receiveMask = 0x02;
  fields.programVolume = 7;
  fields.latency = 1;
  // A short keepalive carries only the header: receive mask, program volume and latency change,
  // while the channel volumes, priority duck and group keep the full keepalive's values.
  ASSERT_TRUE(alice.client->sendShortKeepalive(fields));
  harness.barrier(*alice.client);
  const ZRKUser& s = *alice.session;
  EXPECT_EQ(s.receiveMask(), 0x02);
  EXPECT_EQ(s.programVolume(), 7);
  EXPECT_EQ(s.currentLatency(), 1);
  EXPECT_EQ(s.channelVolume(0), 50);
  EXPECT_EQ(s.priorityDuck(), 2);
  EXPECT_EQ(s.activeGroup(), 0);
}

TEST(SessionKeepaliveTest, ExtendedKeepaliveSetsChannelMasksAndVolumes) {
  // 209 bytes carry the whole extension; with one byte fewer the extension is ignored while the
  // base fields still apply.
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "209 bytes" : "208 bytes");
    SessionHarness harness;
    Online bob = logIn(harness, "bob", "hunter22");  // may hear and talk on channels 3, 4, 5
    KeepaliveExtension extension;
    extension.groupCount = 16;
    // All-ones masks are requested for every group, and only bob's allowed channels remain.
    extension.transmitMasks.fill(0xFF);
    extension.receiveMasks.fill(0xFF);
    extension.priorityMasks.fill(0x10);
    // Channels 0 to 127 get volumes 100 to 227, which are taken without rights checks: channel 0
    // gets 100 although bob has no rights there.
    for (std::size_t c = 0; c < 128; ++c) extension.channelVolumes[c] = static_cast<std::uint8_t>(c + 100);
    ClientHeaderFields fields;
    fields.receiveMask = 0x01;
    Bytes packet = buildClientKeepalive(fields, {.activeGroup = 1}, &extension);
    ASSERT_EQ(packet.size(), 209u);
    if (!complete) packet.pop_back();
    ASSERT_TRUE(bob.client->sendPacket(packet));
    harness.barrier(*bob.client);
    const ZRKUser& s = *bob.session;
    EXPECT_EQ(s.receiveMask(), 0x01) << "the base fields are taken in both cases";
    EXPECT_EQ(s.supportsTalvoVell(), complete);
    ChannelMask expected{};
    // Bits 3, 4 and 5 of the first mask byte.
    if (complete) expected[0] = 0x38;  // channels 3, 4 and 5
    EXPECT_EQ(s.virtualTransmitMaskArray(), expected);
    EXPECT_EQ(s.virtualReceiveMaskArray(), expected);
    // The requested priority 0x10 within the allowed 0x38 leaves only channel 4.
    expected[0] &= 0x10;
    EXPECT_EQ(s.virtualPriorityMaskArray(), expected);
    // Without the full extension every channel keeps the default 32.
    EXPECT_EQ(s.channelVolume(127), complete ? 227 : 32);
    EXPECT_EQ(s.channelVolume(0), complete ? 100 : 32);
  }
}

TEST(SessionKeepaliveTest, UnknownAddressIsToldItIsNotActiveAndOfflineSessionsGetNoRights) {
  SessionHarness harness({.encryption = true});
  // This session exists with keys but no login.
  auto stranger = harness.client();  // key exchange only: an offline session
  TalvoClient::Options options;
  options.port = harness.port;
  TalvoClient unknown(options);

  // Plain packets are dropped while encryption is on; a sealed one from an
  // address without a session is told it is not active.
  Bytes sealed(kSealOverhead + 32, 0x11);
  // A sealed packet of filler bytes from an address the engine has no session or key for.
  sealed[0] = kSealedMarker;
  ASSERT_TRUE(unknown.sendRaw(sealed));
  const auto notActive = unknown.receivePacket(kReplyWait);
  ASSERT_TRUE(notActive);
  // The NotActive reply is read as plain bytes.
  EXPECT_EQ((*notActive)[13], static_cast<std::uint8_t>(PacketType::NotActive));

  ClientHeaderFields fields;
  fields.transmitMask = 0x3F;
  fields.receiveMask = 0x3F;
  fields.feedChoice = 0;
  KeepaliveBody body;
  body.activeGroup = 1;
  ASSERT_TRUE(stranger->sendKeepalive(fields, body));
  // A keepalive from an offline session gets no reply and grants nothing: the masks stay 0 and the
  // group stays 0.
  EXPECT_TRUE(harness.barrier(*stranger).empty());
  const auto session = harness.sessionOf(*stranger);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->transmitMask(), 0);
  EXPECT_EQ(session->receiveMask(), 0);
  EXPECT_EQ(session->activeGroup(), 0);
  EXPECT_EQ(session->pfNumber(), 0) << "the default feed is open to everybody";
}

TEST(SessionKeepaliveTest, ServerKeepaliveLayout) {
  SessionHarness harness({.encryption = true});
  Online alice = logIn(harness, "alice", "secret1");
  // The last talker's ID set here is expected at byte 21 of the opened packet.
  alice.session->audio()->mix.setLastTalkUserID(5);
  // The timestamp passed in reappears in the header.
  ASSERT_TRUE(harness.sessions().sendKeepaliveToUser(*alice.session, 0x01020304, harness.clock.nowSeconds()));
  const auto received = alice.client->receive(kReplyWait);
  ASSERT_TRUE(received);
  ASSERT_EQ(received->kind, ClientReceived::Kind::Sealed);
  const Bytes& packet = received->bytes;
  // The keepalive is 49 bytes once opened.
  ASSERT_EQ(packet.size(), 49u);
  const auto header = parseServerHeader(packet);
  EXPECT_EQ(header->type, static_cast<std::uint8_t>(PacketType::Keepalive));
  EXPECT_EQ(header->timeStamp, 0x01020304u);
  EXPECT_EQ(header->userChange, harness.engine->userChange());
  // Alice's rights in group 0: listen on slots 1-2 (0x03) and talk on slot 1 (0x01).
  EXPECT_EQ(header->receiveMask, 0x03);
  EXPECT_EQ(header->transmitMask, 0x01);
  EXPECT_EQ(header->flags & ServerFlag::Admin, ServerFlag::Admin);
  EXPECT_EQ(packet[21], 5);
  EXPECT_EQ(packet[22], 0);
  EXPECT_EQ(packet[32], 16);
  // The keepalive carries the sequence from the session's encoder.
  EXPECT_EQ(header->sequence, alice.session->audio()->encoder.sequence());
}

}  // namespace
}  // namespace talvo::testing
