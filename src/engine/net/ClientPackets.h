#pragma once

// Byte layouts of the client protocol, both directions, with no state and no
// I/O: the receive filter and the type dispatch, the 21-byte header and its
// flag bits, every server packet, the parsers of every client packet, and the
// writers a client uses. The engine, the session layer, the client library
// and the tests all build and read packets only through these functions.
//
// Byte order: the header's sequence number and timestamp are big-endian;
// every length, count, index and sample is little-endian.
//
// Every reader takes the datagram as a span and checks each offset and
// length against it before reading; a packet that does not hold what its
// fields claim yields nullopt and is dropped by the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;
using ChannelMask = std::array<std::uint8_t, 16>;  // channel c at byte c / 8, bit c % 8

inline constexpr std::size_t kHeaderLength = 21;
inline constexpr std::size_t kMaxDatagramLength = 4000;
inline constexpr std::uint8_t kHeaderExtensionLength = 9;

inline constexpr std::uint8_t kPlainMarker = 0x80;
inline constexpr std::uint8_t kPlainSecondByte = 0x69;  // "i"
inline constexpr std::uint8_t kClientKeyMarker = 0x81;
inline constexpr std::uint8_t kNoKeyNotice = 0x82;
inline constexpr std::uint8_t kSealedMarker = 0x83;

inline constexpr std::size_t kPublicKeyLength = 32;
inline constexpr std::size_t kClientKeyPacketLength = 35;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;
// Marker byte, nonce and tag around the ciphertext of a sealed packet.
inline constexpr std::size_t kSealOverhead = 1 + kNonceLength + kTagLength;

inline constexpr std::size_t kServerKeepaliveLength = 49;
inline constexpr std::size_t kClientKeepaliveBaseLength = 32;
inline constexpr std::size_t kKeepaliveExtensionOffset = 33;
inline constexpr std::size_t kMaxKeepaliveGroups = 16;
inline constexpr std::size_t kUserListChunkLength = 500;
inline constexpr std::size_t kMaxLoginReplyXmlLength = 1003;
inline constexpr std::size_t kMaxPrivateTextLength = 255;
inline constexpr std::size_t kMinLossProbeLength = 4;
inline constexpr std::size_t kMaxLossProbeLength = 160;
inline constexpr std::string_view kDiscoveryProbe = "hello";
inline constexpr std::string_view kDiscoveryServerName = "Talvo Server";

// Values of the type byte at offset 13.
enum class PacketType : std::uint8_t {
  Login = 1,
  Audio = 2,
  Keepalive = 3,
  NotActive = 4,
  AudioWithPrivateText = 5,
  UserListRequest = 6,
  UserListChunk = 7,
  KeepaliveExtended = 8,
  AudioExtended = 9,
};

// Flag bits of offset 16, server to client.
namespace ServerFlag {
inline constexpr std::uint8_t FirstData = 0x80;
inline constexpr std::uint8_t ActiveCall = 0x40;
inline constexpr std::uint8_t RequestUnlatch = 0x20;
inline constexpr std::uint8_t TallyProgram = 0x08;
inline constexpr std::uint8_t TalentTally = 0x04;
inline constexpr std::uint8_t Admin = 0x02;
inline constexpr std::uint8_t TallyPreview = 0x01;
}  // namespace ServerFlag

// Flag bits of offset 16, client to server.
namespace ClientFlag {
inline constexpr std::uint8_t TalkBurstStart = 0x80;
inline constexpr std::uint8_t Call = 0x40;
inline constexpr std::uint8_t UnlatchRequest = 0x20;
inline constexpr std::uint8_t ExclusiveTalk = 0x10;
}  // namespace ClientFlag

// ---- Receive filter and dispatch -----------------------------------------

// What the receive filter makes of one datagram, by its first bytes.
enum class DatagramKind {
  Dropped,          // wrong size, or nothing the server answers
  Plain,            // 0x80 0x69: a packet with the 21-byte header
  ClientPublicKey,  // 0x81: key exchange (handled whatever its length)
  Sealed,           // 0x83: nonce, ciphertext, tag
  DiscoveryProbe,   // exactly "hello"
  LossProbe,        // 4..160 bytes beginning "loss": echoed unchanged
};
DatagramKind classifyDatagram(ByteSpan datagram);

// Where a plain packet (received or opened) goes by its type byte.
enum class PacketRoute { Ignored, Login, Audio, Keepalive, UserListRequest };
PacketRoute routePlainPacket(ByteSpan packet);

// ---- Header, server side --------------------------------------------------

