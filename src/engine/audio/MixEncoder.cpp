/*
 * Builds each listener's outgoing audio datagram in one fixed buffer. beginFrame clears the
 * per-frame state, writes the RTP header and clips the mix. The main and split coders fill their
 * own payload arrays. prepareSplit sizes the text area and the room left for the split stream, and
 * finishFrame lays the body out around the payloads and steps the sequence. The per-frame fields
 * are valid only from beginFrame to finishFrame, so the steps run in that order within a tick.
 * decideSend then picks audio or a keepalive, and writeKeepalive reuses the same buffer, so any
 * audio must leave before it.
 */
#include "engine/audio/MixEncoder.h"

#include <algorithm>
#include <cstring>

namespace talvo {

namespace {

// The private-caller text area begins with one length byte ahead of the names.
constexpr std::size_t kTextLengthByte = 1;
// Counted ahead of the split payload whenever a split stream is wanted.
constexpr std::size_t kSplitLengthBytes = 2;
// The extended packet's text area is one byte plus the bytes of a ChannelMask, filled from
// virtualActivityMask in finishFrame.
constexpr std::size_t kActivityTextArea = 1 + sizeof(ChannelMask);

// Private audio wins, so a listener with private callers gets no activity mask even when it speaks
// the extended protocol.
PacketType packetTypeFor(const MixFrameFlags& flags, bool supportsTalvoVell) {
  if (flags.hasPrivateAudio) return PacketType::AudioWithPrivateText;
  if (supportsTalvoVell) return PacketType::AudioExtended;
  return PacketType::Audio;
}

}  // namespace

// For example, with "ANNA,BO,CARL" and limit 9 the last comma at or before index 9 is at 7, giving
// "ANNA,BO". With limit 3 there is no comma, so the result is empty.
std::string_view callerListPrefix(std::string_view callers, std::size_t limit) {
  if (callers.size() <= limit) return callers;
  const std::size_t comma = callers.rfind(',', limit);
  // An empty prefix still points into the list: the packet writer copies from it.
  return callers.substr(0, comma == std::string_view::npos ? 0 : comma);
}

std::uint64_t sampleFingerprint(std::span<const float> samples) {
  // Two samples a step, each bit of them spread over the whole word: equal
  // frames give equal prints; the caller compares the frames themselves
  // when two prints match. Four independent lanes, so that the multiplies
  // overlap instead of waiting on each other (this runs for every frame of
  // every listener).
  constexpr std::size_t kLanes = 4;
  std::array<std::uint64_t, kLanes> lane{};
  // Each lane starts from a different seed mixed with the sample count, so the length also enters
  // the print.
  for (std::size_t k = 0; k < kLanes; ++k) lane[k] = 0x9e3779b97f4a7c15ull * (k + 1) ^ samples.size();
  std::size_t i = 0;
  // Eight samples per step, two per lane. A 960-sample frame takes 120 steps and leaves nothing;
  // 963 samples leave one pair and one single sample for the tails below.
  for (; i + 2 * kLanes <= samples.size(); i += 2 * kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      std::uint64_t pair = 0;
      // The raw bits are hashed, so +0 and -0, or NaNs with different payloads, give different
      // prints.
      std::memcpy(&pair, &samples[i + 2 * k], sizeof pair);
      lane[k] = (lane[k] ^ pair) * 0xff51afd7ed558ccdull;
      lane[k] ^= lane[k] >> 29;
    }
  }
  // The lanes are folded in a fixed order, so the print depends on which lane saw which samples.
  std::uint64_t hash = lane[0];
  for (std::size_t k = 1; k < kLanes; ++k) hash = (hash ^ lane[k]) * 0xff51afd7ed558ccdull;
  // Whole pairs left over (fewer than eight samples) go straight into the folded hash.
  for (; i + 1 < samples.size(); i += 2) {
    std::uint64_t pair = 0;
    std::memcpy(&pair, &samples[i], sizeof pair);
    hash = (hash ^ pair) * 0xff51afd7ed558ccdull;
    hash ^= hash >> 29;
  }
  // An odd count leaves one sample, mixed in by its 32 bits with a different multiplier.
  if (i < samples.size()) {
    std::uint32_t a = 0;
    std::memcpy(&a, &samples[i], sizeof a);
    hash = (hash ^ a) * 0xc4ceb9fe1a85ec53ull;
  }
  // Folds the high half into the low so both halves of the last multiply reach the low bits.
  return hash ^ (hash >> 32);
}

