#pragma once

// The receive side of one talking client: its audio packets are checked for
// duplicates, gaps and new talk bursts by sequence number and time, decoded
// (Opus with forward error correction for one or two lost packets, or 16-bit
// PCM at the lowest latency setting) and fed into the receive ring through a
// latency controller that pre-buffers, drains an overfull ring, and
// stretches or shortens the stream by one pitch period at a time to keep the
// fill near its reference. The mixing pass takes audio out of the ring one
// tick segment at a time.
//
// The class only decodes and buffers: what a packet's header and text area
// tell the session (masks, feed choice, private-call target, unlatch stamp)
// comes back in ReceivedAudio for the session to store.
//
// Threads:
//   receive(), copyToAudioBuffer() and the receive-side inspectors: the
//       session's own serial queue, one packet at a time, in arrival order.
//   copyAndRemoveTail(): the mixing tick's merge pass (one worker).
//   setCurrentLatency(): the keepalive handler (socket delegate queue).
//   setSegmentsPerFrame(): the tick's segment step.
//   setMicGain(), currentLatency(), isPreBuffering(), audioLengthInBuffer():
//       any thread.
// The ring has one writer and one reader. Its head and tail change only under
// ringMutex_; the writer copies into free space outside the lock, the reader
// copies out while holding it, so the writer's emptying of the ring (a new
// latency setting, a new talk burst) can never interleave with a read.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/audio/OpusCodec.h"
#include "engine/net/ClientPackets.h"

namespace talvo {

inline constexpr std::size_t kReceiveRingLength = 262144;
inline constexpr int kHistoryLength = 250;
// Silence after which a packet starts a new talk burst.
inline constexpr double kTalkBurstSilence = 0.7;

// Jitter target and ceiling in samples for a latency setting: 0 is 16-bit PCM
// (tighter with four segments per frame), n >= 1 Opus with n frames.
struct JitterLimits {
  std::int64_t target = 0;
  std::int64_t ceiling = 0;
};
JitterLimits jitterLimits(int latency, int segmentsPerFrame);

// One pitch period removed (adjustingFlag 2) or played twice (adjustingFlag
// 1): the quietest period of 2.5 to 5 ms between two downward zero crossings.
// `change` is the number of samples removed or added, 0 when the frame has no
// qualifying period (then `out` is untouched and `length` is 0). `out` must
// hold frame.size() plus 5 ms of samples, else nothing changes.
struct PeriodAdjustment {
  std::size_t length = 0;
  int change = 0;
};
PeriodAdjustment adjustFrameByOnePeriod(std::span<const float> frame, int adjustingFlag, int sampleRate,
                                        std::span<float> out);

bool isValidUtf8(std::string_view text);

enum class AudioPacketOutcome {
  Malformed,        // shorter than a header: nothing taken
  Duplicate,        // same sequence number as the last accepted one
  Late,             // far behind the expected sequence number
  Unusable,         // length rule failed, or the text area lies beyond the datagram
  BadFrame,         // decoded to something other than 240, 480 or 960 samples
  DecodeFailed,     // the decoder reported an error
  PreBuffering,     // written; the ring is still filling up to its target
  PreBufferFilled,  // written; the target is reached and playback starts
  Buffered,         // written (possibly one period longer or shorter)
  Draining,         // dropped while an overfull ring drains
  Overfull,         // dropped: the fill reached the ceiling, draining starts
};

enum class PrivateCallChange {
  None,   // the private-call target stays as it is
  Clear,  // no target (type 2, type 9, type 5 without text)
  Set,    // privateTarget becomes the target
};

// What one audio packet tells its session. Everything in `header` is taken
// unless the outcome is Malformed; the rest only when `sequenceAccepted`.
struct ReceivedAudio {
  AudioPacketOutcome outcome = AudioPacketOutcome::Malformed;
  ClientHeader header{};
  bool sequenceAccepted = false;
  PrivateCallChange privateCall = PrivateCallChange::None;
  std::string_view privateTarget{};  // points into the packet; "" for invalid UTF-8
  bool extendedProtocol = false;     // a type-9 packet: the client speaks the extended protocol
  ChannelMask transmitMask{};        // type 9: the first transmitMaskBytes bytes are given
  std::size_t transmitMaskBytes = 0;
  bool unlatchRequested = false;  // stamp lastRequestUnlatch with now when set, else 0
  bool decoderReset = false;      // the packet started a talk burst
  int concealedSamples = 0;       // written before the frame for lost packets
  int frameSamples = 0;           // the decoded frame
  int adjustedSamples = 0;        // removed or added by the latency controller
};

enum class TailResult {
  Taken,         // audio was copied into the segment
  PreBuffering,  // nothing taken: the ring is still filling
  Empty,         // nothing taken: the talker has run out of audio
};

class JitterBuffer {
 public:
  // `now` is the creation moment (seconds of the media clock).
  explicit JitterBuffer(double now);
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // One audio packet (types 2, 5, 9) at time `now`; `sampleRate` is the
  // engine's rate.
  ReceivedAudio receive(ByteSpan packet, double now, int sampleRate);