// Writes the 21-byte header: 0x80 0x69, the big-endian sequence and timestamp,
// the user-change counter, 9 at offset 12, type, status, and 1 at offset 15
// exactly when the sample rate is 48000; zero at 9-11 and 16-20.
// `buffer` must hold at least 21 bytes.
void buildRTPHeader(std::uint16_t sequence, std::uint32_t timeStamp, std::uint8_t userChange, int packetType,
                    int packetStatus, int sampleRate, MutableByteSpan buffer);

// The listener's state that the flag writer puts into an outgoing audio packet
// or keepalive.
struct OutputFlags {
  std::uint8_t allowedReceiveMask = 0;   // of the active group
  std::uint8_t allowedTransmitMask = 0;  // of the active group
  std::uint8_t activityMask = 0;
  bool firstData = false;
  bool activeCall = false;
  int tallyOn = 0;  // 0 none, 1 program, 2 preview
  bool talentTally = false;
  bool requestUnlatch = false;
  bool admin = false;
};
// Writes offsets 10, 16, 17 and 18 of a packet whose header is written.
void writeOutputFlags(const OutputFlags& flags, MutableByteSpan packet);
// A client's unlatch request stays in its flag mask for one second after the
// client last sent it; returns the flag mask to keep.
std::uint8_t expireUnlatchRequest(std::uint8_t flagMask, double now, double lastRequestUnlatch);

// ---- Server packets -------------------------------------------------------

// Not-active packet: header only, sequence 0, timestamp 0, type 4.
std::array<std::uint8_t, kHeaderLength> buildNotActivePacket(std::uint8_t userChange, int sampleRate);

// Login reply: header with the status at 14, offsets 16-18 from the account,
// the XML at 21 with its length at 19-20. Returns the datagram length, or 0
// (nothing written) when the XML exceeds 1003 bytes or the buffer is short.
std::size_t buildLoginReply(MutableByteSpan buffer, std::uint8_t userChange, int status, int sampleRate,
                            std::uint8_t allowedReceiveMask, std::uint8_t allowedTransmitMask, bool admin,
                            std::string_view xml);

// Server keepalive body: offsets 19-48 of a keepalive whose header and flags
// are written. Returns 49.
std::size_t writeServerKeepaliveBody(MutableByteSpan packet, int lastTalkUserID, const ChannelMask& activity);

// What follows the header of an outgoing audio packet.
struct ServerAudioBody {
  PacketType type = PacketType::Audio;           // 2, 5 or 9
  std::string_view privateCallers{};             // type 5: the comma-separated names
  const ChannelMask* channelActivity = nullptr;  // type 9
  ByteSpan mainPayload{};                        // PCM bytes or one Opus packet; may be empty
  std::optional<ByteSpan> splitFeed{};           // the feed as a second stream
};
struct ServerAudioLayout {
  std::size_t datagramLength = 0;  // 0: nothing to send
  std::size_t textAreaLength = 0;  // sendAudioOffset
};
// Writes offsets 19-20 and everything from 21 into a packet whose header and
// flags are written. Nothing is written (length 0) when there is neither main
// payload nor split feed, or when the packet would not fit `packet`. The
// private-call text is cut at a UTF-8 boundary to the 255 bytes its length
// byte can state; the channel activity goes out zeroed without main audio.
ServerAudioLayout writeServerAudioBody(MutableByteSpan packet, const ServerAudioBody& body);

// One rule for every float to 16-bit conversion.
std::int16_t pcm16FromFloat(float sample);
// Writes the samples as 16-bit little-endian; `out` holds 2 bytes a sample.
void writePcm16(std::span<const float> samples, MutableByteSpan out);
// Reads 16-bit little-endian samples as sample / 32768.
void readPcm16(ByteSpan bytes, std::span<float> out);

// User-list chunks of the UTF-8 JSON, 500 bytes each, indices from 1. Empty
// when the text is empty or needs more chunks than the count field holds.
std::vector<std::vector<std::uint8_t>> buildUserListChunks(std::string_view json, std::uint8_t userChange);

// The discovery reply: compact JSON with "name", "version", "build" and "pk"
// (the server key in standard Base64 while encryption is on, else "").
std::string buildDiscoveryReply(std::string_view version, std::string_view build,
                                const std::array<std::uint8_t, kPublicKeyLength>* publicKey);

// ---- Client packets, as the server reads them -----------------------------

