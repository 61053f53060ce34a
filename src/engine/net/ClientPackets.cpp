/*
 * Builds and parses the client protocol's byte layouts in both directions, as pure functions over
 * caller-supplied spans, arrays and vectors. On receipt, classifyDatagram filters a raw datagram
 * and routePlainPacket picks a handler from the type byte at offset 13; the parse functions then
 * read that packet's fields. Outgoing server packets start from buildRTPHeader, then
 * writeOutputFlags and a body writer fill the remaining offsets in that order. The client-side
 * writers all start from writeClientHeader, and the client-side readers from parseServerHeader.
 * Multi-byte fields go through the small endian helpers in the anonymous namespace, which do no
 * bounds checks, so each caller checks the span size first.
 */
#include "engine/net/ClientPackets.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace talvo {

namespace {

void putBigEndian16(MutableByteSpan out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value >> 8);
  out[offset + 1] = static_cast<std::uint8_t>(value);
}

void putBigEndian32(MutableByteSpan out, std::size_t offset, std::uint32_t value) {
  // Shifts 24, 16, 8, 0 put the high byte first, so 0x01020304 becomes bytes 01 02 03 04.
  for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void putLittleEndian16(MutableByteSpan out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t bigEndian16(ByteSpan in, std::size_t offset) {
  return static_cast<std::uint16_t>((in[offset] << 8) | in[offset + 1]);
}

std::uint32_t bigEndian32(ByteSpan in, std::size_t offset) {
  return (std::uint32_t{in[offset]} << 24) | (std::uint32_t{in[offset + 1]} << 16) |
         (std::uint32_t{in[offset + 2]} << 8) | std::uint32_t{in[offset + 3]};
}

std::uint16_t littleEndian16(ByteSpan in, std::size_t offset) {
  // Low byte first: bytes 0x34 0x12 read as 0x1234.
  return static_cast<std::uint16_t>(in[offset] | (in[offset + 1] << 8));
}

bool startsWith(ByteSpan data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Duck levels index an 11-entry table; a client may put 11..15 in the four
// bits, which would read past it.
int duckLevel(std::uint8_t byte) {
  // With bit 0x10 clear the level is 10, which matches the defaults of ClientHeader's duck fields.
  if ((byte & 0x10) == 0) return 10;
  return std::min(byte & 0x0F, 10);
}

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] exists because text is longer than limit; the loop steps back over continuation
  // bytes (10xxxxxx) so the cut lands before a lead byte. With limit 3 and "ab" followed by the
  // two bytes C3 A9, text[3] is A9, so end becomes 2 and the result is "ab".
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// ---- Receive filter and dispatch -----------------------------------------

DatagramKind classifyDatagram(ByteSpan datagram) {
  const std::size_t n = datagram.size();
  // Empty datagrams and those over 4000 bytes are dropped before any byte is read.
  if (n < 1 || n > kMaxDatagramLength) return DatagramKind::Dropped;
  // A plain packet needs both marker bytes; a lone 0x80 falls through and is later dropped.
  if (datagram[0] == kPlainMarker && n >= 2 && datagram[1] == kPlainSecondByte) return DatagramKind::Plain;
  // The key and sealed markers are matched on the first byte alone, at any length up to 4000;
  // their handlers check the size.
  if (datagram[0] == kClientKeyMarker) return DatagramKind::ClientPublicKey;
  if (datagram[0] == kSealedMarker) return DatagramKind::Sealed;
  if (n == kDiscoveryProbe.size() && startsWith(datagram, kDiscoveryProbe)) return DatagramKind::DiscoveryProbe;
  // The loss-probe size window is applied only after every marker test, so a 3-byte datagram that
  // matches no marker is dropped here.
  if (n < kMinLossProbeLength || n > kMaxLossProbeLength) return DatagramKind::Dropped;
  if (startsWith(datagram, "loss")) return DatagramKind::LossProbe;
  return DatagramKind::Dropped;
}

PacketRoute routePlainPacket(ByteSpan packet) {
  // Offset 13 is read only after confirming the full 21-byte header is present.
  if (packet.size() < kHeaderLength) return PacketRoute::Ignored;
  switch (static_cast<PacketType>(packet[13])) {
    case PacketType::Login:
      return PacketRoute::Login;
    case PacketType::Audio:
    case PacketType::AudioWithPrivateText:
    case PacketType::AudioExtended:
      return PacketRoute::Audio;
    case PacketType::Keepalive:
    case PacketType::KeepaliveExtended:
      return PacketRoute::Keepalive;
    case PacketType::UserListRequest:
      return PacketRoute::UserListRequest;
    // Server-to-client types such as NotActive and UserListChunk, and any unknown value, land
    // here.
    default:
      return PacketRoute::Ignored;
  }
}

// ---- Header, server side --------------------------------------------------

void buildRTPHeader(std::uint16_t sequence, std::uint32_t timeStamp, std::uint8_t userChange, int packetType,
                    int packetStatus, int sampleRate, MutableByteSpan buffer) {
  // Zeroing all 21 bytes first is what leaves offsets 9-11 and 16-20 at zero; later writers
  // overwrite some of them.
  std::fill_n(buffer.begin(), kHeaderLength, std::uint8_t{0});
  buffer[0] = kPlainMarker;
  buffer[1] = kPlainSecondByte;
  putBigEndian16(buffer, 2, sequence);
  putBigEndian32(buffer, 4, timeStamp);
  buffer[8] = userChange;
  buffer[12] = kHeaderExtensionLength;
  buffer[13] = static_cast<std::uint8_t>(packetType);
  buffer[14] = static_cast<std::uint8_t>(packetStatus);
  // Any other rate, including 0 in user-list chunks, gives 0.
  buffer[15] = sampleRate == 48000 ? 1 : 0;
}

void writeOutputFlags(const OutputFlags& flags, MutableByteSpan packet) {
  // Bit 0x40 is forced into the receive mask before the AND, so it survives whenever activityMask
  // has it: receive 0x05 with activity 0x44 gives (0x45 & 0x44) = 0x44.
  packet[10] = static_cast<std::uint8_t>((flags.allowedReceiveMask | 0x40) & flags.activityMask);
  std::uint8_t bits = 0;
  if (flags.firstData) bits |= ServerFlag::FirstData;
  if (flags.activeCall) bits |= ServerFlag::ActiveCall;
  if (flags.tallyOn == 2) bits |= ServerFlag::TallyPreview;
  // TalentTally is only set together with TallyProgram; tallyOn values other than 1 and 2 set no
  // tally bit.
  if (flags.tallyOn == 1) {
    bits |= ServerFlag::TallyProgram;
    if (flags.talentTally) bits |= ServerFlag::TalentTally;
  }
  if (flags.requestUnlatch) bits |= ServerFlag::RequestUnlatch;
  if (flags.admin) bits |= ServerFlag::Admin;
  packet[16] = bits;
  packet[17] = flags.allowedReceiveMask;
  packet[18] = flags.allowedTransmitMask;
}

std::uint8_t expireUnlatchRequest(std::uint8_t flagMask, double now, double lastRequestUnlatch) {
  // Once a second or more has passed, the whole mask is cleared, not just the unlatch bit: mask
  // 0xA0 at now 10.5 with last request 9.0 gives 1.5 >= 1.0 and so returns 0.
  if ((flagMask & ClientFlag::UnlatchRequest) != 0 && now - lastRequestUnlatch >= 1.0) return 0;
  return flagMask;
}

// ---- Server packets -------------------------------------------------------

std::array<std::uint8_t, kHeaderLength> buildNotActivePacket(std::uint8_t userChange, int sampleRate) {
  std::array<std::uint8_t, kHeaderLength> packet{};
  buildRTPHeader(0, 0, userChange, static_cast<int>(PacketType::NotActive), 0, sampleRate, packet);
  return packet;
}

std::size_t buildLoginReply(MutableByteSpan buffer, std::uint8_t userChange, int status, int sampleRate,
                            std::uint8_t allowedReceiveMask, std::uint8_t allowedTransmitMask, bool admin,
                            std::string_view xml) {
  const std::size_t length = kHeaderLength + xml.size();
  // Both checks run before any byte is written, so a 0 return leaves the buffer untouched.
  if (xml.size() > kMaxLoginReplyXmlLength || buffer.size() < length) return 0;
  buildRTPHeader(0, 0, userChange, static_cast<int>(PacketType::Login), status, sampleRate, buffer);
  // Overwrites the zero that buildRTPHeader left at offset 16.
  buffer[16] = admin ? ServerFlag::Admin : 0;
  buffer[17] = allowedReceiveMask;
  buffer[18] = allowedTransmitMask;
  // A 500-byte XML gives a 521-byte datagram with F4 01 at offsets 19-20.
  putLittleEndian16(buffer, 19, static_cast<std::uint16_t>(xml.size()));
  std::memcpy(buffer.data() + kHeaderLength, xml.data(), xml.size());
  return length;
}

std::size_t writeServerKeepaliveBody(MutableByteSpan packet, int lastTalkUserID, const ChannelMask& activity) {
  packet[19] = 0;
  packet[20] = 0;
  // Only the low 16 bits are sent, so a user ID of -1 goes out as FF FF.
  putLittleEndian16(packet, 21, static_cast<std::uint16_t>(lastTalkUserID & 0xFFFF));
  std::fill(packet.begin() + 23, packet.begin() + 32, std::uint8_t{0});
  // The count byte at 32 is 16, the size of ChannelMask, and the mask fills 33-48, which gives the
  // 49 bytes returned.
  packet[32] = static_cast<std::uint8_t>(activity.size());
  std::copy(activity.begin(), activity.end(), packet.begin() + 33);
  return kServerKeepaliveLength;
}

ServerAudioLayout writeServerAudioBody(MutableByteSpan packet, const ServerAudioBody& body) {
  ServerAudioLayout layout;
  std::string_view privateText;
  switch (body.type) {
    case PacketType::AudioWithPrivateText:
      privateText = utf8Prefix(body.privateCallers, kMaxPrivateTextLength);
      // The text area is the length byte plus the cut text, so an empty caller string still takes
      // one byte.
      layout.textAreaLength = privateText.size() + 1;
      break;
    case PacketType::AudioExtended:
      // A length byte followed by the 16-byte channel mask.
      layout.textAreaLength = 1 + sizeof(ChannelMask);
      break;
    default:
      break;
  }
  const std::size_t feedLength = body.splitFeed ? body.splitFeed->size() : 0;
  // Returning before the length math guarantees both lengths fit their 16-bit fields.
  if (feedLength > 0xFFFF || body.mainPayload.size() > 0xFFFF) return {};
  // A split feed adds its own 2-byte length even when the feed is empty, so encodeSize is 0 only
  // when there is no main payload and no feed. With a 120-byte main payload and an 80-byte feed,
  // encodeSize is 202, and a type-9 packet is 21 + 17 + 202 = 240 bytes.
  const std::size_t encodeSize = body.mainPayload.size() + (body.splitFeed ? 2 + feedLength : 0);
  const std::size_t length = kHeaderLength + layout.textAreaLength + encodeSize;
  if (encodeSize == 0 || packet.size() < length) return {};

  std::uint8_t* text = packet.data() + kHeaderLength;
  if (body.type == PacketType::AudioWithPrivateText) {
    text[0] = static_cast<std::uint8_t>(privateText.size());
    if (!privateText.empty()) std::memcpy(text + 1, privateText.data(), privateText.size());
  } else if (body.type == PacketType::AudioExtended) {
    text[0] = static_cast<std::uint8_t>(sizeof(ChannelMask));
    // Activity is copied only alongside main audio; a feed-only packet sends a zeroed mask.
    if (body.channelActivity && !body.mainPayload.empty()) {
      std::memcpy(text + 1, body.channelActivity->data(), sizeof(ChannelMask));
    } else {
      std::memset(text + 1, 0, sizeof(ChannelMask));
    }
  }
  // Offsets 19-20 give the main payload length only; the feed carries its own length after it.
  putLittleEndian16(packet, 19, static_cast<std::uint16_t>(body.mainPayload.size()));
  std::uint8_t* out = text + layout.textAreaLength;
  if (!body.mainPayload.empty()) std::memcpy(out, body.mainPayload.data(), body.mainPayload.size());
  out += body.mainPayload.size();
  if (body.splitFeed) {
    // The feed length is little-endian, placed right after the main payload and before the feed
    // bytes.
    out[0] = static_cast<std::uint8_t>(feedLength);
    out[1] = static_cast<std::uint8_t>(feedLength >> 8);
    if (feedLength > 0) std::memcpy(out + 2, body.splitFeed->data(), feedLength);
  }
  layout.datagramLength = length;
  return layout;
}

std::int16_t pcm16FromFloat(float sample) {
  // The range tests run before the cast, and NaN fails both comparisons, so it reaches the isnan
  // test. Scaling by 32767 maps -1.0 to -32767, so -32768 is returned only for inputs below -1.0;
  // 0.5 gives 16383.5, which lround rounds away from zero to 16384.
  if (sample > 1.0f) return 32767;
  if (sample < -1.0f) return -32768;
  if (std::isnan(sample)) return 0;
  // In double: a float product can land on the other side of a half (0.500030518
  // times 32767 is 16384.49997, but 16384.5 in float) and round one step off.
  return static_cast<std::int16_t>(std::lround(static_cast<double>(sample) * 32767.0));
}

void writePcm16(std::span<const float> samples, MutableByteSpan out) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast to uint16 keeps the two's-complement bits, so -1 is written as FF FF.
    const auto value = static_cast<std::uint16_t>(pcm16FromFloat(samples[i]));
    out[2 * i] = static_cast<std::uint8_t>(value);
    out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
}

void readPcm16(ByteSpan bytes, std::span<float> out) {
  // Only whole samples that also fit `out` are read; an odd trailing byte is ignored, and entries
  // of `out` past count are left unchanged.
  const std::size_t count = std::min(bytes.size() / 2, out.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::int16_t>(littleEndian16(bytes, 2 * i));
    // Dividing by 32768 maps 0x8000 to exactly -1.0 and 32767 to about 0.99997, so a written 1.0
    // reads back slightly below 1.
    out[i] = static_cast<float>(value) / 32768.0f;
  }
}

std::vector<std::vector<std::uint8_t>> buildUserListChunks(std::string_view json, std::uint8_t userChange) {
  std::vector<std::vector<std::uint8_t>> chunks;
  // Rounds up: 1201 bytes give 3 chunks of 500, 500 and 201 bytes. Empty text gives 0, and text
  // over 32,767,500 bytes would need more than 65535 chunks.
  const std::size_t count = (json.size() + kUserListChunkLength - 1) / kUserListChunkLength;
  if (count == 0 || count > 0xFFFF) return chunks;
  chunks.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const std::string_view piece = json.substr(index * kUserListChunkLength, kUserListChunkLength);
    std::vector<std::uint8_t> packet(kHeaderLength + piece.size());
    buildRTPHeader(0, 0, userChange, static_cast<int>(PacketType::UserListChunk), 0, 0, packet);
    // The 1-based index overwrites offsets 14-15, where the header put status 0 and the
    // sample-rate byte 0.
    putLittleEndian16(packet, 14, static_cast<std::uint16_t>(index + 1));
    // The total count takes offsets 16-17, which the client reads back in parseUserListChunk.
    putLittleEndian16(packet, 16, static_cast<std::uint16_t>(count));
    packet[18] = 0;
    putLittleEndian16(packet, 19, static_cast<std::uint16_t>(piece.size()));
    std::memcpy(packet.data() + kHeaderLength, piece.data(), piece.size());
    chunks.push_back(std::move(packet));
  }
  return chunks;
}

