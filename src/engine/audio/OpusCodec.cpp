/*
 * Wraps libopus for 48 kHz mono audio. Every encoder gets the same settings and is then
 * overwritten with one pristine state made on first use. Because of that, reset, copy and compare
 * are plain memcpy or memcmp over the size of a one-channel coder. Decoders reset through
 * libopus's own control instead. Empty output buffers return OPUS_BUFFER_TOO_SMALL without calling
 * the library.
 */
#include "engine/audio/OpusCodec.h"

#include <opus.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace talvo {

namespace {

constexpr int kOpusRate = 48000;

// libopus takes int lengths, so larger sizes are cut to INT_MAX rather than wrapping negative.
int clampedLength(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// A mono coder of the server's settings, as libopus creates it.
OpusEncoder* createConfigured(int& error) {
  OpusEncoder* encoder = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &error);
  // On failure the encoder, possibly null, comes back with `error` set, and callers check both.
  if (encoder == nullptr || error != OPUS_OK) return encoder;
  opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(1));
  return encoder;
}

std::size_t stateSize() {
  // Measured once for one channel; every memcpy and memcmp here relies on all encoders being mono.
  static const std::size_t size = static_cast<std::size_t>(opus_encoder_get_size(1));
  return size;
}

// The state every coder starts from and returns to on reset; made once, and
// only read afterwards.
const OpusEncoder& pristineState() {
  // A function-local static is initialised once even across threads; if creation throws, the next
  // call tries again.
  static const OpusEncoder* const pristine = [] {
    int error = OPUS_OK;
    OpusEncoder* encoder = createConfigured(error);
    if (encoder == nullptr || error != OPUS_OK) {
      throw std::runtime_error(std::string("Opus encoder: ") + opus_strerror(error));
    }
    return encoder;
  }();
  return *pristine;
}

}  // namespace

void OpusMonoEncoder::Free::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
void OpusMonoDecoder::Free::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

OpusMonoEncoder::OpusMonoEncoder() {
  int error = OPUS_OK;
  encoder_.reset(createConfigured(error));
  if (!encoder_ || error != OPUS_OK) {
    throw std::runtime_error(std::string("Opus encoder: ") + opus_strerror(error));
  }
  // Makes a fresh coder byte-identical to the pristine one, so it matches any coder that was
  // reset.
  reset();
}

OpusMonoEncoder::~OpusMonoEncoder() = default;

int OpusMonoEncoder::encode(std::span<const float> samples, std::span<std::uint8_t> out) {
  if (out.empty()) return OPUS_BUFFER_TOO_SMALL;
  return opus_encode_float(encoder_.get(), samples.data(), clampedLength(samples.size()), out.data(),
                           static_cast<opus_int32>(clampedLength(out.size())));
}

void OpusMonoEncoder::reset() { std::memcpy(encoder_.get(), &pristineState(), stateSize()); }

void OpusMonoEncoder::copyStateFrom(const OpusMonoEncoder& other) {
  // Copying onto itself is skipped because memcpy over overlapping memory is undefined.
  if (&other != this) std::memcpy(encoder_.get(), other.encoder_.get(), stateSize());
}

bool OpusMonoEncoder::sameStateAs(const OpusMonoEncoder& other) const {
  return std::memcmp(encoder_.get(), other.encoder_.get(), stateSize()) == 0;
}

OpusMonoDecoder::OpusMonoDecoder() {
  int error = OPUS_OK;
  decoder_.reset(opus_decoder_create(kOpusRate, 1, &error));
  if (!decoder_ || error != OPUS_OK) {
    throw std::runtime_error(std::string("Opus decoder: ") + opus_strerror(error));
  }
}

OpusMonoDecoder::~OpusMonoDecoder() = default;

int OpusMonoDecoder::decode(std::span<const std::uint8_t> packet, std::span<float> out, bool forwardErrorCorrection) {
  if (out.empty()) return OPUS_BUFFER_TOO_SMALL;
  return opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(clampedLength(packet.size())),
                           out.data(), clampedLength(out.size()), forwardErrorCorrection ? 1 : 0);
}

void OpusMonoDecoder::reset() { opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE); }

}  // namespace talvo
