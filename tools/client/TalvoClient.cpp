/*
 * Implements a UDP client for one server address, bound to a free port on 127.0.0.1. Raw sends and
 * receives accept only datagrams from that address, and `receive` sorts them into notices, plain
 * packets and sealed packets. Sealing uses the AES backend together with the session keys and
 * nonce that `sendKeyExchange` sets up. Until a key exchange succeeds, `hasKeys_` stays false, so
 * `seal` returns nothing and `sendPacket` falls back to plain datagrams. Discovery, login,
 * keepalive, audio and the user list all build on `sendPacket` and `receivePacket`, and every
 * accepted server packet updates the user-change counter.
 */
#include "client/TalvoClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <stdexcept>

#include "model/StringHelpers.h"

namespace talvo {

namespace ip = boost::asio::ip;

// The initialisers depend on declaration order: `options_` comes before `aes_` and `server_`, and
// `context_` before `socket_`. `make_address` throws on a host that does not parse.
TalvoClient::TalvoClient(Options options)
    : options_(std::move(options)),
      aes_(aes256Gcm(options_.aesBackend)),
      socket_(context_),
      server_(ip::make_address(options_.host), options_.port) {
  // `sodium_init` returns 1 when libsodium has already started, so only a negative result counts
  // as failure and many clients can be built.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  if (!aes_) throw std::runtime_error("the chosen AES-256-GCM backend is not available on this processor");
  socket_.open(ip::udp::v4());
  // Port 0 lets the system pick a free port, which `localPort` reports.
  socket_.bind(ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  // The nonce starts random and only ever steps forward, once per successful seal.
  randombytes_buf(nonce_.data(), nonce_.size());
}

TalvoClient::~TalvoClient() {
  // Only the secret material is wiped. The public key stays as it was.
  sodium_memzero(secretKey_.data(), secretKey_.size());
  sodium_memzero(receiveKey_.data(), receiveKey_.size());
  sodium_memzero(transmitKey_.data(), transmitKey_.size());
}

std::uint16_t TalvoClient::localPort() const { return socket_.local_endpoint().port(); }

int TalvoClient::duplicateSocket() { return ::dup(socket_.native_handle()); }

bool TalvoClient::sendRaw(ByteSpan datagram) {
  boost::system::error_code error;
  // With an error code this call does not throw, and a partial send counts as a failure just like
  // an error.
  const std::size_t sent = socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), server_, 0, error);
  return !error && sent == datagram.size();
}