std::string buildDiscoveryReply(std::string_view version, std::string_view build,
                                const std::array<std::uint8_t, kPublicKeyLength>* publicKey) {
  std::string pk;
  if (publicKey) {
    // The encoded length includes the terminating NUL: 32 key bytes give 45, and the resize below
    // trims to the 44 Base64 characters.
    pk.resize(sodium_base64_ENCODED_LEN(kPublicKeyLength, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(pk.data(), pk.size(), publicKey->data(), publicKey->size(), sodium_base64_VARIANT_ORIGINAL);
    pk.resize(std::strlen(pk.c_str()));
  }
  const nlohmann::json reply = {
      {"name", kDiscoveryServerName}, {"version", std::string(version)}, {"build", std::string(build)}, {"pk", pk}};
  // Compact output (indent -1) with non-ASCII left unescaped; the replace handler substitutes
  // invalid UTF-8 in version or build instead of throwing.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Client packets, as the server reads them -----------------------------

std::optional<ClientHeader> parseClientHeader(ByteSpan packet) {
  // The marker bytes at 0-1 are not checked here; classifyDatagram is where the pair is tested.
  if (packet.size() < kHeaderLength) return std::nullopt;
  ClientHeader header;
  header.sequence = bigEndian16(packet, 2);
  header.timeStamp = bigEndian32(packet, 4);
  header.latency = packet[8];
  // Bit 0x40 means no feed (-1); otherwise the low six bits give a feed from 0 to 63. Bit 0x80,
  // read separately, requests the split feed.
  header.pfNumber = (packet[9] & 0x40) != 0 ? -1 : (packet[9] & 0x3F);
  header.splitPF = (packet[9] & 0x80) != 0;
  // Bit 0x10 of offsets 10 and 11 marks a duck as specified; duckLevel reads the same bit to pick
  // the default.
  header.pfSpecified = (packet[10] & 0x10) != 0;
  header.pfDuck = duckLevel(packet[10]);
  header.privateDuckSpecified = (packet[11] & 0x10) != 0;
  header.privateDuck = duckLevel(packet[11]);
  header.extensionLength = packet[12];
  header.type = packet[13];
  header.programVolume = packet[15];
  header.flagMask = packet[16];
  header.receiveMask = packet[17];
  header.transmitMask = packet[18];
  header.payloadLength = littleEndian16(packet, 19);
  return header;
}

std::optional<KeepaliveBody> parseKeepaliveBody(ByteSpan packet) {
  // 32 bytes cover offsets 21-31 read below, with 22-29 holding the eight volumes.
  if (packet.size() < kClientKeepaliveBaseLength) return std::nullopt;
  KeepaliveBody body;
  body.activeGroup = packet[21];
  std::copy_n(packet.begin() + 22, body.channelVolumes.size(), body.channelVolumes.begin());
  // Priority duck values above 10 are taken as 10, the same cap duckLevel applies.
  body.priorityDuck = std::min<std::uint8_t>(packet[30], 10);
  body.priorityMask = packet[31];
  return body;
}

std::optional<KeepaliveExtension> parseKeepaliveExtension(ByteSpan packet) {
  // The group count sits at offset 32, so 33 bytes are needed just to read it.
  if (packet.size() < kKeepaliveExtensionOffset) return std::nullopt;
  const std::size_t groups = packet[32];
  // Each group takes 11 bytes (transmit, receive and priority masks, then 8 volumes), so 2 groups
  // need 33 + 22 = 55 bytes. More than 16 groups would overflow the fixed arrays and is rejected;
  // extra trailing bytes are allowed.
  if (groups > kMaxKeepaliveGroups || kKeepaliveExtensionOffset + 11 * groups > packet.size()) return std::nullopt;
  KeepaliveExtension extension;
  extension.groupCount = groups;
  auto at = packet.begin() + kKeepaliveExtensionOffset;
  std::copy_n(at, groups, extension.transmitMasks.begin());
  std::copy_n(at + groups, groups, extension.receiveMasks.begin());
  std::copy_n(at + 2 * groups, groups, extension.priorityMasks.begin());
  // The volumes are stored group by group, 8 per group, after all three mask runs.
  std::copy_n(at + 3 * groups, 8 * groups, extension.channelVolumes.begin());
  return extension;
}

std::optional<ClientAudio> parseClientAudio(ByteSpan packet) {
  const std::size_t n = packet.size();
  if (n < kHeaderLength) return std::nullopt;
  ClientAudio audio;
  audio.type = static_cast<PacketType>(packet[13]);
  switch (audio.type) {
    case PacketType::Audio:
      break;
    case PacketType::AudioWithPrivateText: {
      // Offset 21 holds the text length byte, so it must be present.
      if (n < kHeaderLength + 1) return std::nullopt;
      const std::size_t length = packet[21];
      if (kHeaderLength + 1 + length > n) return std::nullopt;
      audio.privateTarget = packet.subspan(kHeaderLength + 1, length);
      // A zero length counts no text byte, so such a packet's audio never
      // passes the length rule below.
      audio.textPartLength = length == 0 ? 0 : length + 1;
      break;
    }
    case PacketType::AudioExtended: {
      if (n < kHeaderLength + 1) return std::nullopt;
      const std::size_t length = packet[21];
      // At most 16 mask bytes are copied, but textPartLength below still skips the full stated
      // length.
      const std::size_t taken = std::min(length, sizeof(ChannelMask));
      if (kHeaderLength + 1 + taken > n) return std::nullopt;
      std::copy_n(packet.begin() + kHeaderLength + 1, taken, audio.channelMask.begin());
      // Unlike type 5, a zero length still counts its length byte, giving a text part of 1.
      audio.textPartLength = length + 1;
      break;
    }
    default:
      return std::nullopt;
  }
  // The offset uses the client's extension byte at 12, while the text length was read from the
  // fixed offset 21. With extension 9, a 16-byte mask and a 200-byte payload, the offset is 12 + 9
  // + 17 = 38 and the datagram must be exactly 238 bytes.
  const std::size_t payloadOffset = 12 + std::size_t{packet[12]} + audio.textPartLength;
  const std::size_t payloadLength = littleEndian16(packet, 19);
  // An exact match is required, so trailing bytes as well as short packets are rejected.
  if (payloadOffset + payloadLength != n) return std::nullopt;
  audio.payload = packet.subspan(payloadOffset, payloadLength);
  return audio;
}

std::optional<std::string_view> loginRequestXml(ByteSpan packet) {
  if (packet.size() < kHeaderLength) return std::nullopt;
  const std::size_t length = littleEndian16(packet, 19);
  // Only the stated XML length is returned; bytes after it are ignored.
  if (kHeaderLength + length > packet.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(packet.data()) + kHeaderLength, length);
}

// ---- Client packets, as a client writes them ------------------------------

void writeClientHeader(const ClientHeaderFields& fields, PacketType type, std::uint16_t payloadLength,
                       MutableByteSpan buffer) {
  // Every byte from 0 to 20 is assigned, so the buffer needs no prior zeroing but must hold at
  // least 21 bytes.
  buffer[0] = kPlainMarker;
  buffer[1] = kPlainSecondByte;
  putBigEndian16(buffer, 2, fields.sequence);
  putBigEndian32(buffer, 4, fields.timeStamp);
  buffer[8] = fields.latency;
  buffer[9] = fields.feedChoice;
  buffer[10] = fields.feedDuck;
  buffer[11] = fields.privateDuck;
  buffer[12] = kHeaderExtensionLength;
  buffer[13] = static_cast<std::uint8_t>(type);
  buffer[14] = 0;
  buffer[15] = fields.programVolume;
  buffer[16] = fields.flags;
  buffer[17] = fields.receiveMask;
  buffer[18] = fields.transmitMask;
  putLittleEndian16(buffer, 19, payloadLength);
}

std::vector<std::uint8_t> buildClientLoginRequest(const ClientHeaderFields& fields, std::string_view xml) {
  // The XML is cut byte-wise to 3979 bytes so the datagram stays within the 4000-byte receive
  // limit.
  const std::size_t length = std::min<std::size_t>(xml.size(), kMaxDatagramLength - kHeaderLength);
  std::vector<std::uint8_t> packet(kHeaderLength + length);
  writeClientHeader(fields, PacketType::Login, static_cast<std::uint16_t>(length), packet);
  std::memcpy(packet.data() + kHeaderLength, xml.data(), length);
  return packet;
}

std::vector<std::uint8_t> buildClientKeepalive(const ClientHeaderFields& fields, const KeepaliveBody& body,
                                               const KeepaliveExtension* extension) {
  // Capping at 16 keeps the copies within the extension's fixed arrays.
  const std::size_t groups = extension ? std::min(extension->groupCount, kMaxKeepaliveGroups) : 0;
  // An extended keepalive is 33 + 11 x groups bytes; a plain one is the 32-byte base.
  std::vector<std::uint8_t> packet(extension ? kKeepaliveExtensionOffset + 11 * groups : kClientKeepaliveBaseLength);
  // Keepalives state payload length 0; their body layout is fixed by type.
  writeClientHeader(fields, extension ? PacketType::KeepaliveExtended : PacketType::Keepalive, 0, packet);
  packet[21] = body.activeGroup;
  std::copy(body.channelVolumes.begin(), body.channelVolumes.end(), packet.begin() + 22);
  packet[30] = body.priorityDuck;
  packet[31] = body.priorityMask;
  if (extension) {
    packet[32] = static_cast<std::uint8_t>(groups);
    auto at = packet.begin() + kKeepaliveExtensionOffset;
    std::copy_n(extension->transmitMasks.begin(), groups, at);
    std::copy_n(extension->receiveMasks.begin(), groups, at + groups);
    std::copy_n(extension->priorityMasks.begin(), groups, at + 2 * groups);
    std::copy_n(extension->channelVolumes.begin(), 8 * groups, at + 3 * groups);
  }
  return packet;
}

std::vector<std::uint8_t> buildClientAudio(const ClientHeaderFields& fields, const ClientAudio& audio) {
  std::vector<std::uint8_t> text;
  if (audio.type == PacketType::AudioWithPrivateText) {
    // The private target is cut at 255 bytes so its length fits the single length byte.
    const std::size_t length = std::min(audio.privateTarget.size(), kMaxPrivateTextLength);
    text.push_back(static_cast<std::uint8_t>(length));
    text.insert(text.end(), audio.privateTarget.begin(), audio.privateTarget.begin() + length);
  } else if (audio.type == PacketType::AudioExtended) {
    // Type 9 always sends all 16 mask bytes behind a length byte of 16.
    text.push_back(static_cast<std::uint8_t>(sizeof(ChannelMask)));
    text.insert(text.end(), audio.channelMask.begin(), audio.channelMask.end());
  }
  // Capped so the length fits offsets 19-20; the datagram is then 21 + text + payload, which meets
  // parseClientAudio's exact-length rule for the default extension length of 9.
  const std::size_t payloadLength = std::min<std::size_t>(audio.payload.size(), 0xFFFF);
  std::vector<std::uint8_t> packet(kHeaderLength + text.size() + payloadLength);
  writeClientHeader(fields, audio.type, static_cast<std::uint16_t>(payloadLength), packet);
  std::copy(text.begin(), text.end(), packet.begin() + kHeaderLength);
  std::copy_n(audio.payload.begin(), payloadLength, packet.begin() + kHeaderLength + text.size());
  return packet;
}

std::vector<std::uint8_t> buildUserListRequest(const ClientHeaderFields& fields) {
  std::vector<std::uint8_t> packet(kHeaderLength);
  writeClientHeader(fields, PacketType::UserListRequest, 0, packet);
  return packet;
}

std::array<std::uint8_t, kClientKeyPacketLength> buildClientPublicKeyPacket(
    const std::array<std::uint8_t, kPublicKeyLength>& publicKey) {
  std::array<std::uint8_t, kClientKeyPacketLength> packet{};
  packet[0] = kClientKeyMarker;
  // Byte 1 is zero and byte 2 states the key length, so the 32-byte key fills offsets 3-34.
  packet[1] = 0;
  packet[2] = static_cast<std::uint8_t>(kPublicKeyLength);
  std::copy(publicKey.begin(), publicKey.end(), packet.begin() + 3);
  return packet;
}

// ---- Server packets, as a client reads them -------------------------------

std::optional<ServerHeader> parseServerHeader(ByteSpan packet) {
  // Unlike parseClientHeader, this checks the marker pair, because a client reads datagrams
  // without classifyDatagram in front.
  if (packet.size() < kHeaderLength || packet[0] != kPlainMarker || packet[1] != kPlainSecondByte) {
    return std::nullopt;
  }
  ServerHeader header;
  header.sequence = bigEndian16(packet, 2);
  header.timeStamp = bigEndian32(packet, 4);
  header.userChange = packet[8];
  header.activity = packet[10];
  header.type = packet[13];
  header.status = packet[14];
  header.sampleRateFlag = packet[15];
  header.flags = packet[16];
  header.receiveMask = packet[17];
  header.transmitMask = packet[18];
  header.payloadLength = littleEndian16(packet, 19);
  return header;
}

std::optional<UserListChunk> parseUserListChunk(ByteSpan packet) {
  const auto header = parseServerHeader(packet);
  if (!header || header->type != static_cast<std::uint8_t>(PacketType::UserListChunk)) return std::nullopt;
  UserListChunk chunk;
  // Offsets 14-17 are safe to read because parseServerHeader already confirmed 21 bytes.
  chunk.index = littleEndian16(packet, 14);
  chunk.count = littleEndian16(packet, 16);
  const std::size_t length = header->payloadLength;
  // Bytes beyond the stated payload length are left out of data.
  if (kHeaderLength + length > packet.size()) return std::nullopt;
  chunk.data = packet.subspan(kHeaderLength, length);
  return chunk;
}

}  // namespace talvo
