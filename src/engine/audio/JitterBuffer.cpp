/*
 * Turns one talker's audio packets into samples in the receive ring. receive() parses the header,
 * drops duplicates and late packets by sequence number, and resets the decoder at a talk-burst
 * start or after silence. It then reads the type-specific text area with takeTextArea() and checks
 * the length rule before decodePayload() fills output_, plus savedOutput_ for one or two lost
 * packets. bufferFrame() pre-buffers, drains, or feeds updateHistoryAndDecide(), whose
 * stretch-or-shrink flag adjustAndSendAudioStream() applies through adjustFrameByOnePeriod(). Head
 * and tail move only under ringMutex_, and copyAndRemoveTail() reads from the tick side.
 */
#include "engine/audio/JitterBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/audio/MixTables.h"

namespace talvo {

namespace {

// Indices wrap with an AND instead of a modulo, which the static_assert below makes exact.
constexpr std::size_t kRingMask = kReceiveRingLength - 1;
static_assert((kReceiveRingLength & kRingMask) == 0, "the ring length is a power of two");

constexpr int kOpusFrame = kFrameLength;
// A gap this far ahead is a packet from the past, not a loss.
constexpr int kLateGap = 64000;

// The only decoded lengths accepted; any other length makes receive() report BadFrame.
bool isPacketFrameLength(int samples) { return samples == 240 || samples == 480 || samples == 960; }

// Unsigned wrap-around gives the fill even when head has wrapped past the end: head 5, tail 262140
// gives (5 - 262140) & mask = 9.
std::size_t ringFill(std::size_t head, std::size_t tail) { return (head - tail) & kRingMask; }

}  // namespace

// Latency 0 gives target 480 and ceiling 960 with four segments a frame, else 720 and 1200;
// latency n gives n frames as target and 2880 samples more as ceiling.
JitterLimits jitterLimits(int latency, int segmentsPerFrame) {
  if (latency <= 0) {
    if (segmentsPerFrame == 4) return {480, 960};
    return {720, 1200};
  }
  const std::int64_t target = std::int64_t{latency} * kOpusFrame;
  return {target, target + 2880};
}

PeriodAdjustment adjustFrameByOnePeriod(std::span<const float> frame, int adjustingFlag, int sampleRate,
                                        std::span<float> out) {
  const std::size_t m = frame.size();
  // At 48 kHz a period must be 120 samples or more and under 240.
  const std::size_t minLength = static_cast<std::size_t>(sampleRate / 400);  // 2.5 ms
  const std::size_t maxLength = static_cast<std::size_t>(sampleRate / 200);  // 5 ms
  // Any failed precondition returns change 0 and leaves `out` untouched.
  if ((adjustingFlag != 1 && adjustingFlag != 2) || m < 2 || out.size() < m + maxLength) return {};

  auto downwardCrossing = [&](std::size_t i) { return frame[i] >= 0.0f && frame[i + 1] < 0.0f; };
  std::size_t c0 = 0;
  while (c0 + 1 < m && !downwardCrossing(c0)) ++c0;
  if (c0 + 1 >= m) return {};

  bool found = false;
  std::size_t best0 = 0;
  std::size_t best1 = 0;
  double bestEnergy = std::numeric_limits<double>::infinity();
  double energy = 0.0;
  // Energy sums samples c0 + 1 through p, which is exactly `length` samples. Only a strictly lower
  // mean replaces the best, so among equal periods the earliest wins.
  for (std::size_t p = c0 + 1; p < m; ++p) {
    energy += double{frame[p]} * frame[p];
    if (p + 1 < m && downwardCrossing(p)) {
      const std::size_t length = p - c0;
      const double mean = energy / static_cast<double>(length);
      if (length >= minLength && length < maxLength && mean < bestEnergy) {
        found = true;
        bestEnergy = mean;
        best0 = c0;
        best1 = p;
      }
      c0 = p;
      energy = 0.0;
    }
  }
  if (!found) return {};

  // Worked example: m 960, best0 100, best1 220, period 120. Shrinking copies 0..100 then 221..959
  // for 840 samples; stretching copies 0..220 then 101..959 for 1080.
  const std::size_t period = best1 - best0;
  if (adjustingFlag == 2) {
    // Everything up to and including b0, then everything after b1.
    std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(best0 + 1), out.begin());
    std::copy(frame.begin() + static_cast<std::ptrdiff_t>(best1 + 1), frame.end(),
              out.begin() + static_cast<std::ptrdiff_t>(best0 + 1));
    return {m - period, static_cast<int>(period)};
  }
  // Everything up to and including b1, then again from b0 + 1: the period twice.
  std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(best1 + 1), out.begin());
  std::copy(frame.begin() + static_cast<std::ptrdiff_t>(best0 + 1), frame.end(),
            out.begin() + static_cast<std::ptrdiff_t>(best1 + 1));
  return {m + period, static_cast<int>(period)};
}

