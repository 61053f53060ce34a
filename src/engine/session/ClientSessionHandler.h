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

  // The key link of the session at `address` (made now from a recorded key
  // packet when the address has no session yet), or nullptr when the
  // address has neither. The pointer may share ownership with the session
  // object.
  virtual std::shared_ptr<SessionCrypto> sessionCrypto(const PeerAddress& address) = 0;

  // A key packet of at least 35 bytes arrived from `address`: the key link
  // of that address's session, to which the caller offers the key (derived
  // when next used). An address without a session gets no session and no
  // key agreement now: its key is only recorded (nullptr is returned), and
  // the session is made when the address first sends a packet that needs
  // one (`sessionCrypto` and the handlers below do that). `offeredKey` is
  // the client key the packet carries, or null when its length bytes are
  // wrong (then no key is taken and a recorded one stays). A new key from
  // a logged-in address keeps the login: its keys change, its nonce runs on.
  virtual std::shared_ptr<SessionCrypto> sessionForKeyExchange(const PeerAddress& address,
                                                               const PublicKey* offeredKey) = 0;

  // Whether a logged-in session has this address; lock-free, from any
  // thread (the receive path's choice of what to drop under overload).
  virtual bool isLoggedInAddress(const PeerAddress& address) const = 0;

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
