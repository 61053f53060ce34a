#pragma once

// A protocol client for the server's UDP port, used by the tests, the
// benchmarks and the talvo-client command. It binds 127.0.0.1 on a free port
// and talks to one server address: discovery and loss probes, the key
// exchange, sealed packets, and raw datagrams for tests that need to send
// what a real client never would.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/net/Aes256Gcm.h"
#include "engine/net/ClientPackets.h"
#include "engine/net/SessionCrypto.h"
#include "model/ServiceSettings.h"

namespace talvo {

using Bytes = std::vector<std::uint8_t>;

struct DiscoveryInfo {
  std::string name;
  std::string version;
  std::string build;
  std::optional<PublicKey> publicKey;  // absent while the server's encryption is off
};

struct ClientReceived {
  enum class Kind {
    Plain,           // a 0x80 packet
    Sealed,          // a 0x83 packet that opened; `bytes` holds the plain packet
    Undecipherable,  // a 0x83 packet that did not open with this client's keys
    NoKeyNotice,     // the single byte 0x82
    Other,           // anything else (discovery reply, loss echo)
  };
  Kind kind = Kind::Other;
  Bytes bytes;
};

// What a client logs in with. The name and password travel as credential
// hashes; `rawName`/`rawPassword` replace them with texts sent as they are
// (tests that send hashes in another form).
struct LoginCredentials {
  std::string name;
  std::string password;
  std::string deviceToken;
  int deviceType = 0;
  std::string locale;
  std::optional<std::string> rawName;
  std::optional<std::string> rawPassword;
};

// A login reply as the client reads it.
struct LoginReply {
  ServerHeader header;
  int status = -1;
  std::string xml;
  // The attributes of the reply's `userinfo` element (label, servername,
  // channel1 .. channel6, features, pfOption, pfList) and of its `version`
  // element under "version.ver" and "version.build".
  std::map<std::string, std::string> attributes;
  std::string attribute(const std::string& name) const;
};

// A server audio packet (types 2, 5 and 9) as the client reads it.
struct ServerAudio {
  ServerHeader header;
  PacketType type = PacketType::Audio;
  std::string privateCallers;     // type 5: the comma-separated callers
  ChannelMask channelActivity{};  // type 9
  Bytes mainPayload;              // one Opus packet, or 16-bit PCM at latency 0
  std::optional<Bytes> splitFeed;
};

class TalvoClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 20101;
    Aes256GcmBackend aesBackend = Aes256GcmBackend::Automatic;
    std::array<std::uint8_t, 16> additionalData = ServiceSettings::defaultClientAad();
  };

  explicit TalvoClient(Options options);
  ~TalvoClient();
  TalvoClient(const TalvoClient&) = delete;
  TalvoClient& operator=(const TalvoClient&) = delete;

  std::uint16_t localPort() const;
  // A second descriptor of this client's socket (the caller closes it), for
  // a test that sends from another thread what a host forging this client's
  // address and port would send. Datagrams to the client still come to the
  // client. -1 when the descriptor cannot be duplicated.
  int duplicateSocket();

  bool sendRaw(ByteSpan datagram);
  // The next datagram from the server address, or nullopt after `timeout`.
  // Every receive below takes what has already arrived even when its time
  // is up (zero, negative, or spent before it ran): it gives up only on a
  // socket with nothing waiting.
  std::optional<Bytes> receiveRaw(std::chrono::milliseconds timeout);
  // The next datagram, classified and opened where sealed.
  std::optional<ClientReceived> receive(std::chrono::milliseconds timeout);

  // "hello" and its JSON reply.
  std::optional<DiscoveryInfo> discover(std::chrono::milliseconds timeout);
  // A loss probe ("loss" followed by `payloadLength` counting bytes) and its
  // echo; nullopt when nothing came back.
  std::optional<Bytes> lossProbe(std::size_t payloadLength, std::chrono::milliseconds timeout);

  // A fresh key pair, the session keys against the server's public key, and
  // the 35-byte key packet to the server. False when the server key is
  // refused by the key derivation or sending fails.
  bool sendKeyExchange(const PublicKey& serverKey);
  bool hasSessionKeys() const { return hasKeys_; }
  const PublicKey& publicKey() const { return publicKey_; }

  // The sealed form of a plain packet under this client's transmit key and
  // nonce; the nonce then steps. Empty without session keys.
  Bytes seal(ByteSpan plain);
  bool sendSealed(ByteSpan plain);
  // Opens a 0x83 datagram from the server with this client's receive key.
  std::optional<Bytes> open(ByteSpan sealedDatagram) const;
  const AesNonce& nonce() const { return nonce_; }

  // ---- Sessions ----
  // A plain packet, sealed when this client has session keys.
  bool sendPacket(ByteSpan plain);
  // The next server packet with the 21-byte header (opened when sealed),
  // skipping anything else; nullopt after `timeout`.
  std::optional<Bytes> receivePacket(std::chrono::milliseconds timeout);
  // The next server packet already waiting, deciphered when sealed, without
  // waiting and, when plain, without allocating: for a load generator that
  // drains hundreds of clients every frame and must weigh little on the
  // machine it measures. The bytes stay valid until the next call: a plain
  // packet in `scratch` (cut to its size), a sealed one in the client.
  std::optional<ByteSpan> takeWaitingPacket(std::span<std::uint8_t> scratch);
  // The next server packet of the given type, skipping other packets.
  std::optional<Bytes> receivePacketOfType(PacketType type, std::chrono::milliseconds timeout);

  // The login XML for these credentials.
  static std::string loginXml(const LoginCredentials& credentials);
  static std::optional<LoginReply> parseLoginReply(ByteSpan packet);
  bool sendLogin(const LoginCredentials& credentials, const ClientHeaderFields& fields = {});
  // Sends the login and waits for its reply.
  std::optional<LoginReply> login(const LoginCredentials& credentials, std::chrono::milliseconds timeout,
                                  const ClientHeaderFields& fields = {});
  // Learns the server key from the discovery reply and sends this client's
  // key. False when the server's encryption is off or nothing answers.
  bool exchangeKeys(std::chrono::milliseconds timeout);

  bool sendKeepalive(const ClientHeaderFields& fields, const KeepaliveBody& body,
                     const KeepaliveExtension* extension = nullptr);
  // A header-only keepalive (21 bytes).
  bool sendShortKeepalive(const ClientHeaderFields& fields);

  // One audio packet (type 2, 5 or 9) around a coded frame.
  bool sendAudio(const ClientHeaderFields& fields, const ClientAudio& audio);
  // The body of a server audio packet; nullopt for another type or when a
  // length points beyond the datagram.
  static std::optional<ServerAudio> parseServerAudio(ByteSpan packet);

  // Requests the user list and reassembles its chunks; nullopt when a chunk
  // does not come within `timeout` or the chunks disagree.
  std::optional<std::string> fetchUserList(std::chrono::milliseconds timeout);
  // The user-change counter of the last server packet received.
  std::uint8_t lastUserChange() const { return lastUserChange_; }

 private:
  Options options_;
  const Aes256Gcm* aes_;
  boost::asio::io_context context_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint server_;

  PublicKey publicKey_{};
  std::array<std::uint8_t, 32> secretKey_{};
  AesKey receiveKey_{};
  AesKey transmitKey_{};
  AesNonce nonce_{};
  bool hasKeys_ = false;
  std::uint8_t lastUserChange_ = 0;
  Bytes opened_;  // the last sealed packet takeWaitingPacket deciphered
};

}  // namespace talvo
