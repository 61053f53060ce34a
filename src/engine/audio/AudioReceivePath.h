#pragma once

// The engine's receive path for client audio: each audio packet, already
// queued on its user's own serial queue by the session layer, is decoded
// into that user's jitter buffer, and what the packet's header and text area
// say (talk and listen choices, feed choice, private-call target, extended
// channel mask, unlatch request) is stored on the session, each choice
// limited to what the account allows.
//
// Threads: processAudioPacket() runs on the user's serial queue (one packet
// at a time per user, users in parallel). It reads the engine's clock and
// table snapshot and takes no engine lock.

#include <atomic>
#include <cstdint>

#include "engine/audio/JitterBuffer.h"
#include "engine/session/ClientSessions.h"

namespace talvo {

class ZRKAudioHandler;

class AudioReceivePath final : public AudioPacketSink {
 public:
  explicit AudioReceivePath(ZRKAudioHandler& engine) : engine_(engine) {}

  void processAudioPacket(ZRKUser& user, ByteSpan packet, int sampleRate) override;

  // Stores what a decoded packet told its session; split out so that the
  // rule can be driven without sockets.
  static void applyToSession(ZRKUser& user, UserAudio& audio, const ReceivedAudio& received, double now,
                             const EngineTables& tables);

  // Packets processed since start, for tests and the load report. A packet
  // counts once both its audio and what it told the session are stored.
  std::uint64_t packetsProcessed() const { return packetsProcessed_.load(std::memory_order_acquire); }

 private:
  ZRKAudioHandler& engine_;
  std::atomic<std::uint64_t> packetsProcessed_{0};
};

}  // namespace talvo
