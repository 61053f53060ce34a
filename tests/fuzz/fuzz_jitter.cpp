// One talker's receive side on its own, without sockets or threads, so that
// many thousands of packet orders, gaps, latency changes and damaged frames
// a second meet the sequence checks, the decoders, the latency controller
// and the ring. Time is the input's: each packet arrives a given number of
// milliseconds after the last.
//
// Checked after every step: the ring never claims more audio than it holds
// or less than none, a written frame is one of the frame lengths, and every
// sample the tick takes out is a finite number (a NaN or an infinity would
// ring through every listener's mix and coder).

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/audio/JitterBuffer.h"
#include "engine/net/ClientPackets.h"
#include "fuzz/FuzzInput.h"

namespace talvo::testing {
namespace {

bool written(AudioPacketOutcome outcome) {
  return outcome == AudioPacketOutcome::PreBuffering || outcome == AudioPacketOutcome::PreBufferFilled ||
         outcome == AudioPacketOutcome::Buffered;
}

class Talker {
 public:
  explicit Talker(int sampleRate) : sampleRate_(sampleRate), buffer_(now_) {}

  void run(Input& in) {
    while (!in.empty()) {
      switch (in.byte() % 5) {
        case 0:
          packet(in);
          break;
        case 1:
          raw(in);
          break;
        case 2:
          take(in);
          break;
        case 3:
          settings(in);
          break;
        case 4:
          // A pause long enough to start a new talk burst, or a short one.
          now_ += in.byte() < 128 ? 1.0 : 0.001 * in.byte();
          break;
      }
      check();
    }
  }

 private:
  void packet(Input& in) {
    now_ += 0.001 * in.byte();
    receive(audioPacket(in));
  }

  void raw(Input& in) {
    now_ += 0.001 * in.byte();
    const auto bytes = in.bytes(in.word() % 2000);
    receive(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  void receive(const std::vector<std::uint8_t>& packet) {
    const ReceivedAudio received = buffer_.receive(packet, now_, sampleRate_);
    // Frames are decoded at 48 kHz whatever the engine's rate: 5, 10 or 20 ms.
    if (written(received.outcome) && received.frameSamples != 240 && received.frameSamples != 480 &&
        received.frameSamples != 960) {
      fail("a written frame of an unknown length");
    }
    if (received.concealedSamples < 0 || received.frameSamples < 0) fail("a negative sample count");
  }

  // The tick's merge: segments of a quarter, half or whole frame.
  void take(Input& in) {
    const std::uint8_t count = in.byte() % 16 + 1;
    const std::size_t length = segment_.size() >> (in.byte() % 3);
    for (int i = 0; i < count; ++i) {
      const std::int64_t before = buffer_.audioLengthInBuffer();
      segment_.fill(0.0f);
      const auto result = buffer_.copyAndRemoveTail(std::span<float>(segment_.data(), length));
      const std::int64_t after = buffer_.audioLengthInBuffer();
      if (result == TailResult::Taken && after >= before) fail("a segment taken left the ring as full");
      if (result != TailResult::Taken && after != before) fail("the ring changed while nothing was taken");
      for (std::size_t k = 0; k < length; ++k) {
        if (!std::isfinite(segment_[k])) fail("a sample that is not a finite number");
      }
    }
  }

  void settings(Input& in) {
    const std::uint8_t what = in.byte();
    if (what & 1u) buffer_.setCurrentLatency(in.byte() % 8);
    if (what & 2u) buffer_.setSegmentsPerFrame(1 << (in.byte() % 3));
    if (what & 4u) {
      static const std::array<float, 5> gains = {0.0f, 0.5f, 1.0f, 2.0f, 4.0f};
      buffer_.setMicGain(gains[in.byte() % gains.size()]);
    }
  }

  void check() const {
    const std::int64_t length = buffer_.audioLengthInBuffer();
    if (length < 0 || length > static_cast<std::int64_t>(kReceiveRingLength)) fail("the ring's fill is impossible");
  }

  int sampleRate_;
  double now_ = 1000.0;
  JitterBuffer buffer_;
  std::array<float, 960> segment_{};
};

}  // namespace
}  // namespace talvo::testing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talvo::testing::Input input(data, size);
  const int sampleRate = input.byte() & 1u ? 44100 : 48000;
  talvo::testing::Talker talker(sampleRate);
  talker.run(input);
  return 0;
}
