#pragma once

// What the benchmarks' and talvo-load's talkers say: a few seconds of
// synthesised studio cues (bench/speech/cues.ulaw, made once by
// scripts/make-speech-sample and built into the program), widened and
// resampled to 48 kHz, and talk bursts like push-to-talk: a few seconds of
// talk, a few seconds of pause, each talker on its own varied schedule.
//
// Speech matters here because libopus codes it in its SILK or hybrid modes,
// which cost several times what a tone in CELT does: the figures of a server
// that carries an intercom's talk must be measured with talk.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvo::speech {

// The sample at 48 kHz, floats in -1.0..1.0 (made on first use; thread-safe).
const std::vector<float>& samples48k();

// `count` samples of the sample from `start` on, looping over its end.
void read(std::size_t start, std::span<float> out, float gain = 1.0f);

// A talker's push-to-talk schedule: talk bursts of 1.5 to 4 s and pauses of
// 1 to 5 s, drawn from the talker's number, so runs repeat. Asked frame by
// frame (20 ms frames from the start of the run).
class TalkBursts {
 public:
  explicit TalkBursts(std::uint32_t talker, bool startTalking = true);
  // Whether the talker talks in frame `frame`; frames must be asked in order.
  bool talking(std::uint64_t frame);
  // Share of frames talked so far.
  double talkedShare() const { return asked_ == 0 ? 0.0 : static_cast<double>(talked_) / static_cast<double>(asked_); }

 private:
  std::uint64_t next();
  std::uint64_t state_;
  std::uint64_t switchAt_ = 0;
  bool talking_;
  std::uint64_t asked_ = 0;
  std::uint64_t talked_ = 0;
};

// The coding mode of an Opus packet, from its first byte.
enum class OpusMode { Silk, Hybrid, Celt };
OpusMode opusMode(std::uint8_t toc);

}  // namespace talvo::speech