// Rejects bad lead bytes (including the overlong C0 and C1), truncated sequences, bad continuation
// bytes, overlong 3- and 4-byte forms, surrogates, and code points above 0x10FFFF.
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
    }
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

JitterBuffer::JitterBuffer(double now)
    : ring_(std::make_unique_for_overwrite<float[]>(kReceiveRingLength)), thisTime_(now), lastTime_(now) {}

// ---- Ring ------------------------------------------------------------------

std::size_t JitterBuffer::copyToAudioBuffer(std::span<const float> samples) {
  // Head and tail are read under the lock, but the copy runs outside it. Only this writer moves
  // head, and the reader can only advance tail, which grows the free space, so the count taken
  // here stays safe to fill.
  std::size_t head;
  std::size_t tail;
  {
    std::lock_guard lock(ringMutex_);
    head = head_;
    tail = tail_;
  }
  // One slot always stays empty so that head == tail means empty: an empty ring has 262143 free
  // samples.
  const std::size_t free = (tail - head - 1) & kRingMask;
  const std::size_t count = std::min(free, samples.size());
  if (count == 0) return 0;
  const float gain = micGain();
  std::size_t at = head;
  for (std::size_t done = 0; done < count;) {
    // A copy that reaches the ring's end is split: from 262140, ten samples go as 4 at the end and
    // 6 from index 0.
    const std::size_t run = std::min(count - done, kReceiveRingLength - at);
    float* target = ring_.get() + at;
    const float* source = samples.data() + done;
    if (gain == 1.0f) {
      std::memcpy(target, source, run * sizeof(float));
    } else {
      for (std::size_t i = 0; i < run; ++i) target[i] = source[i] * gain;
    }
    done += run;
    at = (at + run) & kRingMask;
  }
  // Head moves only after the samples are in place, so the reader never sees unwritten slots.
  std::lock_guard lock(ringMutex_);
  head_ = (head_ + count) & kRingMask;
  return count;
}

std::int64_t JitterBuffer::audioLengthInBuffer() const {
  std::lock_guard lock(ringMutex_);
  return static_cast<std::int64_t>(ringFill(head_, tail_));
}

TailResult JitterBuffer::copyAndRemoveTail(std::span<float> segment) {
  // For PreBuffering and Empty the segment is left as it was.
  if (isPreBuffering()) return TailResult::PreBuffering;
  // The copy runs under the lock so that emptying the ring (tail = head) can
  // never happen between reading the tail and advancing it, which would move
  // the tail back over the emptied span and replay stale audio.
  std::lock_guard lock(ringMutex_);
  const std::size_t available = ringFill(head_, tail_);
  if (available == 0) return TailResult::Empty;
  const std::size_t count = std::min(available, segment.size());
  std::size_t at = tail_;
  for (std::size_t done = 0; done < count;) {
    const std::size_t run = std::min(count - done, kReceiveRingLength - at);
    std::memcpy(segment.data() + done, ring_.get() + at, run * sizeof(float));
    done += run;
    at = (at + run) & kRingMask;
  }
  tail_ = at;
  // A short ring leaves the rest of the segment silent.
  std::fill(segment.begin() + static_cast<std::ptrdiff_t>(count), segment.end(), 0.0f);
  return TailResult::Taken;
}

void JitterBuffer::emptyRing() {
  std::lock_guard lock(ringMutex_);
  tail_ = head_;
}

// ---- Receive ---------------------------------------------------------------