// Header fields every client packet carries.
struct ClientHeader {
  std::uint16_t sequence = 0;
  std::uint32_t timeStamp = 0;
  std::uint8_t latency = 0;  // 0 PCM, n Opus with n x 960 samples jitter target
  bool pfSpecified = false;
  int pfDuck = 10;
  int pfNumber = -1;  // feed index 0..63, -1 none
  bool splitPF = false;
  bool privateDuckSpecified = false;
  int privateDuck = 10;
  std::uint8_t extensionLength = kHeaderExtensionLength;
  std::uint8_t type = 0;
  std::uint8_t programVolume = 0;
  std::uint8_t flagMask = 0;
  std::uint8_t receiveMask = 0;
  std::uint8_t transmitMask = 0;
  std::uint16_t payloadLength = 0;
};
std::optional<ClientHeader> parseClientHeader(ByteSpan packet);

// Offsets 21-31 of a keepalive of at least 32 bytes.
struct KeepaliveBody {
  std::uint8_t activeGroup = 0;  // 64 and above: no group change
  std::array<std::uint8_t, 8> channelVolumes{};
  std::uint8_t priorityDuck = 10;  // values above 10 taken as 10
  std::uint8_t priorityMask = 0;
};
std::optional<KeepaliveBody> parseKeepaliveBody(ByteSpan packet);

// The extension of a type-8 keepalive: N groups' masks and 8 x N volumes.
struct KeepaliveExtension {
  std::size_t groupCount = 0;
  ChannelMask transmitMasks{};  // first groupCount bytes valid
  ChannelMask receiveMasks{};
  ChannelMask priorityMasks{};
  std::array<std::uint8_t, 8 * kMaxKeepaliveGroups> channelVolumes{};  // first 8 x groupCount valid
};
std::optional<KeepaliveExtension> parseKeepaliveExtension(ByteSpan packet);

// The parts of a client audio packet (types 2, 5, 9). Only returned when the
// datagram length equals 12 + extension length + text part + payload length
// and every byte read lies inside the datagram.
struct ClientAudio {
  PacketType type = PacketType::Audio;
  ByteSpan privateTarget{};   // type 5: UTF-8 name, empty for no target
  ChannelMask channelMask{};  // type 9: up to 16 bytes taken, rest zero
  std::size_t textPartLength = 0;
  ByteSpan payload{};
};
std::optional<ClientAudio> parseClientAudio(ByteSpan packet);

// Offsets 21 onward of a login request: its XML, when it lies inside the
// datagram.
std::optional<std::string_view> loginRequestXml(ByteSpan packet);

// ---- Client packets, as a client writes them ------------------------------

struct ClientHeaderFields {
  std::uint16_t sequence = 0;
  std::uint32_t timeStamp = 0;
  std::uint8_t latency = 3;
  std::uint8_t feedChoice = 0x40;  // offset 9: bit 6 = no feed
  std::uint8_t feedDuck = 0;       // offset 10
  std::uint8_t privateDuck = 0;    // offset 11
  std::uint8_t programVolume = 0;  // offset 15
  std::uint8_t flags = 0;          // offset 16
  std::uint8_t receiveMask = 0;    // offset 17
  std::uint8_t transmitMask = 0;   // offset 18
};
// Writes the 21 header bytes of a client packet.
void writeClientHeader(const ClientHeaderFields& fields, PacketType type, std::uint16_t payloadLength,
                       MutableByteSpan buffer);

std::vector<std::uint8_t> buildClientLoginRequest(const ClientHeaderFields& fields, std::string_view xml);
std::vector<std::uint8_t> buildClientKeepalive(const ClientHeaderFields& fields, const KeepaliveBody& body,
                                               const KeepaliveExtension* extension);
std::vector<std::uint8_t> buildClientAudio(const ClientHeaderFields& fields, const ClientAudio& audio);
std::vector<std::uint8_t> buildUserListRequest(const ClientHeaderFields& fields);
std::array<std::uint8_t, kClientKeyPacketLength> buildClientPublicKeyPacket(
    const std::array<std::uint8_t, kPublicKeyLength>& publicKey);

// ---- Server packets, as a client reads them -------------------------------

struct ServerHeader {
  std::uint16_t sequence = 0;
  std::uint32_t timeStamp = 0;
  std::uint8_t userChange = 0;
  std::uint8_t activity = 0;
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::uint8_t sampleRateFlag = 0;
  std::uint8_t flags = 0;
  std::uint8_t receiveMask = 0;
  std::uint8_t transmitMask = 0;
  std::uint16_t payloadLength = 0;
};
std::optional<ServerHeader> parseServerHeader(ByteSpan packet);

struct UserListChunk {
  std::uint16_t index = 0;  // 1-based
  std::uint16_t count = 0;
  ByteSpan data;
};
std::optional<UserListChunk> parseUserListChunk(ByteSpan packet);

}  // namespace talvo