std::optional<Bytes> TalvoClient::receiveRaw(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // 65536 bytes can hold any UDP datagram, so none is cut short.
  Bytes buffer(65536);
  for (;;) {
    // A deadline that passed while this thread was not running (a busy
    // machine) still lets it take what has already arrived: only a socket
    // with nothing waiting ends the receive.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    pollfd poller{socket_.native_handle(), POLLIN, 0};
    // When no time is left the timeout is 0, so poll only checks whether something is waiting.
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      // A signal interrupting the wait retries with the remaining time recomputed. Any other
      // failure, like a timeout, returns nullopt.
      if (ready < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    ip::udp::endpoint sender;
    boost::system::error_code error;
    const std::size_t length = socket_.receive_from(boost::asio::buffer(buffer), sender, 0, error);
    // A failed receive is dropped and the loop waits again until the deadline.
    if (error) continue;
    if (sender != server_) continue;  // only the server's datagrams count
    buffer.resize(length);
    return buffer;
  }
}

std::optional<ClientReceived> TalvoClient::receive(std::chrono::milliseconds timeout) {
  auto datagram = receiveRaw(timeout);
  if (!datagram) return std::nullopt;
  ClientReceived received;
  // The one-byte notice is tested first. A lone marker byte that is not the notice goes to `open`,
  // which rejects it as too short and yields Undecipherable.
  if (datagram->size() == 1 && (*datagram)[0] == kNoKeyNotice) {
    received.kind = ClientReceived::Kind::NoKeyNotice;
  } else if (!datagram->empty() && (*datagram)[0] == kSealedMarker) {
    // When `open` fails, the datagram is still returned, raw, as Undecipherable.
    if (auto plain = open(*datagram)) {
      received.kind = ClientReceived::Kind::Sealed;
      received.bytes = std::move(*plain);
      return received;
    }
    received.kind = ClientReceived::Kind::Undecipherable;
  } else if (parseServerHeader(*datagram)) {
    received.kind = ClientReceived::Kind::Plain;
  }
  // Every kind except Sealed carries the datagram exactly as it arrived.
  received.bytes = std::move(*datagram);
  return received;
}

std::optional<DiscoveryInfo> TalvoClient::discover(std::chrono::milliseconds timeout) {
  if (!sendRaw(ByteSpan(reinterpret_cast<const std::uint8_t*>(kDiscoveryProbe.data()), kDiscoveryProbe.size()))) {
    return std::nullopt;
  }
  // The reply is simply the next server datagram. Anything that is not a JSON object ends
  // discovery with nullopt.
  const auto reply = receiveRaw(timeout);
  if (!reply) return std::nullopt;
  // With exceptions off, malformed input gives a discarded value, which `is_object` rejects.
  const auto json = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  DiscoveryInfo info;
  // Missing fields come back as empty strings.
  info.name = json.value("name", "");
  info.version = json.value("version", "");
  info.build = json.value("build", "");
  const std::string pk = json.value("pk", "");
  // An absent or empty "pk" leaves `publicKey` unset, which callers read as encryption being off.
  if (!pk.empty()) {
    PublicKey key{};
    std::size_t length = 0;
    // The key must decode to exactly the key's size. A malformed key fails the whole discovery
    // instead of reading as encryption off.
    if (sodium_base642bin(key.data(), key.size(), pk.data(), pk.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != key.size()) {
      return std::nullopt;
    }
    info.publicKey = key;
  }
  return info;
}

std::optional<Bytes> TalvoClient::lossProbe(std::size_t payloadLength, std::chrono::milliseconds timeout) {
  Bytes probe = {'l', 'o', 's', 's'};
  // Each payload byte is its index modulo 256. For example, 300 bytes run 0..255 and then 0..43.
  for (std::size_t i = 0; i < payloadLength; ++i) probe.push_back(static_cast<std::uint8_t>(i));
  if (!sendRaw(probe)) return std::nullopt;
  return receiveRaw(timeout);
}

bool TalvoClient::sendKeyExchange(const PublicKey& serverKey) {
  // Every call makes a new key pair, which replaces any earlier session.
  crypto_kx_keypair(publicKey_.data(), secretKey_.data());
  // The first key filled is the receive key and the second the transmit key. If the server key is
  // rejected, `hasKeys_` becomes false, and later packets go out plain.
  hasKeys_ = crypto_kx_client_session_keys(receiveKey_.data(), transmitKey_.data(), publicKey_.data(),
                                           secretKey_.data(), serverKey.data()) == 0;
  if (!hasKeys_) return false;
  const auto packet = buildClientPublicKeyPacket(publicKey_);
  return sendRaw(packet);
}

Bytes TalvoClient::seal(ByteSpan plain) {
  if (!hasKeys_) return {};
  // `kSealOverhead` covers the marker byte plus what the cipher adds on top of the plain length.
  Bytes sealed(plain.size() + kSealOverhead);
  sealed[0] = kSealedMarker;
  if (!aes_->seal(std::span<std::uint8_t>(sealed).subspan(1), plain, options_.additionalData, nonce_, transmitKey_)) {
    return {};
  }
  // The nonce steps only after a successful seal, so a failed seal uses up no nonce and no two
  // sealed packets share one.
  sodium_increment(nonce_.data(), nonce_.size());
  return sealed;
}

bool TalvoClient::sendSealed(ByteSpan plain) {
  const Bytes sealed = seal(plain);
  // An empty result means there are no keys or the seal failed, and nothing is sent.
  return !sealed.empty() && sendRaw(sealed);
}

std::optional<Bytes> TalvoClient::open(ByteSpan sealedDatagram) const {
  // A datagram must be at least as long as the overhead, otherwise the plain length below would
  // wrap.
  if (!hasKeys_ || sealedDatagram.size() < kSealOverhead || sealedDatagram[0] != kSealedMarker) return std::nullopt;
  Bytes plain(sealedDatagram.size() - kSealOverhead);
  // Opening uses the receive key and the same additional data as sealing. A mismatch on either, or
  // altered bytes, makes it fail.
  if (!aes_->open(plain, sealedDatagram.subspan(1), options_.additionalData, receiveKey_)) return std::nullopt;
  return plain;
}

// ---- Sessions ----------------------------------------------------------------

std::string LoginReply::attribute(const std::string& name) const {
  // A missing attribute and an empty one both give an empty string.
  const auto it = attributes.find(name);
  return it == attributes.end() ? std::string() : it->second;
}

bool TalvoClient::sendPacket(ByteSpan plain) { return hasKeys_ ? sendSealed(plain) : sendRaw(plain); }

std::optional<Bytes> TalvoClient::receivePacket(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so skipped datagrams never stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Past the deadline, what has already arrived is still looked at.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    auto received = receive(left);
    if (!received) return std::nullopt;
    // No-key notices, undecipherable datagrams and other datagrams are skipped.
    if (received->kind != ClientReceived::Kind::Plain && received->kind != ClientReceived::Kind::Sealed) continue;
    const auto header = parseServerHeader(received->bytes);
    if (!header) continue;
    lastUserChange_ = header->userChange;
    // For a sealed packet these are the opened bytes, so callers always see the plain packet.
    return std::move(received->bytes);
  }
}

std::optional<ByteSpan> TalvoClient::takeWaitingPacket(std::span<std::uint8_t> scratch) {
  for (;;) {
    // The system call itself: Asio's receive on a blocking socket would wait
    // for a datagram even when told not to.
    ip::udp::endpoint sender;
    // The endpoint's storage size tells recvfrom how much address space it may fill.
    socklen_t senderLength = static_cast<socklen_t>(sender.capacity());
    // MSG_TRUNC: the datagram's whole length, so that one cut short by a
    // small `scratch` is recognised and skipped rather than misread.
    const ssize_t length = ::recvfrom(socket_.native_handle(), scratch.data(), scratch.size(),
                                      MSG_DONTWAIT | MSG_TRUNC, sender.data(), &senderLength);
    // Nothing waiting (or a failed receive, which the next call retries).
    if (length < 0) return std::nullopt;
    // The endpoint is cut to the address length the kernel wrote, so the comparison with `server_`
    // below matches.
    sender.resize(senderLength);
    // With MSG_TRUNC the length can exceed the scratch size. For example, a 1500-byte datagram
    // into 1024 bytes of scratch reports 1500 and is skipped.
    if (sender != server_ || static_cast<std::size_t>(length) > scratch.size()) continue;
    ByteSpan packet(scratch.data(), static_cast<std::size_t>(length));
    if (!packet.empty() && packet[0] == kSealedMarker) {
      auto plain = open(packet);
      if (!plain) continue;
      // `opened_` is replaced on each sealed packet, so the span returned below becomes invalid at
      // the next call.
      opened_ = std::move(*plain);
      packet = ByteSpan(opened_);
    }
    const auto header = parseServerHeader(packet);
    if (!header) continue;
    lastUserChange_ = header->userChange;
    return packet;
  }
}

std::optional<Bytes> TalvoClient::receivePacketOfType(PacketType type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Past the deadline, what has already arrived is still looked at.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    auto packet = receivePacket(left);
    if (!packet) return std::nullopt;
    // Byte 13 is read directly as the packet type. `receivePacket` only returns packets whose
    // header parsed.
    if ((*packet)[13] == static_cast<std::uint8_t>(type)) return packet;
  }
}

