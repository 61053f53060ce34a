#pragma once

// Codes a listener's completed frame (Opus, or 16-bit PCM at the lowest
// latency setting) into the listener's output packet, with its private
// callers or its channel activity, and a second stream for a split program
// feed; fills the status bytes just before sending; writes the server
// keepalive into the same buffer; and decides per completed frame whether
// audio or a keepalive goes out.
//
// The packet is built in place in a fixed 2048-byte buffer and never
// outgrows it: the private-caller text is cut at a name boundary to what
// fits beside the largest main payload, and a split stream that would not
// fit is left out of that packet. A main payload that fails to code sends
// nothing (the tick sends a keepalive instead); a split stream that fails
// to code is left out.
//
// Coding a frame runs in steps (beginFrame, the main payload, prepareSplit,
// the split payload, finishFrame) so that the tick can code a frame that
// several listeners hear alike once for all of them (SharedCoding) and
// still give each listener its own packet; encodeFrame runs the steps for
// one listener alone.
//
// Threads: one MixEncoder per session, used only by the tick, in the
// listener pass (one task per listener: coding, then the packet or the
// keepalive) and, for shared coding, in the tick's coding steps between
// its barriers. Nothing here allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/audio/ListenerMix.h"
#include "engine/audio/OpusCodec.h"
#include "engine/net/ClientPackets.h"

namespace talvo {

inline constexpr std::size_t kOutputBufferLength = 2048;
inline constexpr std::size_t kMaxMainOpusPayload = 512;
// Unanswered sessions still get a keepalive this often.
inline constexpr double kKeepaliveInterval = 0.45;

// What the header of a coded frame carries besides the listener's mix.
struct FrameContext {
  std::uint32_t timeStamp = 0;  // the tick's 48 kHz timestamp
  std::uint8_t userChange = 0;
  int sampleRate = 48000;
  bool supportsTalvoVell = false;  // the listener speaks the extended protocol
  bool tickHasInput = false;       // a split feed alone is coded only in ticks with device input
};

// What the listener's Opus coder is given: the mix clipped to full scale
// (`out` at least as long as `mix`).
void clipToFullScale(std::span<const float> mix, std::span<float> out);

// A fingerprint of a frame's samples (their bits), to find frames that are
// equal without comparing every pair.
std::uint64_t sampleFingerprint(std::span<const float> samples);

// The longest prefix of a comma-separated name list of at most `limit`
// bytes that ends at a name boundary.
std::string_view callerListPrefix(std::string_view callers, std::size_t limit);

class SharedCoding;

// Where a listener's coder state is: in its own coder (`slot` -1; `pristine`
// while that coder is as just created or reset), or in a coder of the
// tick's shared pool, valid while the slot's generation is unchanged.
struct CoderLink {
  std::int32_t slot = -1;
  std::uint32_t generation = 0;
  bool pristine = true;
};

struct SendPlan {
  bool sendAudio = false;      // the coded packet goes out
  bool sendKeepalive = false;  // a keepalive goes out (after the audio when both)
};

class MixEncoder {
 public:
  // `now` is the creation moment (the first keepalive is due 0.45 s later).
  // Without coders given, the mix and the split feed get Opus coders.
  explicit MixEncoder(double now, std::unique_ptr<FrameEncoder> mixCoder = nullptr,
                      std::unique_ptr<FrameEncoder> feedCoder = nullptr);
  MixEncoder(const MixEncoder&) = delete;
  MixEncoder& operator=(const MixEncoder&) = delete;

  // Header step and coding of a completed frame: nothing is coded when the
  // frame is not complete or the listener has nothing to hear. Returns true
  // when a packet is ready (encodeSize() >= 1).
  bool encodeFrame(const ListenerMix& mix, const FrameContext& context);