// Only min(mix.size(), out.size()) samples are written; the rest of `out` is left untouched.
void clipToFullScale(std::span<const float> mix, std::span<float> out) {
  // The same result as std::clamp for every value (NaN and -0 pass through),
  // written as max then min so that the compiler turns it into vector
  // instructions: this runs over every listener's frame.
  const std::size_t count = std::min(mix.size(), out.size());
  const float* in = mix.data();
  float* to = out.data();
  for (std::size_t i = 0; i < count; ++i) {
    const float atLeast = in[i] < -1.0f ? -1.0f : in[i];
    to[i] = 1.0f < atLeast ? 1.0f : atLeast;
  }
}

// Null arguments get Opus mono coders, so neither coder pointer is null after construction.
MixEncoder::MixEncoder(double now, std::unique_ptr<FrameEncoder> mixCoder, std::unique_ptr<FrameEncoder> feedCoder)
    : encoder_(mixCoder ? std::move(mixCoder) : std::make_unique<OpusMonoEncoder>()),
      pfEncoder_(feedCoder ? std::move(feedCoder) : std::make_unique<OpusMonoEncoder>()),
      lastSend_(now) {}

int MixEncoder::encodeMain(std::span<const float> samples, bool pcm, std::span<std::uint8_t> out) {
  if (pcm) {
    // PCM takes two bytes per sample, so a 120-sample frame needs 240 bytes. A shorter `out` gives
    // -1, which mainCoded treats as a failed main payload.
    const std::size_t length = 2 * samples.size();
    if (length > out.size()) return -1;
    writePcm16(samples, out);
    return static_cast<int>(length);
  }
  // clippedBuffer_ holds kFrameLength floats, so the frame must not be longer. The Opus output is
  // capped at kMaxMainOpusPayload bytes.
  const auto clipped = std::span<float>(clippedBuffer_).first(samples.size());
  clipToFullScale(samples, clipped);
  return encoder_->encode(clipped, out.first(std::min(out.size(), kMaxMainOpusPayload)));
}

int MixEncoder::encodeSplit(std::span<const float> samples, bool pcm, std::span<std::uint8_t> out) {
  if (pcm) {
    const std::size_t length = 2 * samples.size();
    if (length > out.size()) return -1;
    writePcm16(samples, out);
    return static_cast<int>(length);
  }
  // The split feed reaches its coder unclipped, unlike the main mix.
  return pfEncoder_->encode(samples, out);
}

bool MixEncoder::encodeFrame(const ListenerMix& mix, const FrameContext& context) {
  // When the main payload fails, the split is not coded and no body is written, so encodeSize_
  // stays 0.
  if (!beginFrame(mix, context)) return false;
  codeMainAlone();
  if (!mainCoded()) return false;
  prepareSplit();
  codeSplitAlone();
  return finishFrame();
}

bool MixEncoder::beginFrame(const ListenerMix& mix, const FrameContext& context, bool hashInputs) {
  // Everything a frame produces is cleared first, so a tick that codes nothing leaves encodeSize_
  // at 0 and decideSend sends no stale audio.
  encodeSize_ = 0;
  sendAudioOffset_ = 0;
  frameMix_ = nullptr;
  needsMain_ = false;
  needsSplit_ = false;
  resetMain_ = false;
  mainLength_ = 0;
  splitLength_ = 0;
  if (!mix.readyToEncode()) return false;
  const MixFrameFlags& flags = mix.frameFlags();
  if (!flags.hasData && !(flags.hasSplitPF && context.tickHasInput)) return false;

  frameMix_ = &mix;
  frameType_ = packetTypeFor(flags, context.supportsTalvoVell);
  // The sequence number steps only for a packet that goes out: one that
  // fails below would leave a gap the client counts as a lost packet.
  buildRTPHeader(sequence_, context.timeStamp, context.userChange, static_cast<int>(frameType_), 0, context.sampleRate,
                 outputBuffer_);
  framePcm_ = mix.pcmMode();
  needsMain_ = flags.hasData;
  needsSplit_ = flags.hasSplitPF;
  // PCM frames skip clipping. Opus frames are clipped once here, so the fingerprint and the coder
  // see the same samples.
  if (needsMain_ && !framePcm_) {
    // The first packet after a pause starts from a clean coder.
    resetMain_ = firstData_;
    const std::span<const float> frame = mix.mergedFrame();
    clipToFullScale(frame, std::span<float>(clippedBuffer_).first(frame.size()));
    if (hashInputs) mainHash_ = sampleFingerprint(mainInput());
  }
  if (needsSplit_ && !framePcm_ && hashInputs) splitHash_ = sampleFingerprint(splitInput());
  return true;
}

