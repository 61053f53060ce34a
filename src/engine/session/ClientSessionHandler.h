#pragma once

// The seam between the packet layer and the session layer. The engine's
// receive path (filter, key exchange, opening of sealed packets, dispatch by
// type) calls these on the socket delegate queue, one datagram at a time; the
// session layer (session tables under criticalLock, login, keepalives, audio
// reception, the user list) implements them.
//
// Packet bytes are valid only during the call: whatever outlives it (audio
// handed to a user's queue) must be copied. Every packet has at least the
// 21-byte header; the parsers of ClientPackets.h check everything beyond it.

#include <memory>

#include "engine/net/ClientPackets.h"
#include "engine/net/PeerAddress.h"
#include "engine/net/SessionCrypto.h"

namespace talvo {

class ClientSessionHandler {
 public:
  virtual ~ClientSessionHandler() = default;

  // The key link of the session at `address`, or nullptr when the address
  // has no session. The pointer may share ownership with the session object.
  virtual std::shared_ptr<SessionCrypto> sessionCrypto(const PeerAddress& address) = 0;

  // A key packet of at least 35 bytes arrived from `address`: the session of
  // that address, created offline when there is none (nullptr when the
  // session caps refuse a new one). `offeredKey` is the client key the packet
  // carries, or null when its length bytes are wrong (then no key is taken).
  // A key other than the one the session holds, offered from an address
  // whose session is logged in, ends that login: the client must log in
  // again.
  virtual std::shared_ptr<SessionCrypto> sessionForKeyExchange(const PeerAddress& address,
                                                               const PublicKey* offeredKey) = 0;

  // Type 1.
  virtual void handleLogin(ByteSpan packet, const PeerAddress& address) = 0;
  // Types 3 and 8.
  virtual void handleKeepalive(ByteSpan packet, const PeerAddress& address) = 0;
  // Types 2, 5 and 9.
  virtual void handleAudioPacket(ByteSpan packet, const PeerAddress& address) = 0;
  // Type 6.
  virtual void handleUserListRequestOverUDP(const PeerAddress& address) = 0;
};

}  // namespace talvo