  // ---- The steps of encodeFrame ----
  // The header and the frame to code (the mix clipped for Opus); false when
  // nothing is coded in this tick. `mix` must stay unchanged until
  // finishFrame. With `hashInputs`, fingerprints of what the coders will be
  // given are taken for SharedCoding.
  bool beginFrame(const ListenerMix& mix, const FrameContext& context, bool hashInputs = false);
  // The main payload coded by this listener's own coder (reset first at the
  // start of a talk burst).
  void codeMainAlone();
  // False when the main payload failed to code: no packet this frame.
  bool mainCoded() const { return !needsMain_ || mainLength_ > 0; }
  // The text area and the room left for a split stream, once the main
  // payload is known.
  void prepareSplit();
  void codeSplitAlone();
  // The packet body around the payloads; steps the sequence. Returns true
  // when a packet is ready.
  bool finishFrame();

  // Status bytes of the packet in the buffer (activity, flags, masks), with
  // the first-data flag while it is set. An audio packet uses the flag up; a
  // keepalive only shows it, so that the first audio after a pause carries
  // it too and comes from the coder reset for it, whatever keepalives went
  // before (a listener with tally on gets one every silent frame). Stores
  // `now` as lastSend.
  enum class FirstDataUse { UseUp, Show };
  void setOutputBufferFlags(double now, OutputFlags flags, FirstDataUse use = FirstDataUse::UseUp);
  // The coded packet with its status bytes, ready for sealing and sending.
  ByteSpan finishAudioPacket(double now, const OutputFlags& flags);
  // The 49-byte server keepalive, written over the buffer: send the audio
  // packet before writing one.
  ByteSpan writeKeepalive(std::uint32_t timeStamp, std::uint8_t userChange, int sampleRate, double now,
                          const OutputFlags& flags, int lastTalkUserID, const ChannelMask& activity);

  // For a session whose frame completes in this tick: audio when a packet
  // was coded (plus a keepalive every 0.45 s or when the last talker heard
  // changed), else a keepalive when something must be told or 0.45 s passed
  // (and the next audio packet is marked as first after a pause).
  SendPlan decideSend(const ListenerMix& mix, double now);

  int encodeSize() const { return encodeSize_; }
  int sendAudioOffset() const { return sendAudioOffset_; }
  ByteSpan audioPacket() const;
  std::uint16_t sequence() const { return sequence_; }
  bool firstData() const { return firstData_; }
  void setFirstData() { firstData_ = true; }
  double lastSend() const { return lastSend_; }
  double lastKeepaliveSent() const { return lastKeepaliveSent_; }

 private:
  friend class SharedCoding;

  int encodeMain(std::span<const float> samples, bool pcm, std::span<std::uint8_t> out);
  int encodeSplit(std::span<const float> samples, bool pcm, std::span<std::uint8_t> out);
  std::span<const float> mainInput() const;
  std::span<const float> splitInput() const;
  std::span<std::uint8_t> mainOut();
  std::span<std::uint8_t> splitOut();

  std::unique_ptr<FrameEncoder> encoder_;
  std::unique_ptr<FrameEncoder> pfEncoder_;
  std::array<std::uint8_t, kOutputBufferLength> outputBuffer_{};
  std::array<float, kFrameLength> clippedBuffer_{};
  std::array<std::uint8_t, 2 * kFrameLength> mainPayload_{};
  std::array<std::uint8_t, 2 * kFrameLength> splitPayload_{};
  int encodeSize_ = 0;
  int sendAudioOffset_ = 0;
  std::uint16_t sequence_ = 0;
  bool firstData_ = true;
  double lastSend_;
  double lastKeepaliveSent_ = 0;
  int lastTalkUserIDLastTime_ = -1;

  // The frame being coded, between beginFrame and finishFrame.
  const ListenerMix* frameMix_ = nullptr;
  PacketType frameType_ = PacketType::Audio;
  bool framePcm_ = false;
  bool needsMain_ = false;
  bool resetMain_ = false;
  bool needsSplit_ = false;
  int mainLength_ = 0;
  int splitLength_ = 0;
  std::size_t splitRoom_ = 0;
  std::string_view frameCallers_{};
  std::size_t textArea_ = 0;
  std::uint64_t mainHash_ = 0;
  std::uint64_t splitHash_ = 0;
  CoderLink mainLink_;
  CoderLink splitLink_;
};

}  // namespace talvo