  // Moves up to segment.size() samples from the ring into `segment`; when
  // the ring held fewer, the rest of the segment is set to silence.
  TailResult copyAndRemoveTail(std::span<float> segment);

  // Appends to the ring, scaled by the microphone gain; returns the number
  // written (samples beyond the free space are lost).
  std::size_t copyToAudioBuffer(std::span<const float> samples);
  std::int64_t audioLengthInBuffer() const;

  int currentLatency() const { return currentLatency_.load(std::memory_order_relaxed); }
  // A keepalive's latency setting: taken without emptying the ring.
  void setCurrentLatency(int latency) { currentLatency_.store(latency, std::memory_order_relaxed); }
  void setMicGain(float gain) { micGain_.store(gain, std::memory_order_relaxed); }
  // The session's tick segments per 20 ms frame (ListenerMix::totalSegments
  // after each segment step): four tighten the PCM target.
  void setSegmentsPerFrame(int segments) { segmentsPerFrame_.store(segments, std::memory_order_relaxed); }
  float micGain() const { return micGain_.load(std::memory_order_relaxed); }
  bool isPreBuffering() const { return preBufferActive_.load(std::memory_order_acquire); }

  // Receive-side state, for the session's queue and for tests.
  bool isDraining() const { return adjustLatency_; }
  int adjustingFlag() const { return adjustingFlag_; }
  std::int64_t runningAverage() const { return runningAverage_; }
  std::int64_t skewReference() const { return skewReference_; }
  bool historyFilled() const { return countWrapped_; }
  std::int64_t maxBufferLength() const { return maxBufferLength_; }
  std::uint16_t savedPacketID() const { return savedPacketID_; }
  std::uint32_t lastTimeStamp() const { return lastTimeStamp_; }
  double lastTime() const { return lastTime_; }

 private:
  std::optional<std::size_t> takeTextArea(ByteSpan packet, ReceivedAudio& result) const;
  int decodePayload(ByteSpan payload, int latency, int gap);
  AudioPacketOutcome bufferFrame(int gap, const JitterLimits& limits, int sampleRate, ReceivedAudio& result);
  void updateHistoryAndDecide(std::int64_t sample, int sampleRate, std::int64_t target);
  int adjustAndSendAudioStream(int frameLength, int sampleRate);
  void restartHistory();
  void emptyRing();

  // Ring: written by the receive queue, read by the tick. Only samples
  // written are ever read (from tail to head), so the ring is left
  // uninitialised: a listener who never talks costs no megabyte of zeroing at
  // login and no resident pages for it.
  std::unique_ptr<float[]> ring_;
  mutable std::mutex ringMutex_;
  std::size_t head_ = 0;  // guarded by ringMutex_: next sample written
  std::size_t tail_ = 0;  // guarded by ringMutex_: next sample read

  std::atomic<int> currentLatency_{3};
  std::atomic<bool> preBufferActive_{true};
  std::atomic<float> micGain_{1.0f};
  std::atomic<int> segmentsPerFrame_{2};

  // Receive queue only.
  OpusMonoDecoder decoder_;
  bool adjustLatency_ = false;  // draining
  std::int64_t maxBufferLength_ = 0;
  std::array<std::int64_t, kHistoryLength> bufferLengthArray_{};
  int runningIndex_ = 0;
  std::int64_t runningTotal_ = 0;
  bool countWrapped_ = false;
  std::int64_t runningAverage_ = 0;
  std::int64_t skewReference_ = 0;
  int adjustingFlag_ = 0;  // 0 none, 1 stretch, 2 shrink
  int frameSize_ = 0;
  int savedFrameSize_ = 0;
  std::uint16_t savedPacketID_ = 0;
  bool hasPacketID_ = false;  // no sequence number accepted yet
  std::uint32_t lastTimeStamp_ = 0;
  double thisTime_;
  double lastTime_;
  double lastAudio_ = 0;
  bool hasAudio_ = false;  // no audio accepted yet: the first packet starts a burst
  std::array<float, 4000> output_{};
  std::array<float, 16384> savedOutput_{};
  std::array<float, 1920> adjustedFloats_{};
};

}  // namespace talvo