std::string TalvoClient::loginXml(const LoginCredentials& credentials) {
  auto attribute = [](std::string_view name, std::string_view value) {
    // Each value passes through `xmlSimpleEscape` before it goes inside double quotes.
    return " " + std::string(name) + "=\"" + xmlSimpleEscape(value) + "\"";
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><login><userinfo";
  // A raw text is sent as given. Otherwise the credential hash of the plain field is sent.
  xml += attribute("name", credentials.rawName ? *credentials.rawName : credentialHash(credentials.name));
  xml +=
      attribute("password", credentials.rawPassword ? *credentials.rawPassword : credentialHash(credentials.password));
  xml += attribute("devicetoken", credentials.deviceToken);
  xml += attribute("devicetype", std::to_string(credentials.deviceType));
  xml += attribute("locale", credentials.locale);
  xml += "/></login>";
  return xml;
}

std::optional<LoginReply> TalvoClient::parseLoginReply(ByteSpan packet) {
  const auto header = parseServerHeader(packet);
  // A packet that is not a login reply is refused.
  if (!header || header->type != static_cast<std::uint8_t>(PacketType::Login)) return std::nullopt;
  // The payload length from the header must fit inside the datagram.
  if (kHeaderLength + header->payloadLength > packet.size()) return std::nullopt;
  LoginReply reply;
  reply.header = *header;
  reply.status = header->status;
  reply.xml.assign(reinterpret_cast<const char*>(packet.data()) + kHeaderLength, header->payloadLength);
  pugi::xml_document document;
  // XML that does not load still returns the status and the raw text, with no attributes.
  if (!document.load_buffer(reply.xml.data(), reply.xml.size())) return reply;
  // pugixml returns empty nodes for missing elements, so this loop then adds nothing.
  for (const pugi::xml_attribute& attribute : document.child("logininfo").child("userinfo").attributes()) {
    reply.attributes[attribute.name()] = attribute.value();
  }
  const pugi::xml_node version = document.child("logininfo").child("version");
  // Both version keys are always present, holding empty strings when the element or attribute is
  // missing.
  reply.attributes["version.ver"] = version.attribute("ver").value();
  reply.attributes["version.build"] = version.attribute("build").value();
  return reply;
}

bool TalvoClient::sendLogin(const LoginCredentials& credentials, const ClientHeaderFields& fields) {
  return sendPacket(buildClientLoginRequest(fields, loginXml(credentials)));
}

std::optional<LoginReply> TalvoClient::login(const LoginCredentials& credentials, std::chrono::milliseconds timeout,
                                             const ClientHeaderFields& fields) {
  if (!sendLogin(credentials, fields)) return std::nullopt;
  // Other packet types that arrive first are skipped until the timeout runs out.
  const auto packet = receivePacketOfType(PacketType::Login, timeout);
  if (!packet) return std::nullopt;
  return parseLoginReply(*packet);
}

bool TalvoClient::exchangeKeys(std::chrono::milliseconds timeout) {
  const auto info = discover(timeout);
  // The checks short-circuit: without a published key nothing is sent and the result is false.
  return info && info->publicKey && sendKeyExchange(*info->publicKey);
}

bool TalvoClient::sendKeepalive(const ClientHeaderFields& fields, const KeepaliveBody& body,
                                const KeepaliveExtension* extension) {
  return sendPacket(buildClientKeepalive(fields, body, extension));
}

bool TalvoClient::sendAudio(const ClientHeaderFields& fields, const ClientAudio& audio) {
  return sendPacket(buildClientAudio(fields, audio));
}

std::optional<ServerAudio> TalvoClient::parseServerAudio(ByteSpan packet) {
  const auto header = parseServerHeader(packet);
  if (!header) return std::nullopt;
  const auto type = static_cast<PacketType>(header->type);
  if (type != PacketType::Audio && type != PacketType::AudioWithPrivateText && type != PacketType::AudioExtended) {
    return std::nullopt;
  }
  ServerAudio audio;
  audio.header = *header;
  audio.type = type;
  std::size_t at = kHeaderLength;
  // Types 5 and 9 put a one-byte length and that many bytes of text before the main payload.
  if (type != PacketType::Audio) {
    if (packet.size() < at + 1) return std::nullopt;
    const std::size_t text = packet[at];
    if (packet.size() < at + 1 + text) return std::nullopt;
    const ByteSpan body = packet.subspan(at + 1, text);
    if (type == PacketType::AudioWithPrivateText) {
      audio.privateCallers.assign(body.begin(), body.end());
    } else {
      // Activity longer than the mask is cut off. A shorter one leaves the remaining entries zero.
      std::copy_n(body.begin(), std::min(body.size(), audio.channelActivity.size()), audio.channelActivity.begin());
    }
    at += 1 + text;
  }
  // The main payload length comes from the header and starts right after any text block.
  if (packet.size() < at + header->payloadLength) return std::nullopt;
  audio.mainPayload.assign(packet.begin() + static_cast<std::ptrdiff_t>(at),
                           packet.begin() + static_cast<std::ptrdiff_t>(at + header->payloadLength));
  at += header->payloadLength;
  // A split feed is present only when at least two bytes follow. Its length is little-endian:
  // bytes 0x10 0x01 give 272. A single trailing byte is ignored.
  if (packet.size() >= at + 2) {
    const std::size_t split = packet[at] | static_cast<std::size_t>(packet[at + 1]) << 8;
    // A split length that runs past the datagram makes the whole parse fail.
    if (packet.size() < at + 2 + split) return std::nullopt;
    audio.splitFeed = Bytes(packet.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            packet.begin() + static_cast<std::ptrdiff_t>(at + 2 + split));
  }
  return audio;
}

bool TalvoClient::sendShortKeepalive(const ClientHeaderFields& fields) {
  // The buffer is zero-filled and exactly one header long, and it is written with a payload length
  // of 0.
  Bytes packet(kHeaderLength);
  writeClientHeader(fields, PacketType::Keepalive, 0, packet);
  return sendPacket(packet);
}

std::optional<std::string> TalvoClient::fetchUserList(std::chrono::milliseconds timeout) {
  if (!sendPacket(buildUserListRequest({}))) return std::nullopt;
  // There is one slot per chunk index, and `optional` tells a missing chunk from an empty one.
  std::vector<std::optional<std::string>> pieces;
  std::size_t received = 0;
  do {
    // Each chunk gets the full timeout, so the total wait can reach the chunk count times the
    // timeout.
    const auto packet = receivePacketOfType(PacketType::UserListChunk, timeout);
    if (!packet) return std::nullopt;
    const auto chunk = parseUserListChunk(*packet);
    // Indices are 1-based. For example, chunk 3 of 3 goes into slot 2, while index 0 or 4 aborts.
    if (!chunk || chunk->count == 0 || chunk->index == 0 || chunk->index > chunk->count) return std::nullopt;
    // The first chunk fixes the count, and any later chunk that disagrees aborts the fetch.
    if (pieces.empty()) pieces.resize(chunk->count);
    if (pieces.size() != chunk->count) return std::nullopt;
    auto& piece = pieces[chunk->index - 1];
    // A repeated chunk is counted once, but its data replaces what was stored before.
    if (!piece) ++received;
    piece.emplace(reinterpret_cast<const char*>(chunk->data.data()), chunk->data.size());
  } while (received < pieces.size());
  std::string json;
  // The loop ends only when every slot is filled, so each piece is set and they join in index
  // order.
  for (const auto& piece : pieces) json += *piece;
  return json;
}

}  // namespace talvo
