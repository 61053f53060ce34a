#pragma once

// libopus encoders and decoders for client audio: 48 kHz mono. Created once
// per session (never on the tick's path); encode and decode work on the
// caller's buffers and allocate nothing.
//
// Threads: an object is used by one thread at a time (a decoder by its
// session's receive queue, an encoder by the tick's listener pass).

#include <cstdint>
#include <memory>
#include <span>

struct OpusEncoder;
struct OpusDecoder;

namespace talvo {

class OpusMonoEncoder;

// Codes one mono frame into one packet. The mix coder works through this so
// that a coder's failure can be exercised.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // The packet length, or a negative error code.
  virtual int encode(std::span<const float> samples, std::span<std::uint8_t> out) = 0;
  // Clears the coding state so the next packet starts cleanly.
  virtual void reset() = 0;
  // The Opus coder whose state this coder codes with, when its state may be
  // copied to and from other coders (listeners who hear the same mix share
  // one coding); null for a coder that must always code alone.
  virtual OpusMonoEncoder* shareableState() { return nullptr; }
};

class OpusMonoEncoder final : public FrameEncoder {
 public:
  // Application VOIP, full band, in-band forward error correction on,
  // expected loss 1 percent; bit rate and complexity at the library's
  // defaults. Throws std::runtime_error when libopus cannot create it.
  OpusMonoEncoder();
  ~OpusMonoEncoder() override;
  OpusMonoEncoder(const OpusMonoEncoder&) = delete;
  OpusMonoEncoder& operator=(const OpusMonoEncoder&) = delete;

  // One Opus packet of at most out.size() bytes; the packet length, or a
  // negative libopus error code.
  int encode(std::span<const float> samples, std::span<std::uint8_t> out) override;
  // Back to the state of a coder just created: every coder reset (or never
  // used) is then in one and the same state, byte for byte, whatever it
  // coded before, so that coders reset together can share their coding.
  void reset() override;
  OpusMonoEncoder* shareableState() override { return this; }

  // Takes over another coder's whole state (libopus keeps a coder in one
  // block of memory without pointers into itself): from here on both code
  // alike. Allocates nothing.
  void copyStateFrom(const OpusMonoEncoder& other);
  // The two coders' states are equal byte for byte.
  bool sameStateAs(const OpusMonoEncoder& other) const;

 private:
  struct Free {
    void operator()(OpusEncoder* encoder) const;
  };
  std::unique_ptr<OpusEncoder, Free> encoder_;
};

class OpusMonoDecoder {
 public:
  // Throws std::runtime_error when libopus cannot create it.
  OpusMonoDecoder();
  ~OpusMonoDecoder();
  OpusMonoDecoder(const OpusMonoDecoder&) = delete;
  OpusMonoDecoder& operator=(const OpusMonoDecoder&) = delete;

  // Decodes one packet into `out` (at most out.size() samples; with
  // `forwardErrorCorrection`, exactly out.size() samples of the frames lost
  // before this packet are rebuilt from its redundancy). The sample count, or
  // a negative libopus error code.
  int decode(std::span<const std::uint8_t> packet, std::span<float> out, bool forwardErrorCorrection);
  void reset();

 private:
  struct Free {
    void operator()(OpusDecoder* decoder) const;
  };
  std::unique_ptr<OpusDecoder, Free> decoder_;
};

}  // namespace talvo
