#include "client/TalvoClient.h"

#include <poll.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace talvo {

namespace ip = boost::asio::ip;

TalvoClient::TalvoClient(Options options)
    : options_(std::move(options)),
      aes_(aes256Gcm(options_.aesBackend)),
      socket_(context_),
      server_(ip::make_address(options_.host), options_.port) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  if (!aes_) throw std::runtime_error("the chosen AES-256-GCM backend is not available on this processor");
  socket_.open(ip::udp::v4());
  socket_.bind(ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  randombytes_buf(nonce_.data(), nonce_.size());
}

TalvoClient::~TalvoClient() {
  sodium_memzero(secretKey_.data(), secretKey_.size());
  sodium_memzero(receiveKey_.data(), receiveKey_.size());
  sodium_memzero(transmitKey_.data(), transmitKey_.size());
}

std::uint16_t TalvoClient::localPort() const { return socket_.local_endpoint().port(); }

bool TalvoClient::sendRaw(ByteSpan datagram) {
  boost::system::error_code error;
  const std::size_t sent = socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), server_, 0, error);
  return !error && sent == datagram.size();
}

std::optional<Bytes> TalvoClient::receiveRaw(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Bytes buffer(65536);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd poller{socket_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      if (ready < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    ip::udp::endpoint sender;
    boost::system::error_code error;
    const std::size_t length = socket_.receive_from(boost::asio::buffer(buffer), sender, 0, error);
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
  if (datagram->size() == 1 && (*datagram)[0] == kNoKeyNotice) {
    received.kind = ClientReceived::Kind::NoKeyNotice;
  } else if (!datagram->empty() && (*datagram)[0] == kSealedMarker) {
    if (auto plain = open(*datagram)) {
      received.kind = ClientReceived::Kind::Sealed;
      received.bytes = std::move(*plain);
      return received;
    }
    received.kind = ClientReceived::Kind::Undecipherable;
  } else if (parseServerHeader(*datagram)) {
    received.kind = ClientReceived::Kind::Plain;
  }
  received.bytes = std::move(*datagram);
  return received;
}

std::optional<DiscoveryInfo> TalvoClient::discover(std::chrono::milliseconds timeout) {
  if (!sendRaw(ByteSpan(reinterpret_cast<const std::uint8_t*>(kDiscoveryProbe.data()), kDiscoveryProbe.size()))) {
    return std::nullopt;
  }
  const auto reply = receiveRaw(timeout);
  if (!reply) return std::nullopt;
  const auto json = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  DiscoveryInfo info;
  info.name = json.value("name", "");
  info.version = json.value("version", "");
  info.build = json.value("build", "");
  const std::string pk = json.value("pk", "");
  if (!pk.empty()) {
    PublicKey key{};
    std::size_t length = 0;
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
  for (std::size_t i = 0; i < payloadLength; ++i) probe.push_back(static_cast<std::uint8_t>(i));
  if (!sendRaw(probe)) return std::nullopt;
  return receiveRaw(timeout);
}

bool TalvoClient::sendKeyExchange(const PublicKey& serverKey) {
  crypto_kx_keypair(publicKey_.data(), secretKey_.data());
  hasKeys_ = crypto_kx_client_session_keys(receiveKey_.data(), transmitKey_.data(), publicKey_.data(),
                                           secretKey_.data(), serverKey.data()) == 0;
  if (!hasKeys_) return false;
  const auto packet = buildClientPublicKeyPacket(publicKey_);
  return sendRaw(packet);
}

Bytes TalvoClient::seal(ByteSpan plain) {
  if (!hasKeys_) return {};
  Bytes sealed(plain.size() + kSealOverhead);
  sealed[0] = kSealedMarker;
  if (!aes_->seal(std::span<std::uint8_t>(sealed).subspan(1), plain, options_.additionalData, nonce_, transmitKey_)) {
    return {};
  }
  sodium_increment(nonce_.data(), nonce_.size());
  return sealed;
}

bool TalvoClient::sendSealed(ByteSpan plain) {
  const Bytes sealed = seal(plain);
  return !sealed.empty() && sendRaw(sealed);
}

std::optional<Bytes> TalvoClient::open(ByteSpan sealedDatagram) const {
  if (!hasKeys_ || sealedDatagram.size() < kSealOverhead || sealedDatagram[0] != kSealedMarker) return std::nullopt;
  Bytes plain(sealedDatagram.size() - kSealOverhead);
  if (!aes_->open(plain, sealedDatagram.subspan(1), options_.additionalData, receiveKey_)) return std::nullopt;
  return plain;
}

}  // namespace talvo