std::optional<std::size_t> JitterBuffer::takeTextArea(ByteSpan packet, ReceivedAudio& result) const {
  // Returns the size of the text area after the header (its length byte at index 21 plus the bytes
  // it counts), or nullopt for an unknown type or an area running past the packet; it also records
  // the private-call change.
  const std::size_t n = packet.size();
  switch (static_cast<PacketType>(packet[13])) {
    case PacketType::Audio:
      result.privateCall = PrivateCallChange::Clear;
      return 0;
    case PacketType::AudioWithPrivateText: {
      if (n < kHeaderLength + 1) return std::nullopt;
      const std::size_t length = packet[21];
      if (length == 0) {
        // No target; the text part counts no byte, so the audio fails the
        // length rule.
        result.privateCall = PrivateCallChange::Clear;
        return 0;
      }
      if (kHeaderLength + 1 + length > n) return std::nullopt;
      std::string_view name(reinterpret_cast<const char*>(packet.data()) + kHeaderLength + 1, length);
      // The name ends at its first NUL; an invalid name still sets a private call, with an empty
      // target.
      name = name.substr(0, name.find('\0'));
      result.privateCall = PrivateCallChange::Set;
      result.privateTarget = isValidUtf8(name) ? name : std::string_view{};
      return length + 1;
    }
    case PacketType::AudioExtended: {
      if (n < kHeaderLength + 1) return std::nullopt;
      const std::size_t length = packet[21];
      // Mask bytes beyond a ChannelMask are not copied but still count toward the area's length.
      const std::size_t taken = std::min(length, sizeof(ChannelMask));
      if (kHeaderLength + 1 + taken > n) return std::nullopt;
      result.privateCall = PrivateCallChange::Clear;
      result.extendedProtocol = true;
      std::copy_n(packet.begin() + kHeaderLength + 1, taken, result.transmitMask.begin());
      result.transmitMaskBytes = taken;
      return length + 1;
    }
    default:
      return std::nullopt;
  }
}

ReceivedAudio JitterBuffer::receive(ByteSpan packet, double now, int sampleRate) {
  ReceivedAudio result;
  const auto header = parseClientHeader(packet);
  if (!header) return result;
  result.header = *header;

  // A new latency setting in an audio packet starts the ring afresh.
  const int latency = header->latency;
  // A keepalive may already have stored this latency through setCurrentLatency(); then the ring is
  // not emptied here.
  if (latency != currentLatency()) {
    setCurrentLatency(latency);
    emptyRing();
  }
  const JitterLimits limits = jitterLimits(latency, segmentsPerFrame_.load(std::memory_order_relaxed));

  thisTime_ = now;
  const std::uint16_t sequence = header->sequence;
  const std::uint32_t timeStamp = header->timeStamp;

  // A duplicate refreshes the arrival time and timestamp but decodes nothing.
  if (hasPacketID_ && sequence == savedPacketID_) {
    lastTime_ = thisTime_;
    lastTimeStamp_ = timeStamp;
    result.outcome = AudioPacketOutcome::Duplicate;
    return result;
  }

  int gap = 0;
  // Silence means 0.7 s or more since the last buffered frame, or no frame buffered yet.
  const bool silence = !hasAudio_ || thisTime_ - lastAudio_ >= kTalkBurstSilence;
  if ((header->flagMask & ClientFlag::TalkBurstStart) != 0 || silence) {
    decoder_.reset();
    result.decoderReset = true;
    savedPacketID_ = sequence;
    hasPacketID_ = true;
    if (silence) {
      // A pre-buffer still filling is thrown away; a ring already playing keeps its audio.
      if (isPreBuffering()) emptyRing();
      adjustLatency_ = false;
      preBufferActive_.store(true, std::memory_order_release);
    }
  } else {
    // The gap is the distance from the expected number modulo 65536: after 65535, sequence 1 gives
    // gap 1, one lost packet. After 10, sequence 5 gives 65530, so the packet is Late.
    gap = (sequence - (savedPacketID_ + 1)) & 0xFFFF;
    if (gap > kLateGap) {
      // A late packet leaves the last accepted number where it is, so the
      // packets after it are not taken for losses.
      result.outcome = AudioPacketOutcome::Late;
      return result;
    }
    savedPacketID_ = sequence;
  }
  result.sequenceAccepted = true;

  const std::optional<std::size_t> textPart = takeTextArea(packet, result);
  result.unlatchRequested = (header->flagMask & ClientFlag::UnlatchRequest) != 0;

  // The payload follows the 12-byte header, its extension and the text area, and must end exactly
  // at the packet's end. A nullopt text area counts as 0 here but is rejected anyway.
  const std::size_t payloadOffset = 12 + std::size_t{header->extensionLength} + textPart.value_or(0);
  if (!textPart || payloadOffset + header->payloadLength != packet.size()) {
    result.outcome = AudioPacketOutcome::Unusable;
    return result;
  }
  const int frame = decodePayload(packet.subspan(payloadOffset, header->payloadLength), latency, gap);
  if (frame < 0) {
    result.outcome = AudioPacketOutcome::DecodeFailed;
    return result;
  }
  if (!isPacketFrameLength(frame)) {
    result.outcome = AudioPacketOutcome::BadFrame;
    return result;
  }
  // Frame length, timestamp and arrival time are committed only for a frame that passed the
  // checks.
  frameSize_ = frame;
  result.frameSamples = frame;
  result.outcome = bufferFrame(gap, limits, sampleRate, result);
  lastTimeStamp_ = timeStamp;
  lastTime_ = thisTime_;
  savedFrameSize_ = frameSize_;
  return result;
}