std::span<const float> MixEncoder::mainInput() const {
  // The clipped samples, as many as the merged frame holds; meaningful only after beginFrame
  // clipped an Opus frame.
  return std::span<const float>(clippedBuffer_).first(frameMix_->mergedFrame().size());
}

std::span<const float> MixEncoder::splitInput() const { return frameMix_->feedFrame(); }

std::span<std::uint8_t> MixEncoder::mainOut() {
  // The same cap that prepareSplit assumes as the largest main payload.
  return std::span<std::uint8_t>(mainPayload_).first(std::min(mainPayload_.size(), kMaxMainOpusPayload));
}

std::span<std::uint8_t> MixEncoder::splitOut() {
  // Bounded by the room prepareSplit left and by the array.
  return std::span<std::uint8_t>(splitPayload_).first(std::min(splitRoom_, splitPayload_.size()));
}

void MixEncoder::codeMainAlone() {
  if (!needsMain_) return;
  if (framePcm_) {
    // PCM frames bypass the coder, so its state and mainLink_ stay as they were.
    mainLength_ = encodeMain(frameMix_->mergedFrame(), true, mainPayload_);
    return;
  }
  if (resetMain_) encoder_->reset();
  mainLength_ = encoder_->encode(mainInput(), mainOut());
  // Records that the coder state now sits in this listener's own coder and is no longer as freshly
  // reset.
  mainLink_ = CoderLink{.slot = -1, .generation = 0, .pristine = false};
}

void MixEncoder::prepareSplit() {
  textArea_ = 0;
  frameCallers_ = {};
  // A failed (negative) main length counts as zero bytes.
  const std::size_t mainBytes = mainLength_ > 0 ? static_cast<std::size_t>(mainLength_) : 0;
  if (frameType_ == PacketType::AudioWithPrivateText) {
    // The caller list gets what is left beside the largest main payload.
    const std::size_t frameSamples = frameMix_->mergedFrame().size();
    const std::size_t largestMain = framePcm_ ? 2 * frameSamples : kMaxMainOpusPayload;
    // The room is reserved against the largest main payload, not the actual one. For Opus that
    // leaves 2048 - kHeaderLength - 1 - 512 bytes for names, so the text can never crowd out the
    // main payload.
    const std::size_t room = kOutputBufferLength - kHeaderLength - kTextLengthByte - largestMain;
    frameCallers_ = callerListPrefix(frameMix_->privateCallers(), std::min(room, kMaxPrivateTextLength));
    textArea_ = kTextLengthByte + frameCallers_.size();
  } else if (frameType_ == PacketType::AudioExtended) {
    textArea_ = kActivityTextArea;
  }
  if (needsSplit_) {
    const std::size_t used = kHeaderLength + textArea_ + mainBytes + kSplitLengthBytes;
    // When the header, text, main payload and length bytes already fill the buffer, the room is 0
    // and the split coder gets an empty span.
    splitRoom_ = used < kOutputBufferLength ? kOutputBufferLength - used : 0;
  }
}

void MixEncoder::codeSplitAlone() {
  if (!needsSplit_) return;
  splitLength_ = encodeSplit(splitInput(), framePcm_, splitOut());
  // A PCM split does not touch the split coder, so its link is kept.
  if (!framePcm_) splitLink_ = CoderLink{.slot = -1, .generation = 0, .pristine = false};
}

