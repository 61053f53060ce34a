#include "engine/audio/AudioReceivePath.h"

#include "engine/ZRKAudioHandler.h"

namespace talvo {

void AudioReceivePath::processAudioPacket(ZRKUser& user, ByteSpan packet, int sampleRate) {
  UserAudio* audio = user.audio();
  if (!audio) return;
  const double now = engine_.clock().nowSeconds();
  const ReceivedAudio received = audio->receive.receive(packet, now, sampleRate);
  applyToSession(user, *audio, received, now, *engine_.tables());
  // Counted only once the session holds what the packet said (its private
  // call, its transmit mask): whoever sees the count and then runs a tick
  // must find the packet's whole state, not just its audio.
  packetsProcessed_.fetch_add(1, std::memory_order_release);
}

void AudioReceivePath::applyToSession(ZRKUser& user, UserAudio& audio, const ReceivedAudio& received, double now,
                                      const EngineTables& tables) {
  if (received.outcome == AudioPacketOutcome::Malformed) return;
  // Header choices count even for a duplicate or a late packet: the client
  // repeats its current state in every packet.
  user.takeClientChoices(received.header, tables.defaultFeedIndex);
  user.setCurrentLatency(received.header.latency);
  if (!received.sequenceAccepted) return;

  switch (received.privateCall) {
    case PrivateCallChange::Set:
      audio.privateCall.set(received.privateTarget);
      break;
    case PrivateCallChange::Clear:
      audio.privateCall.clear();
      break;
    case PrivateCallChange::None:
      break;
  }
  if (received.extendedProtocol) {
    user.markExtendedProtocol(tables);
    user.setVirtualTransmitFromAudio(received.transmitMask, received.transmitMaskBytes);
  }
  user.setLastRequestUnlatch(received.unlatchRequested ? now : 0.0);
  switch (received.outcome) {
    case AudioPacketOutcome::PreBuffering:
    case AudioPacketOutcome::PreBufferFilled:
    case AudioPacketOutcome::Buffered:
    case AudioPacketOutcome::Draining:
    case AudioPacketOutcome::Overfull:
      user.setLastAudio(now);
      break;
    default:
      break;
  }
}

}  // namespace talvo