int JitterBuffer::decodePayload(ByteSpan payload, int latency, int gap) {
  // Gaps of one or two are concealed into savedOutput_ by the decoder; three or more restart the
  // fill history instead.
  const bool concealing = gap == 1 || gap == 2;
  if (latency >= 1) {
    if (concealing) {
      const int concealed =
          decoder_.decode(payload, std::span(savedOutput_).first(static_cast<std::size_t>(gap) * kOpusFrame), true);
      // A failed concealment is no count of samples: nothing is inserted.
      savedFrameSize_ = std::max(concealed, 0);
    } else if (gap >= 3) {
      restartHistory();
    }
    return decoder_.decode(payload, output_, false);
  }
  // PCM is two bytes a sample. A wrong length is returned as it is, so receive() reports BadFrame.
  const int frame = static_cast<int>(payload.size() / 2);
  if (!isPacketFrameLength(frame)) return frame;
  readPcm16(payload, std::span(output_).first(static_cast<std::size_t>(frame)));
  if (concealing) {
    // Nothing is decoded for PCM losses: they are filled with silence of the
    // last frame's length.
    savedFrameSize_ = std::clamp(savedFrameSize_, 0, static_cast<int>(savedOutput_.size()));
    // Losses get silence of the last frame's length whatever the gap: after a 480-sample frame,
    // 480 zeros.
    std::fill_n(savedOutput_.begin(), savedFrameSize_, 0.0f);
  }
  return frame;
}

AudioPacketOutcome JitterBuffer::bufferFrame(int gap, const JitterLimits& limits, int sampleRate,
                                             ReceivedAudio& result) {
  const auto frame = std::span<const float>(output_).first(static_cast<std::size_t>(frameSize_));
  const auto concealed =
      std::span<const float>(savedOutput_).first(gap == 1 || gap == 2 ? static_cast<std::size_t>(savedFrameSize_) : 0);
  std::int64_t buffered = audioLengthInBuffer();
  lastAudio_ = thisTime_;
  hasAudio_ = true;

  // An empty ring re-enters pre-buffering. Concealed audio and frames are written until the fill
  // reaches the target.
  if (isPreBuffering() || buffered == 0) {
    if (!isPreBuffering()) {
      maxBufferLength_ = 0;
      adjustLatency_ = false;
      preBufferActive_.store(true, std::memory_order_release);
    }
    const std::size_t inserted = copyToAudioBuffer(concealed);
    result.concealedSamples = static_cast<int>(inserted);
    buffered += static_cast<std::int64_t>(inserted + copyToAudioBuffer(frame));
    if (buffered < limits.target) return AudioPacketOutcome::PreBuffering;
    // The packet that fills the pre-buffer does not enter the history: it
    // starts afresh with the next one.
    restartHistory();
    preBufferActive_.store(false, std::memory_order_release);
    return AudioPacketOutcome::PreBufferFilled;
  }

  maxBufferLength_ = std::max(maxBufferLength_, buffered);
  // While draining, packets are dropped until the fill is under the target. Then one frame is
  // written and the history starts again.
  if (adjustLatency_) {
    if (buffered >= limits.target) return AudioPacketOutcome::Draining;
    maxBufferLength_ = buffered;
    copyToAudioBuffer(frame);
    adjustLatency_ = false;
    restartHistory();
    return AudioPacketOutcome::Buffered;
  }
  // Reaching the ceiling drops this packet and starts draining.
  if (buffered >= limits.ceiling) {
    adjustLatency_ = true;
    return AudioPacketOutcome::Overfull;
  }

  const std::size_t inserted = copyToAudioBuffer(concealed);
  result.concealedSamples = static_cast<int>(inserted);
  buffered += static_cast<std::int64_t>(inserted);
  // The history records the fill as it will be once this frame is written.
  updateHistoryAndDecide(buffered + frameSize_, sampleRate, limits.target);
  const int change = adjustAndSendAudioStream(frameSize_, sampleRate);
  result.adjustedSamples = change;
  // Once the history is full, each entry is shifted by the change so the average follows the new
  // fill. When shrinking, entries smaller than the change are left alone and the total moves only
  // for those shifted.
  if (countWrapped_ && change > 0) {
    // The history follows the fill the adjustment just caused.
    if (adjustingFlag_ == 1) {
      for (auto& entry : bufferLengthArray_) entry += change;
      runningTotal_ += std::int64_t{kHistoryLength} * change;
    } else if (adjustingFlag_ == 2) {
      for (auto& entry : bufferLengthArray_) {
        if (entry >= change) {
          entry -= change;
          runningTotal_ -= change;
        }
      }
    }
  }
  return AudioPacketOutcome::Buffered;
}

