#include "engine/audio/MixEncoder.h"

#include <algorithm>

namespace talvo {

namespace {

constexpr std::size_t kTextLengthByte = 1;
constexpr std::size_t kSplitLengthBytes = 2;
constexpr std::size_t kActivityTextArea = 1 + sizeof(ChannelMask);

PacketType packetTypeFor(const MixFrameFlags& flags, bool supportsTalvoVell) {
  if (flags.hasPrivateAudio) return PacketType::AudioWithPrivateText;
  if (supportsTalvoVell) return PacketType::AudioExtended;
  return PacketType::Audio;
}

}  // namespace

std::string_view callerListPrefix(std::string_view callers, std::size_t limit) {
  if (callers.size() <= limit) return callers;
  const std::size_t comma = callers.rfind(',', limit);
  // An empty prefix still points into the list: the packet writer copies from it.
  return callers.substr(0, comma == std::string_view::npos ? 0 : comma);
}

void clipToFullScale(std::span<const float> mix, std::span<float> out) {
  std::transform(mix.begin(), mix.end(), out.begin(), [](float sample) { return std::clamp(sample, -1.0f, 1.0f); });
}

MixEncoder::MixEncoder(double now, std::unique_ptr<FrameEncoder> mixCoder, std::unique_ptr<FrameEncoder> feedCoder)
    : encoder_(mixCoder ? std::move(mixCoder) : std::make_unique<OpusMonoEncoder>()),
      pfEncoder_(feedCoder ? std::move(feedCoder) : std::make_unique<OpusMonoEncoder>()),
      lastSend_(now) {}

int MixEncoder::encodeMain(std::span<const float> samples, bool pcm, std::span<std::uint8_t> out) {
  if (pcm) {
    const std::size_t length = 2 * samples.size();
    if (length > out.size()) return -1;
    writePcm16(samples, out);
    return static_cast<int>(length);
  }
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
  return pfEncoder_->encode(samples, out);
}

bool MixEncoder::encodeFrame(const ListenerMix& mix, const FrameContext& context) {
  encodeSize_ = 0;
  sendAudioOffset_ = 0;
  if (!mix.readyToEncode()) return false;
  const MixFrameFlags& flags = mix.frameFlags();
  if (!flags.hasData && !(flags.hasSplitPF && context.tickHasInput)) return false;

  const PacketType type = packetTypeFor(flags, context.supportsTalvoVell);
  // The sequence number steps only for a packet that goes out: one that
  // fails below would leave a gap the client counts as a lost packet.
  buildRTPHeader(sequence_, context.timeStamp, context.userChange, static_cast<int>(type), 0, context.sampleRate,
                 outputBuffer_);

  const bool pcm = mix.pcmMode();
  const std::span<const float> frame = mix.mergedFrame();
  ServerAudioBody body;
  body.type = type;
  if (flags.hasData) {
    // The first packet after a pause starts from a clean coder.
    if (!pcm && firstData_) encoder_->reset();
    const int length = encodeMain(frame, pcm, mainPayload_);
    if (length <= 0) return false;
    body.mainPayload = std::span<const std::uint8_t>(mainPayload_).first(static_cast<std::size_t>(length));
  }

  std::size_t textArea = 0;
  if (type == PacketType::AudioWithPrivateText) {
    // The caller list gets what is left beside the largest main payload.
    const std::size_t largestMain = pcm ? 2 * frame.size() : kMaxMainOpusPayload;
    const std::size_t room = kOutputBufferLength - kHeaderLength - kTextLengthByte - largestMain;
    body.privateCallers = callerListPrefix(mix.privateCallers(), std::min(room, kMaxPrivateTextLength));
    textArea = kTextLengthByte + body.privateCallers.size();
  } else if (type == PacketType::AudioExtended) {
    body.channelActivity = &mix.virtualActivityMask();
    textArea = kActivityTextArea;
  }

  if (flags.hasSplitPF) {
    const std::size_t used = kHeaderLength + textArea + body.mainPayload.size() + kSplitLengthBytes;
    const std::size_t room = used < kOutputBufferLength ? kOutputBufferLength - used : 0;
    const int length = encodeSplit(mix.feedFrame(), pcm,
                                   std::span<std::uint8_t>(splitPayload_).first(std::min(room, splitPayload_.size())));
    if (length > 0)
      body.splitFeed = std::span<const std::uint8_t>(splitPayload_).first(static_cast<std::size_t>(length));
  }

  const ServerAudioLayout layout = writeServerAudioBody(outputBuffer_, body);
  if (layout.datagramLength == 0) return false;
  sendAudioOffset_ = static_cast<int>(layout.textAreaLength);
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
  buildRTPHeader(sequence_, timeStamp, userChange, static_cast<int>(PacketType::Keepalive), 0, sampleRate,
                 outputBuffer_);
  setOutputBufferFlags(now, flags, FirstDataUse::Show);
  const std::size_t length = writeServerKeepaliveBody(outputBuffer_, lastTalkUserID, activity);
  lastKeepaliveSent_ = now;
  lastTalkUserIDLastTime_ = lastTalkUserID;
  return std::span<const std::uint8_t>(outputBuffer_).first(length);
}

SendPlan MixEncoder::decideSend(const ListenerMix& mix, double now) {
  SendPlan plan;
  if (!mix.readyToEncode()) return plan;
  const MixFrameFlags& flags = mix.frameFlags();
  if ((flags.hasData || flags.hasSplitPF) && encodeSize_ >= 1) {
    plan.sendAudio = true;
    plan.sendKeepalive =
        now - lastKeepaliveSent_ >= kKeepaliveInterval || mix.lastTalkUserID() != lastTalkUserIDLastTime_;
    return plan;
  }
  firstData_ = true;
  plan.sendKeepalive = mix.tallyOn() >= 1 || flags.tallyHasChanged || flags.activeCall || flags.requestUnlatch ||
                       now - lastSend_ >= kKeepaliveInterval;
  return plan;
}

}  // namespace talvo