bool MixEncoder::finishFrame() {
  if (frameMix_ == nullptr || !mainCoded()) return false;
  ServerAudioBody body;
  body.type = frameType_;
  if (needsMain_)
    body.mainPayload = std::span<const std::uint8_t>(mainPayload_).first(static_cast<std::size_t>(mainLength_));
  if (frameType_ == PacketType::AudioWithPrivateText) {
    body.privateCallers = frameCallers_;
  } else if (frameType_ == PacketType::AudioExtended) {
    body.channelActivity = &frameMix_->virtualActivityMask();
  }
  // A failed or empty split stream is left out, and the packet still goes.
  if (needsSplit_ && splitLength_ > 0) {
    body.splitFeed = std::span<const std::uint8_t>(splitPayload_).first(static_cast<std::size_t>(splitLength_));
  }
  // Cleared so that a second finishFrame returns false. The body still points into the mix and its
  // caller text, which must stay unchanged until the write below.
  frameMix_ = nullptr;

  const ServerAudioLayout layout = writeServerAudioBody(outputBuffer_, body);
  // The writer returning 0 means no packet, and the sequence is not stepped.
  if (layout.datagramLength == 0) return false;
  sendAudioOffset_ = static_cast<int>(layout.textAreaLength);
  // The bytes after the header and text area; audioPacket adds both back.
  encodeSize_ = static_cast<int>(layout.datagramLength - kHeaderLength - layout.textAreaLength);
  sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
  return true;
}

ByteSpan MixEncoder::audioPacket() const {
  if (encodeSize_ < 1) return {};
  return std::span<const std::uint8_t>(outputBuffer_)
      .first(kHeaderLength + static_cast<std::size_t>(sendAudioOffset_) + static_cast<std::size_t>(encodeSize_));
}

void MixEncoder::setOutputBufferFlags(double now, OutputFlags flags, FirstDataUse use) {
  lastSend_ = now;
  // The stored first-data state overrides whatever the caller put in `flags`.
  flags.firstData = firstData_;
  if (use == FirstDataUse::UseUp) firstData_ = false;
  writeOutputFlags(flags, outputBuffer_);
}

ByteSpan MixEncoder::finishAudioPacket(double now, const OutputFlags& flags) {
  if (encodeSize_ < 1) return {};
  setOutputBufferFlags(now, flags);
  return audioPacket();
}

ByteSpan MixEncoder::writeKeepalive(std::uint32_t timeStamp, std::uint8_t userChange, int sampleRate, double now,
                                    const OutputFlags& flags, int lastTalkUserID, const ChannelMask& activity) {
  // The keepalive reuses the buffer: the coded packet is gone from here on.
  encodeSize_ = 0;
  sendAudioOffset_ = 0;
  // Carries the current sequence without stepping it.
  buildRTPHeader(sequence_, timeStamp, userChange, static_cast<int>(PacketType::Keepalive), 0, sampleRate,
                 outputBuffer_);
  // Show keeps firstData_ set, so the next audio packet still carries it.
  setOutputBufferFlags(now, flags, FirstDataUse::Show);
  const std::size_t length = writeServerKeepaliveBody(outputBuffer_, lastTalkUserID, activity);
  // Read by decideSend for its 0.45 s interval and the change-of-talker test.
  lastKeepaliveSent_ = now;
  lastTalkUserIDLastTime_ = lastTalkUserID;
  return std::span<const std::uint8_t>(outputBuffer_).first(length);
}

SendPlan MixEncoder::decideSend(const ListenerMix& mix, double now) {
  SendPlan plan;
  if (!mix.readyToEncode()) return plan;
  const MixFrameFlags& flags = mix.frameFlags();
  // Audio goes only when this frame was actually coded.
  if ((flags.hasData || flags.hasSplitPF) && encodeSize_ >= 1) {
    plan.sendAudio = true;
    plan.sendKeepalive =
        now - lastKeepaliveSent_ >= kKeepaliveInterval || mix.lastTalkUserID() != lastTalkUserIDLastTime_;
    return plan;
  }
  // A frame with nothing to send marks the next audio as first, which makes beginFrame reset the
  // main coder.
  firstData_ = true;
  plan.sendKeepalive = mix.tallyOn() >= 1 || flags.tallyHasChanged || flags.activeCall || flags.requestUnlatch ||
                       now - lastSend_ >= kKeepaliveInterval;
  return plan;
}

}  // namespace talvo