// Keeps a 250-entry circular history of fills. Until its first wrap the average covers only the
// entries so far and nothing is decided; at the first wrap the average becomes the skew reference.
void JitterBuffer::updateHistoryAndDecide(std::int64_t sample, int sampleRate, std::int64_t target) {
  if (countWrapped_) runningTotal_ -= bufferLengthArray_[static_cast<std::size_t>(runningIndex_)];
  bufferLengthArray_[static_cast<std::size_t>(runningIndex_)] = sample;
  runningTotal_ += sample;
  const int indexBefore = runningIndex_;
  runningIndex_ += 1;

  if (indexBefore >= kHistoryLength - 1) {
    const bool firstFill = !countWrapped_;
    countWrapped_ = true;
    runningIndex_ = 0;
    runningAverage_ = runningTotal_ / kHistoryLength;
    if (firstFill) skewReference_ = runningAverage_;
  } else if (countWrapped_) {
    runningAverage_ = runningTotal_ / kHistoryLength;
  } else {
    runningAverage_ = runningTotal_ / runningIndex_;
    return;
  }

  const std::int64_t average = runningAverage_;
  const std::int64_t reference = skewReference_;
  const std::int64_t step = sampleRate == kSampleRate48k ? 192 : 176;
  // Worked example: reference 2000, step 192. An average of 2200 sets shrinking, which holds until
  // the average falls below 2000. One of 1800 sets stretching, which holds until it exceeds the
  // target.
  if (average >= reference + step || adjustingFlag_ == 2) {
    adjustingFlag_ = average < reference ? 0 : 2;
  } else if (average <= reference - step || adjustingFlag_ == 1) {
    adjustingFlag_ = average > target ? 0 : 1;
  }
}

int JitterBuffer::adjustAndSendAudioStream(int frameLength, int sampleRate) {
  const auto frame = std::span<const float>(output_).first(static_cast<std::size_t>(frameLength));
  // Without a qualifying period the frame goes in unchanged and 0 is returned.
  if (adjustingFlag_ != 0 && frameLength >= 2) {
    const PeriodAdjustment adjusted = adjustFrameByOnePeriod(frame, adjustingFlag_, sampleRate, adjustedFloats_);
    if (adjusted.change > 0) {
      copyToAudioBuffer(std::span<const float>(adjustedFloats_).first(adjusted.length));
      return adjusted.change;
    }
  }
  copyToAudioBuffer(frame);
  return 0;
}

// The entries, average and skew reference stay as they are. With countWrapped_ false the old
// entries are not subtracted, and the next first wrap sets a new reference.
void JitterBuffer::restartHistory() {
  runningTotal_ = 0;
  runningIndex_ = 0;
  countWrapped_ = false;
  adjustingFlag_ = 0;
}

}  // namespace talvo
