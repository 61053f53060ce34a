/*
 * Pins the wire format of the packet builders and readers in engine/net/ClientPackets.h with
 * golden byte arrays, case tables and a random-input sweep. The header writer, the flag writer and
 * the body writers fill one buffer in turn, so several tests call them in that order on a buffer
 * pre-filled with 0xEE; any byte still holding 0xEE afterwards was left untouched. The reader
 * tests pair each builder with its parser and then change one byte or one length to find the
 * boundary where a packet stops being accepted. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <bit>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/net/ClientPackets.h"

namespace talvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters only, with no terminating zero, so "hello" gives exactly five bytes and
// length-sensitive cases such as the discovery probe see the true length.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds a datagram of `length` bytes that starts with `prefix` and is `fill` elsewhere; a prefix
// longer than `length` is cut, so withPrefix("loss", 3) would hold only "los".
Bytes withPrefix(std::string_view prefix, std::size_t length, std::uint8_t fill = 0) {
  Bytes data(length, fill);
  std::copy_n(prefix.begin(), std::min(prefix.size(), length), data.begin());
  return data;
}

// ---- Header writer ----------------------------------------------------------

TEST(ClientPacketsTest, HeaderWriterGoldenBytes) {
  // Left uninitialised on purpose: fill() below sets every byte, and the comparison then shows
  // that the writer overwrites all 21.
  std::array<std::uint8_t, 21> header;
  header.fill(0xEE);  // every byte must be written
  // Each argument lands at its own offset in the expected bytes: 0x1234 at 2-3 and 0x89ABCDEF at
  // 4-7, both high byte first, 0x5A at 8 and the type 2 at 13. Offsets 9-11 and 16-20 come out
  // zero.
  buildRTPHeader(0x1234, 0x89ABCDEF, 0x5A, 2, 0, 48000, header);
  const std::array<std::uint8_t, 21> expected = {0x80, 0x69, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0x5A, 0x00, 0x00,
                                                 0x00, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(header, expected);
}

// The sample-rate argument only sets byte 15, to 1 for 48000 and to 0 otherwise. The value 3
// passed beside it goes to byte 14 whatever the rate.
TEST(ClientPacketsTest, HeaderSampleRateByteIsOneOnlyAt48k) {
  std::array<std::uint8_t, 21> header{};
  buildRTPHeader(0, 0, 0, 1, 3, 44100, header);
  EXPECT_EQ(header[15], 0);
  EXPECT_EQ(header[14], 3);
  buildRTPHeader(0, 0, 0, 1, 3, 48000, header);
  EXPECT_EQ(header[15], 1);
}

// ---- Flag writer -----------------------------------------------------------

TEST(ClientPacketsTest, FlagWriterCases) {
  // One row per flag combination, with the activity byte (offset 10) and the flag byte (offset 16)
  // the writer must produce.
  struct Case {
    const char* name;
    OutputFlags flags;
    std::uint8_t activity;
    std::uint8_t flagByte;
  };
  // Activity works out as mask AND receive mask, with bit 6 let through regardless. 0x41 & 0x3F
  // gives 0x01, plus 0x40 gives 0x41. 0x06 & 0x03 gives 0x02. 0x40 & 0x01 is zero, yet 0x40 still
  // passes. Setting firstData only adds 0x80 to the flag byte, 0x2E to 0xAE.
  const std::vector<Case> cases = {
      {"nothing", {}, 0x00, 0x00},
      {"admin, program, talent, unlatch",
       {.allowedReceiveMask = 0x3F,
        .activityMask = 0x41,
        .tallyOn = 1,
        .talentTally = true,
        .requestUnlatch = true,
        .admin = true},
       0x41,
       0x2E},
      {"first data after silence",
       {.allowedReceiveMask = 0x3F,
        .activityMask = 0x41,
        .firstData = true,
        .tallyOn = 1,
        .talentTally = true,
        .requestUnlatch = true,
        .admin = true},
       0x41,
       0xAE},
      {"talent without program tally", {.tallyOn = 2, .talentTally = true}, 0x00, 0x01},
      {"active call", {.allowedReceiveMask = 0x03, .activityMask = 0x06, .activeCall = true}, 0x02, 0x40},
      // Bit 6 of the activity byte passes whatever the receive mask says.
      {"talk on another channel", {.allowedReceiveMask = 0x01, .activityMask = 0x40}, 0x40, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 21> packet{};
    packet.fill(0xEE);
    writeOutputFlags(c.flags, packet);
    EXPECT_EQ(packet[10], c.activity);
    EXPECT_EQ(packet[16], c.flagByte);
    EXPECT_EQ(packet[17], c.flags.allowedReceiveMask);
    EXPECT_EQ(packet[18], c.flags.allowedTransmitMask);
    // The writer must touch only its own offsets; byte 9 keeps the 0xEE fill.
    EXPECT_EQ(packet[9], 0xEE);  // untouched
  }
}

TEST(ClientPacketsTest, UnlatchRequestExpiresAfterOneSecond) {
  EXPECT_EQ(expireUnlatchRequest(0x20, 10.99, 10.0), 0x20);
  EXPECT_EQ(expireUnlatchRequest(0x21, 11.0, 10.0), 0x00);
  EXPECT_EQ(expireUnlatchRequest(0x01, 50.0, 10.0), 0x01);  // no request: kept
}

// ---- Server packets ----------------------------------------------------------

TEST(ClientPacketsTest, NotActivePacketGoldenBytes) {
  // A bare 21-byte packet: only the 0x42 argument at offset 8, the type at 13 and the 48000-rate
  // byte at 15 differ from the zeros of an empty header.
  const auto packet = buildNotActivePacket(0x42, 48000);
  const std::array<std::uint8_t, 21> expected = {0x80, 0x69, 0,    0, 0,    0, 0, 0, 0x42, 0, 0,
                                                 0,    0x09, 0x04, 0, 0x01, 0, 0, 0, 0,    0};
  EXPECT_EQ(packet, expected);
}

TEST(ClientPacketsTest, LoginReplyGoldenBytes) {
  Bytes buffer(1024, 0xEE);
  // The 4-byte XML follows 21 fixed bytes, so the reported length is 21 + 4 = 25. Bytes past the
  // length keep their 0xEE fill and are not compared.
  const std::size_t length = buildLoginReply(buffer, 7, 3, 44100, 0x05, 0x03, true, "<a/>");
  ASSERT_EQ(length, 25u);
  const Bytes expected = {0x80, 0x69, 0,    0,    0,    0,    0,    0,    0x07, 0,   0,   0,  0x09,
                          0x01, 0x03, 0x00, 0x02, 0x05, 0x03, 0x04, 0x00, '<',  'a', '/', '>'};
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), expected);
}

// With a 1024-byte buffer and 21 fixed bytes, 1003 bytes of XML fill it exactly (21 + 1003 =
// 1024). 1004 would overrun, and the builder then returns 0 rather than a cut reply.
TEST(ClientPacketsTest, LoginReplyRefusesXmlOverLimit) {
  Bytes buffer(1024);
  EXPECT_EQ(buildLoginReply(buffer, 0, 0, 48000, 0, 0, false, std::string(1003, 'x')), 1024u);
  EXPECT_EQ(buildLoginReply(buffer, 0, 0, 48000, 0, 0, false, std::string(1004, 'x')), 0u);
}

TEST(ClientPacketsTest, KeepaliveGoldenBytes) {
  std::array<std::uint8_t, 49> packet;
  packet.fill(0xEE);
  // Written in the same order the server uses for a keepalive: header, then flags, then the body.
  // Each later writer is relied on to leave the earlier ones' bytes intact.
  buildRTPHeader(0x0102, 0x00000960, 9, static_cast<int>(PacketType::Keepalive), 0, 48000, packet);
  writeOutputFlags({.allowedReceiveMask = 0x3F,
                    .allowedTransmitMask = 0x07,
                    .activityMask = 0x41,
                    .tallyOn = 1,
                    .talentTally = true,
                    .requestUnlatch = true,
                    .admin = true},
                   packet);
  // Only the first and last of the 16 mask bytes are set, so the golden bytes show where the mask
  // starts (offset 33) and ends (offset 48). The 0x10 at offset 32 is the 16 of its length.
  ChannelMask activity{};
  activity[0] = 0x81;
  activity[15] = 0x80;
  // The last-talker value 5 lands at offsets 21-22, low byte first, and the body brings the packet
  // to its full 49 bytes.
  EXPECT_EQ(writeServerKeepaliveBody(packet, 5, activity), 49u);
  const std::array<std::uint8_t, 49> expected = {
      0x80, 0x69, 0x01, 0x02, 0x00, 0x00, 0x09, 0x60, 0x09, 0x00, 0x41, 0x00, 0x09, 0x03, 0x00, 0x01, 0x2E,
      0x3F, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x81,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(packet, expected);
}

// -1 is written as 0xFFFF, the two's-complement pattern in the same two bytes.
TEST(ClientPacketsTest, KeepaliveWithoutLastTalkerCarriesMinusOne) {
  std::array<std::uint8_t, 49> packet{};
  writeServerKeepaliveBody(packet, -1, ChannelMask{});
  EXPECT_EQ(packet[21], 0xFF);
  EXPECT_EQ(packet[22], 0xFF);
}

// The rule as the expectations trace it: scale by 32767, round halves away from zero, then clamp.
// So 0.5 gives 16383.5 and rounds to 16384, and -0.5 gives -16384. -1.0 gives only -32767; -32768
// is reached only by clamping values below -1. NaN gives 0.
TEST(ClientPacketsTest, PcmConversionRule) {
  EXPECT_EQ(pcm16FromFloat(1.5f), 32767);
  EXPECT_EQ(pcm16FromFloat(-1.5f), -32768);
  EXPECT_EQ(pcm16FromFloat(0.5f), 16384);
  EXPECT_EQ(pcm16FromFloat(-0.5f), -16384);
  EXPECT_EQ(pcm16FromFloat(1.0f), 32767);
  EXPECT_EQ(pcm16FromFloat(-1.0f), -32767);
  EXPECT_EQ(pcm16FromFloat(0.0f), 0);
  EXPECT_EQ(pcm16FromFloat(std::nanf("")), 0);
  // Just below a half once multiplied (16384.49997): rounds down, on both
  // sides of zero, though the product rounded to a float is exactly 16384.5.
  const float nearHalf = std::bit_cast<float>(0x3F000200u);
  // Checks that rounding follows the exact product and not its float-rounded value: the product
  // rounded to a float reads 16384.5, yet the result must be 16384.
  EXPECT_EQ(pcm16FromFloat(nearHalf), 16384);
  EXPECT_EQ(pcm16FromFloat(-nearHalf), -16384);
}

TEST(ClientPacketsTest, AudioPacketPcmGoldenBytes) {
  // Converts as pcm16FromFloat does: 32767, -32768 and 16384. These are written low byte first,
  // giving FF 7F, 00 80 and 00 40 at offsets 21-26.
  const std::array<float, 3> mix = {1.5f, -1.5f, 0.5f};
  std::array<std::uint8_t, 6> pcm{};
  writePcm16(mix, pcm);
  Bytes packet(2048, 0xEE);
  buildRTPHeader(7, 960, 1, static_cast<int>(PacketType::Audio), 0, 48000, packet);
  // Six payload bytes after the 21-byte header give 27. The main-payload length 6 appears at
  // offsets 19-20, low byte first, and the sequence 7 and time stamp 960 (0x03C0) come from the
  // header call above.
  const auto layout = writeServerAudioBody(packet, {.type = PacketType::Audio, .mainPayload = pcm});
  ASSERT_EQ(layout.datagramLength, 27u);
  EXPECT_EQ(layout.textAreaLength, 0u);
  const Bytes expected = {0x80, 0x69, 0x00, 0x07, 0x00, 0x00, 0x03, 0xC0, 0x01, 0xEE, 0xEE, 0xEE, 0x09, 0x02,
                          0x00, 0x01, 0xEE, 0xEE, 0xEE, 0x06, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40};
  // Offsets 9-11 and 16-18 are the flag writer's; the header writer zeroes them.
  Bytes got(packet.begin(), packet.begin() + 27);
  // These offsets are masked out so that the comparison covers only what the header and audio-body
  // writers own.
  for (int i : {9, 10, 11, 16, 17, 18}) got[i] = 0xEE;
  EXPECT_EQ(got, expected);
}

// Without a header call, offsets 0-18 stay zero, and only the tail from offset 19 is compared.
TEST(ClientPacketsTest, PrivateCallAudioGoldenBytes) {
  Bytes packet(2048, 0);
  const Bytes payload = {0xAA, 0xBB};
  const auto layout = writeServerAudioBody(
      packet, {.type = PacketType::AudioWithPrivateText, .privateCallers = "Bob,Al", .mainPayload = payload});
  // Text area = 1 length byte + 6 bytes of "Bob,Al" = 7. The datagram is 21 + 7 + the 2-byte
  // payload. The payload length (2, 0) comes before the text length.
  ASSERT_EQ(layout.datagramLength, 21u + 7u + 2u);
  EXPECT_EQ(layout.textAreaLength, 7u);
  const Bytes tail = {0x02, 0x00, 0x06, 'B', 'o', 'b', ',', 'A', 'l', 0xAA, 0xBB};
  EXPECT_EQ(Bytes(packet.begin() + 19, packet.begin() + 30), tail);
}

TEST(ClientPacketsTest, PrivateCallTextIsCutOnCharacterBoundary) {
  // 127 two-byte characters plus one more: 256 bytes, one over the length byte.
  std::string names;
  // Each "\xC3\xA9" is one two-byte UTF-8 character, so the loop makes 256 bytes, one more than a
  // one-byte length can state.
  for (int i = 0; i < 128; ++i) names += "\xC3\xA9";
  Bytes packet(2048, 0);
  const Bytes payload = {0x01};
  const auto layout = writeServerAudioBody(
      packet, {.type = PacketType::AudioWithPrivateText, .privateCallers = names, .mainPayload = payload});
  // 254 is the longest whole-character cut under 255. The text area is then 1 + 254 = 255, and the
  // datagram is 21 + 255 + the 1-byte payload.
  EXPECT_EQ(packet[21], 254);  // 255 would split the last character
  EXPECT_EQ(layout.textAreaLength, 255u);
  EXPECT_EQ(layout.datagramLength, 21u + 255u + 1u);
}

TEST(ClientPacketsTest, ExtendedAudioWithSplitFeedButNoMainAudio) {
  Bytes packet(2048, 0xEE);
  ChannelMask activity;
  // Every activity bit is set, so the zeros expected in the mask can only come from the missing
  // main payload, not from the input.
  activity.fill(0xFF);
  const Bytes feed = {0x10, 0x20, 0x30};
  const auto layout = writeServerAudioBody(
      packet, {.type = PacketType::AudioExtended, .channelActivity = &activity, .splitFeed = ByteSpan(feed)});
  // 21 header bytes, a 17-byte text area (length byte 16 + 16 mask bytes), 2 bytes of split-feed
  // length and the 3 feed bytes.
  ASSERT_EQ(layout.datagramLength, 21u + 17u + 2u + 3u);
  EXPECT_EQ(layout.textAreaLength, 17u);
  // The layout from offset 19: main-payload length 0 (two bytes), mask length 16, the zeroed mask,
  // then feed length 3 and the feed itself.
  Bytes expected = {0x00, 0x00, 0x10};
  expected.insert(expected.end(), 16, 0x00);  // mask zeroed without main audio
  expected.insert(expected.end(), {0x03, 0x00, 0x10, 0x20, 0x30});
  EXPECT_EQ(Bytes(packet.begin() + 19, packet.begin() + layout.datagramLength), expected);
}

TEST(ClientPacketsTest, ExtendedAudioWithMainAudioCarriesActivity) {
  Bytes packet(2048, 0);
  ChannelMask activity{};
  activity[3] = 0x5A;
  const Bytes main = {0x01, 0x02};
  const auto layout = writeServerAudioBody(
      packet, {.type = PacketType::AudioExtended, .channelActivity = &activity, .mainPayload = main});
  ASSERT_EQ(layout.datagramLength, 21u + 17u + 2u);
  // The mask length at 21 is followed by the mask from 22, so activity[3] sits at 25. The main
  // payload starts at 21 + 17 = 38.
  EXPECT_EQ(packet[21], 16);
  EXPECT_EQ(packet[22 + 3], 0x5A);
  EXPECT_EQ(packet[38], 0x01);
}

TEST(ClientPacketsTest, AudioWithNothingToSendOrNoRoomWritesNothing) {
  Bytes packet(2048, 0xEE);
  // No payload of any kind gives length 0, and offset 19 keeps its fill, so nothing is written.
  EXPECT_EQ(writeServerAudioBody(packet, {.type = PacketType::Audio}).datagramLength, 0u);
  EXPECT_EQ(packet[19], 0xEE);
  // 21 + 10 payload bytes need 31 bytes plus the length field; a 30-byte buffer is refused whole,
  // and offset 21 stays 0xEE.
  Bytes small(30, 0xEE);
  const Bytes main(10, 1);
  EXPECT_EQ(writeServerAudioBody(small, {.type = PacketType::Audio, .mainPayload = main}).datagramLength, 0u);
  EXPECT_EQ(small[21], 0xEE);
}

// The last chunk is 21 bytes followed by one 'j'. With the same 21-byte lead, each 521-byte chunk
// carries 500 bytes of text, so 1001 bytes split as 500 + 500 + 1.
TEST(ClientPacketsTest, UserListChunksOf1001Bytes) {
  const std::string json(1001, 'j');
  const auto chunks = buildUserListChunks(json, 0x33);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 521u);
  EXPECT_EQ(chunks[1].size(), 521u);
  const Bytes expectedLast = {0x80, 0x69, 0,    0,    0,    0,    0,    0,    0x33, 0,    0,
                              0,    0x09, 0x07, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 'j'};
  EXPECT_EQ(chunks[2], expectedLast);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto parsed = parseUserListChunk(chunks[i]);
    ASSERT_TRUE(parsed);
    // Chunk indexes count from 1, and every chunk states the same total of 3.
    EXPECT_EQ(parsed->index, i + 1);
    EXPECT_EQ(parsed->count, 3);
  }
  // Empty JSON gives no chunks at all, not one empty chunk.
  EXPECT_TRUE(buildUserListChunks("", 0).empty());
}

TEST(ClientPacketsTest, DiscoveryReplyGoldenText) {
  // The fields appear in alphabetical order, and without a key "pk" is an empty string rather than
  // left out.
  EXPECT_EQ(buildDiscoveryReply("1.2.3", "45", nullptr),
            R"({"build":"45","name":"Talvo Server","pk":"","version":"1.2.3"})");
  std::array<std::uint8_t, 32> key;
  // A key of the bytes 0 to 31, so the expected text pins the encoding of a known 32-byte input.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(
      buildDiscoveryReply("1.2.3", "45", &key),
      R"({"build":"45","name":"Talvo Server","pk":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","version":"1.2.3"})");
}

TEST(ClientPacketsTest, DiscoveryReplyEscapesVersionTexts) {
  // A quote with a closing brace, and a control byte, must come back unchanged through a JSON
  // parser, so the reply cannot be built by pasting the texts in raw.
  const auto text = buildDiscoveryReply("1\"}", "\x01", nullptr);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["version"], "1\"}");
  EXPECT_EQ(parsed["build"], "\x01");
}

TEST(ClientPacketsTest, ClientPublicKeyPacketLayout) {
  std::array<std::uint8_t, 32> key;
  key.fill(0x77);
  const auto packet = buildClientPublicKeyPacket(key);
  EXPECT_EQ(packet[0], 0x81);
  EXPECT_EQ(packet[1], 0x00);
  EXPECT_EQ(packet[2], 0x20);
  // Every byte after the first three is the 32-byte key, copied as given.
  EXPECT_TRUE(std::all_of(packet.begin() + 3, packet.end(), [](std::uint8_t b) { return b == 0x77; }));
}

// ---- Receive filter and dispatch ------------------------------------------

TEST(ClientPacketsTest, ReceiveFilterTable) {
  // One row per datagram: its bytes and the kind the filter must assign.
  struct Case {
    const char* name;
    Bytes datagram;
    DatagramKind kind;
  };
  // The boundaries pinned here: plain packets run from 2 to 4000 bytes. Loss probes start with
  // "loss" and run from 4 to 160 bytes. "hello" must match exactly in case and length. A lone 0x81
  // or 0x83 is classified by its first byte alone.
  const std::vector<Case> cases = {
      {"empty", {}, DatagramKind::Dropped},
      {"plain header", withPrefix("\x80\x69", 21), DatagramKind::Plain},
      {"plain, two bytes only", {0x80, 0x69}, DatagramKind::Plain},
      {"plain at 4000 bytes", withPrefix("\x80\x69", 4000), DatagramKind::Plain},
      {"plain at 4001 bytes", withPrefix("\x80\x69", 4001), DatagramKind::Dropped},
      {"0x80 alone", {0x80}, DatagramKind::Dropped},
      {"0x80 with another second byte", withPrefix("\x80\x70", 21), DatagramKind::Dropped},
      {"client key, short", {0x81}, DatagramKind::ClientPublicKey},
      {"client key", withPrefix("\x81", 35), DatagramKind::ClientPublicKey},
      {"no-key byte from a client", {0x82}, DatagramKind::Dropped},
      {"sealed", withPrefix("\x83", 50), DatagramKind::Sealed},
      {"sealed, one byte", {0x83}, DatagramKind::Sealed},
      {"hello", bytesOf("hello"), DatagramKind::DiscoveryProbe},
      {"hello plus one", bytesOf("hello!"), DatagramKind::Dropped},
      {"HELLO", bytesOf("HELLO"), DatagramKind::Dropped},
      {"loss, 4 bytes", bytesOf("loss"), DatagramKind::LossProbe},
      {"lossy, 5 bytes", bytesOf("lossy"), DatagramKind::LossProbe},
      {"loss, 160 bytes", withPrefix("loss", 160), DatagramKind::LossProbe},
      {"loss, 161 bytes", withPrefix("loss", 161), DatagramKind::Dropped},
      {"los, 3 bytes", bytesOf("los"), DatagramKind::Dropped},
      {"other 4 bytes", bytesOf("lose"), DatagramKind::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyDatagram(c.datagram), c.kind);
  }
}

// The route comes from the type byte at offset 13. 2, 5 and 9 are audio, 3 and 8 are keepalives,
// and every type not listed as routed is ignored.
TEST(ClientPacketsTest, DispatchTableByTypeByte) {
  struct Case {
    int type;
    PacketRoute route;
  };
  const std::vector<Case> cases = {
      {0, PacketRoute::Ignored},         {1, PacketRoute::Login},    {2, PacketRoute::Audio},
      {3, PacketRoute::Keepalive},       {4, PacketRoute::Ignored},  {5, PacketRoute::Audio},
      {6, PacketRoute::UserListRequest}, {7, PacketRoute::Ignored},  {8, PacketRoute::Keepalive},
      {9, PacketRoute::Audio},           {10, PacketRoute::Ignored}, {255, PacketRoute::Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes packet = withPrefix("\x80\x69", 21);
    packet[13] = static_cast<std::uint8_t>(c.type);
    EXPECT_EQ(routePlainPacket(packet), c.route);
  }
  // A login one byte short of the 21-byte header is ignored even though its type byte is readable.
  Bytes shortLogin = withPrefix("\x80\x69", 20);
  shortLogin[13] = 1;
  EXPECT_EQ(routePlainPacket(shortLogin), PacketRoute::Ignored);
}

// ---- Client packets --------------------------------------------------------

TEST(ClientPacketsTest, ClientHeaderFieldsRoundTrip) {
  // Byte values chosen so that each packed field decodes to something distinct. feedChoice 0x85
  // gives feed 5 with the split bit 0x80. feedDuck 0x13 gives duck 3 with bit 4 set. privateDuck
  // 0x1F gives 15.
  const ClientHeaderFields fields{.sequence = 0xBEEF,
                                  .timeStamp = 0x01020304,
                                  .latency = 4,
                                  .feedChoice = 0x85,
                                  .feedDuck = 0x13,
                                  .privateDuck = 0x1F,
                                  .programVolume = 200,
                                  .flags = 0xA0,
                                  .receiveMask = 0x3F,
                                  .transmitMask = 0x01};
  Bytes packet(21);
  writeClientHeader(fields, PacketType::Keepalive, 0x0102, packet);
  const auto header = parseClientHeader(packet);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sequence, 0xBEEF);
  EXPECT_EQ(header->timeStamp, 0x01020304u);
  EXPECT_EQ(header->latency, 4);
  EXPECT_EQ(header->pfNumber, 5);
  EXPECT_TRUE(header->splitPF);
  EXPECT_TRUE(header->pfSpecified);
  EXPECT_EQ(header->pfDuck, 3);
  EXPECT_TRUE(header->privateDuckSpecified);
  EXPECT_EQ(header->privateDuck, 10);  // 15 in the four bits is beyond the duck table
  EXPECT_EQ(header->programVolume, 200);
  EXPECT_EQ(header->flagMask, 0xA0);
  EXPECT_EQ(header->receiveMask, 0x3F);
  EXPECT_EQ(header->transmitMask, 0x01);
  EXPECT_EQ(header->payloadLength, 0x0102);
  // A 20-byte packet is one byte short of the header and is refused.
  EXPECT_FALSE(parseClientHeader(ByteSpan(packet).first(20)));
}

// Offset 9 carries the feed number in its low six bits, bit 6 as "no feed" and bit 7 as split.
// Offset 10 carries a duck level, taken only with bit 4 set; otherwise the duck reads 10.
TEST(ClientPacketsTest, FeedChoiceBits) {
  struct Case {
    std::uint8_t byte9, byte10;
    int pfNumber;
    bool split, specified;
    int duck;
  };
  // 0x3F gives feed 63, the largest six-bit number. 0xC0 sets both bit 6 and bit 7: the feed
  // number is -1 while split still reads true.
  const std::vector<Case> cases = {
      {0x45, 0x00, -1, false, false, 10},  // bit 6: no feed whatever the low bits
      {0x3F, 0x10, 63, false, true, 0},
      {0x80, 0x0A, 0, true, false, 10},  // a level without bit 4 is not taken
      {0xC0, 0x1A, -1, true, true, 10},
  };
  for (const auto& c : cases) {
    Bytes packet = withPrefix("\x80\x69", 21);
    packet[9] = c.byte9;
    packet[10] = c.byte10;
    const auto header = parseClientHeader(packet);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->pfNumber, c.pfNumber);
    EXPECT_EQ(header->splitPF, c.split);
    EXPECT_EQ(header->pfSpecified, c.specified);
    EXPECT_EQ(header->pfDuck, c.duck);
  }
}

TEST(ClientPacketsTest, KeepaliveBodyNeedsThirtyTwoBytes) {
  KeepaliveBody body{
      .activeGroup = 3, .channelVolumes = {1, 2, 3, 4, 5, 6, 7, 8}, .priorityDuck = 7, .priorityMask = 0x21};
  // The base keepalive is 32 bytes with type 3 at offset 13, and the parser needs all 32: 31 is
  // refused below.
  const auto packet = buildClientKeepalive({}, body, nullptr);
  ASSERT_EQ(packet.size(), 32u);
  EXPECT_EQ(packet[13], 3);
  const auto parsed = parseKeepaliveBody(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->activeGroup, 3);
  EXPECT_EQ(parsed->channelVolumes, body.channelVolumes);
  EXPECT_EQ(parsed->priorityDuck, 7);
  EXPECT_EQ(parsed->priorityMask, 0x21);
  EXPECT_FALSE(parseKeepaliveBody(ByteSpan(packet).first(31)));
  Bytes loud = packet;
  // The priority duck at offset 30 is limited to 10, so 200 reads as 10.
  loud[30] = 200;
  EXPECT_EQ(parseKeepaliveBody(loud)->priorityDuck, 10);
}

TEST(ClientPacketsTest, KeepaliveExtensionLengthRule) {
  KeepaliveExtension extension;
  extension.groupCount = 16;
  for (int i = 0; i < 16; ++i) {
    extension.transmitMasks[i] = static_cast<std::uint8_t>(i);
    extension.receiveMasks[i] = static_cast<std::uint8_t>(0x40 + i);
    extension.priorityMasks[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  for (int i = 0; i < 128; ++i) extension.channelVolumes[i] = static_cast<std::uint8_t>(255 - i);
  // 33 bytes up to and including the group count, then 11 bytes per group: 33 + 11 × 16 = 209. The
  // packet type becomes 8.
  const auto packet = buildClientKeepalive({}, {}, &extension);
  ASSERT_EQ(packet.size(), 209u);
  EXPECT_EQ(packet[13], 8);
  const auto parsed = parseKeepaliveExtension(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->groupCount, 16u);
  EXPECT_EQ(parsed->transmitMasks, extension.transmitMasks);
  EXPECT_EQ(parsed->receiveMasks, extension.receiveMasks);
  EXPECT_EQ(parsed->priorityMasks, extension.priorityMasks);
  EXPECT_EQ(parsed->channelVolumes, extension.channelVolumes);

  EXPECT_FALSE(parseKeepaliveExtension(ByteSpan(packet).first(208)));
  // Cutting the extension does not spoil the first 32 bytes, so the base parser still accepts
  // them.
  EXPECT_TRUE(parseKeepaliveBody(ByteSpan(packet).first(208)));  // the base fields still count
  Bytes tooMany = packet;
  // 17 groups are refused even though the datagram is resized to hold 33 + 11 × 17 bytes, so the
  // limit is the count itself, not the length.
  tooMany[32] = 17;
  tooMany.resize(33 + 11 * 17);
  EXPECT_FALSE(parseKeepaliveExtension(tooMany));
  Bytes none = packet;
  // A count of zero is a valid, empty extension.
  none[32] = 0;
  const auto empty = parseKeepaliveExtension(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->groupCount, 0u);
}

TEST(ClientPacketsTest, ClientAudioLengthRuleTable) {
  const Bytes payload = {1, 2, 3, 4};
  const std::string target = "Bob";

  const auto plain = buildClientAudio({}, {.type = PacketType::Audio, .payload = payload});
  const auto privateCall = buildClientAudio(
      {}, {.type = PacketType::AudioWithPrivateText,
           .privateTarget = ByteSpan(reinterpret_cast<const std::uint8_t*>(target.data()), target.size()),
           .payload = payload});
  const auto noTarget = buildClientAudio({}, {.type = PacketType::AudioWithPrivateText, .payload = payload});
  ChannelMask mask{};
  mask[15] = 0x80;
  // The only set bit is in the last mask byte, so the round trip below shows that all 16 mask
  // bytes are carried.
  const auto extended =
      buildClientAudio({}, {.type = PacketType::AudioExtended, .channelMask = mask, .payload = payload});

  // A client may state a shorter channel mask than 16 bytes.
  Bytes shortMask = withPrefix("\x80\x69", 21);
  // A hand-made type 9 datagram stating a 4-byte mask instead of 16.
  shortMask[12] = 9;
  shortMask[13] = 9;
  shortMask[19] = 4;
  shortMask.insert(shortMask.end(), {4, 0xAA, 0xBB, 0xCC, 0xDD});
  shortMask.insert(shortMask.end(), payload.begin(), payload.end());

  // Extension length 0 moves the payload into the header; a text length must
  // still lie inside the datagram.
  Bytes textBeyond = withPrefix("\x80\x69", 21);
  textBeyond[12] = 0;
  textBeyond[13] = 5;
  textBeyond[19] = 0;
  // This single byte sits where the text length is read; it claims 40 bytes that the datagram does
  // not hold.
  textBeyond.push_back(40);  // 40 bytes of text claimed, none there

  struct Case {
    const char* name;
    Bytes packet;
    bool accepted;
  };
  Bytes oneMore = plain;
  oneMore.push_back(0);
  Bytes truncated = plain;
  truncated.pop_back();
  Bytes wrongType = plain;
  wrongType[13] = 3;
  // Audio parsing wants the length to match exactly: one byte more or less than the builder wrote
  // is refused, as is a private call without a target.
  const std::vector<Case> cases = {
      {"type 2", plain, true},
      {"type 2 with a trailing byte", oneMore, false},
      {"type 2 truncated", truncated, false},
      {"type 5 with target", privateCall, true},
      {"type 5 without target", noTarget, false},
      {"type 9", extended, true},
      {"type 9 with short mask", shortMask, true},
      {"text beyond datagram", textBeyond, false},
      {"not an audio type", wrongType, false},
      {"header only", withPrefix("\x80\x69", 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseClientAudio(c.packet).has_value(), c.accepted);
  }

  const auto parsedPrivate = parseClientAudio(privateCall);
  ASSERT_TRUE(parsedPrivate);
  EXPECT_EQ(std::string(parsedPrivate->privateTarget.begin(), parsedPrivate->privateTarget.end()), "Bob");
  EXPECT_EQ(Bytes(parsedPrivate->payload.begin(), parsedPrivate->payload.end()), payload);
  const auto parsedExtended = parseClientAudio(extended);
  ASSERT_TRUE(parsedExtended);
  EXPECT_EQ(parsedExtended->channelMask, mask);
  EXPECT_EQ(parsedExtended->textPartLength, 17u);
  const auto parsedShort = parseClientAudio(shortMask);
  ASSERT_TRUE(parsedShort);
  // Mask bytes past the stated 4 read as zero.
  EXPECT_EQ(parsedShort->channelMask[3], 0xDD);
  EXPECT_EQ(parsedShort->channelMask[4], 0x00);
}

TEST(ClientPacketsTest, PcmSamplesReadAsQuotientOf32768) {
  // Little-endian 16-bit samples divided by 32768. 0x8000 (-32768) gives exactly -1.0, 0x7FFF
  // gives just under 1, and 0x4000 gives 0.5.
  const Bytes bytes = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40};
  std::array<float, 3> samples{};
  readPcm16(bytes, samples);
  EXPECT_FLOAT_EQ(samples[0], -1.0f);
  EXPECT_FLOAT_EQ(samples[1], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(samples[2], 0.5f);
}

TEST(ClientPacketsTest, LoginXmlMustLieInsideDatagram) {
  const auto packet = buildClientLoginRequest({}, "<login/>");
  const auto xml = loginRequestXml(packet);
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, "<login/>");
  Bytes cut = packet;
  // Dropping the last byte leaves the stated XML length reaching past the datagram, so no XML is
  // returned.
  cut.pop_back();
  EXPECT_FALSE(loginRequestXml(cut));
}

// Every reader, fed random bytes, stays inside its input (checked under
// AddressSanitizer) and agrees with the length rules it states.
TEST(ClientPacketsTest, ReadersStayInsideRandomInput) {
  // A fixed seed, so any failing round repeats on the next run.
  std::mt19937 random(20101);
  for (int round = 0; round < 20000; ++round) {
    Bytes data(random() % 300);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    // On even rounds the type byte is forced to 2, 5 or 8, which sends more inputs down the audio
    // and keepalive paths than uniformly random types would.
    if (data.size() > 13 && round % 2 == 0) data[13] = static_cast<std::uint8_t>(2 + 3 * (random() % 3));
    classifyDatagram(data);
    routePlainPacket(data);
    parseClientHeader(data);
    parseKeepaliveBody(data);
    if (const auto extension = parseKeepaliveExtension(data)) {
      // A parsed extension must fit its stated group count inside the datagram: 33 + 11 × groups
      // bytes.
      EXPECT_LE(33 + 11 * extension->groupCount, data.size());
    }
    if (const auto audio = parseClientAudio(data)) {
      // A parsed audio payload must end exactly at the datagram's end, which matches the
      // exact-length rule above.
      EXPECT_EQ(audio->payload.data() + audio->payload.size(), data.data() + data.size());
    }
    loginRequestXml(data);
    parseServerHeader(data);
    parseUserListChunk(data);
  }
}

}  // namespace
}  // namespace talvo
