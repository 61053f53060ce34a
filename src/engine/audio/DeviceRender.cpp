/*
 * Holds the shared device rings, the render callback's copies of the tables, the gate state and
 * the tick's device phases. The tick runs stepInputGates, requestFoldbackDucks,
 * finishDeviceOutputs and releaseFoldbackDucks in that phase order. It also publishes its tables
 * into RenderParameters. renderDeviceOutput reads only relaxed atomics (maps, levels, gate flags,
 * ifbDuckActive) and the ring slots it is handed. A foldback duck is requested by an open gate, by
 * merged talk or by a tone. Each request stamps lastOutputAudioSend, and releaseFoldbackDucks
 * clears the duck once that stamp is kFoldbackDuckHold old.
 */
#include "engine/audio/DeviceRender.h"

#include <algorithm>

namespace talvo {

namespace {

// A valid device index lies in [0, kDeviceChannelCount). The -1 stored by the constructors
// therefore means unmapped.
bool validDevice(std::int32_t index) { return index >= 0 && index < kDeviceChannelCount; }

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

// Each ring is one allocation: slot s occupies rows s * kDeviceChannelCount up to the next slot.
DeviceRings::DeviceRings()
    : input(std::make_unique<DeviceRow[]>(static_cast<std::size_t>(kInputRingSlots) * kDeviceChannelCount)),
      output(std::make_unique<DeviceRow[]>(static_cast<std::size_t>(kOutputRingSlots) * kDeviceChannelCount)) {}

// The caller keeps slot in [0, kInputRingSlots). The span covers one row per device channel.
std::span<DeviceRow> DeviceRings::inputSlot(int slot) {
  return {input.get() + static_cast<std::size_t>(slot) * kDeviceChannelCount, kDeviceChannelCount};
}

std::span<DeviceRow> DeviceRings::outputSlot(int slot) {
  return {output.get() + static_cast<std::size_t>(slot) * kDeviceChannelCount, kDeviceChannelCount};
}

// Zeroing the filled and released counts together brings their difference, the unread input slots,
// back to zero.
void DeviceRings::reset() {
  for (int s = 0; s < kInputRingSlots; ++s) {
    for (DeviceRow& row : inputSlot(s)) row.fill(0.0f);
  }
  for (int s = 0; s < kOutputRingSlots; ++s) {
    for (DeviceRow& row : outputSlot(s)) row.fill(0.0f);
  }
  inputRingSlot.store(0);
  lastInputSlot.store(0);
  inputSlotsFilled.store(0);
  inputSlotsReleased.store(0);
  outputWriteSlot.store(0);
  outputReadSlot.store(0);
}

// Until the first publish every map is -1 and channelCount is 0, so the render loop mixes nothing.
RenderParameters::RenderParameters() {
  for (int c = 0; c < kChannelCount; ++c) {
    const auto i = static_cast<std::size_t>(c);
    outputMap[i].store(-1);
    inputMap[i].store(-1);
    ifbMap[i].store(-1);
    ifbLevel[i].store(1.0f);
    ifbDuckLevel[i].store(1.0f);
  }
}

// Each store is atomic on its own but unordered against the others. channelCount is clamped so the
// render loop never indexes past the arrays.
void RenderParameters::publish(const EngineTables& tables) {
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    outputMap[c].store(tables.outputMap[c], kRelaxed);
    inputMap[c].store(tables.inputMap[c], kRelaxed);
    ifbMap[c].store(tables.ifbMap[c], kRelaxed);
    ifbLevel[c].store(tables.ifbLevel[c], kRelaxed);
    ifbDuckLevel[c].store(tables.ifbDuckLevel[c], kRelaxed);
  }
  channelCount.store(std::clamp(tables.channelCount, 0, kChannelCount), kRelaxed);
}

GateState::GateState() { clear(); }

// With lastExternalAudio at 0 and a current time far past kGateHold, a gate reopens only on a
// block above its level.
void GateState::clear() {
  for (auto& gate : open) gate.store(0, kRelaxed);
  lastExternalAudio.fill(0.0);
}

void stepInputGates(std::span<const DeviceRow> inputSlot, int frameCount, const EngineTables& tables, double now,
                    GateState& gates, EngineRuntimeState& runtime, std::span<std::uint8_t> gateOpen) {
  // Both counts are clamped so the loops stay inside the tables and the rows. A frameCount of 0
  // leaves every level at 0.
  const int channels = std::clamp(tables.channelCount, 0, kChannelCount);
  const auto frames = static_cast<std::size_t>(std::clamp(frameCount, 0, kFrameLength));
  for (int channel = 0; channel < channels; ++channel) {
    const auto c = static_cast<std::size_t>(channel);
    const std::int32_t input = tables.inputMap[c];
    if (!validDevice(input)) continue;
    float level = 0.0f;
    // An unused input, or a block with no frames, gives level 0, so only the hold can keep the
    // gate open.
    if (tables.inputUsed[static_cast<std::size_t>(input)] != 0 && frames > 0) {
      const DeviceRow& row = inputSlot[static_cast<std::size_t>(input)];
      float sum = 0.0f;
      for (std::size_t i = 0; i < frames; ++i) sum += row[i] * row[i];
      // This is the mean square, compared with gateLevel as a power: four frames of 0.5 give 1.0 /
      // 4 = 0.25.
      level = sum / static_cast<float>(frames);
    }
    bool open = false;
    if (level > tables.gateLevel[c]) {
      open = true;
      gates.lastExternalAudio[c] = now;
    } else {
      // Suppose the last block above the level came at 10.0. At 11.2 the gate is still open; at
      // 11.5 it is closed, since 1.5 is not under kGateHold.
      open = now - gates.lastExternalAudio[c] < kGateHold;
    }
    // The render callback mixes the channel's own input only while this flag is 1.
    gates.open[c].store(open ? 1 : 0, kRelaxed);
    if (!open) continue;
    // Stamping the send time keeps the duck alive through releaseFoldbackDucks for
    // kFoldbackDuckHold after the last open block.
    if (validDevice(tables.ifbMap[c]) && tables.ifbDucksOnInput[c] != 0) {
      runtime.ifbDuckActive[c].store(1, kRelaxed);
      gates.lastOutputAudioSend[c] = now;
    }
  }
  // The flags are copied from the stored gates. A channel this tick skipped reports the value last
  // stored for it.
  for (std::size_t c = 0; c < gateOpen.size() && c < kChannelCount; ++c) gateOpen[c] = gates.open[c].load(kRelaxed);
}

void requestFoldbackDucks(const ChannelMixBus& bus, double now, GateState& gates, EngineRuntimeState& runtime) {
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    // Scans every channel, not only the first channelCount, and acts only on those the bus marked.
    if (bus.foldbackDuck[c] == 0) continue;
    runtime.ifbDuckActive[c].store(1, kRelaxed);
    gates.lastOutputAudioSend[c] = now;
  }
}

void finishDeviceOutputs(std::span<DeviceRow> outputSlot, std::span<std::uint8_t> outputWritten, int frameCount,
                         const EngineTables& tables, const ToneSnapshot& tones,
                         const std::array<float, kFrameLength>& toneTable, double now, GateState& gates,
                         EngineRuntimeState& runtime, ChannelMixBus& bus) {
  const int channels = std::clamp(tables.channelCount, 0, kChannelCount);
  const auto frames = static_cast<std::size_t>(std::clamp(frameCount, 0, kFrameLength));
  for (int channel = 0; channel < channels; ++channel) {
    const auto c = static_cast<std::size_t>(channel);
    const std::int32_t output = tables.outputMap[c];
    if (!validDevice(output)) continue;
    const auto o = static_cast<std::size_t>(output);
    DeviceRow& row = outputSlot[o];
    // A tone ducks the channel's foldback and counts as talk. It is copied from its position
    // onward, min(frames, kFrameLength - position) samples, and the rest of the row keeps what the
    // mix left there.
    if (tones.isOn(channel)) {
      runtime.ifbDuckActive[c].store(1, kRelaxed);
      gates.lastOutputAudioSend[c] = now;
      bus.talkTime[c] = now;
      const int position = tones.position[c];
      if (frames >= 1 && position >= 0 && position < kFrameLength) {
        const auto count = std::min(frames, static_cast<std::size_t>(kFrameLength - position));
        std::copy_n(toneTable.begin() + position, count, row.begin());
      }
      // Bit 0 marks the output as written, so the silencing step below leaves it.
      outputWritten[o] |= 1;
    }
    if ((outputWritten[o] & 1) == 0) {
      // An output no mix reached is zeroed, so a slot reused from an earlier tick plays nothing
      // stale.
      std::fill_n(row.begin(), frames, 0.0f);
      continue;
    }
    const float gain = tables.outputGain[c];
    // Gain comes before the hard clip: 0.8 with gain 1.5 is 1.2, stored as 1.0.
    for (std::size_t i = 0; i < frames; ++i) row[i] = std::clamp(row[i] * gain, -1.0f, 1.0f);
  }
}

void releaseFoldbackDucks(double now, const GateState& gates, EngineRuntimeState& runtime) {
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    // A duck last requested at 5.0 is released at 5.2, since 0.2 is not under the hold.
    if (now - gates.lastOutputAudioSend[c] >= kFoldbackDuckHold) runtime.ifbDuckActive[c].store(0, kRelaxed);
  }
}

void renderDeviceOutput(std::span<float* const> buffers, int frameCount, std::span<const DeviceRow> program,
                        std::span<const DeviceRow> input, const RenderParameters& parameters,
                        const EngineRuntimeState& runtime, const GateState& gates) {
  // Outputs past the device channel count, or past the buffers given, are skipped.
  const std::size_t outputs = std::min(buffers.size(), static_cast<std::size_t>(kDeviceChannelCount));
  const auto frames = static_cast<std::size_t>(std::clamp(frameCount, 0, kFrameLength));
  // Every buffer is silenced over the full frameCount first. Unmapped buffers, and frames past
  // kFrameLength, stay silent.
  for (std::size_t o = 0; o < buffers.size(); ++o) std::fill_n(buffers[o], frameCount, 0.0f);
  if (program.empty()) return;
  const int channels = parameters.channelCount.load(kRelaxed);
  for (int channel = 0; channel < channels; ++channel) {
    const auto c = static_cast<std::size_t>(channel);
    const std::int32_t output = parameters.outputMap[c].load(kRelaxed);
    if (output < 0 || static_cast<std::size_t>(output) >= outputs) continue;
    float* out = buffers[static_cast<std::size_t>(output)];
    const DeviceRow& mix = program[static_cast<std::size_t>(output)];
    const std::int32_t foldback = parameters.ifbMap[c].load(kRelaxed);
    if (!validDevice(foldback)) {
      // Without a foldback the channel plays its program row unchanged.
      std::copy_n(mix.begin(), frames, out);
      continue;
    }
    const float level = parameters.ifbLevel[c].load(kRelaxed);
    // The duck scales the foldback level: a level of 0.8 with a duck level of 0.25 plays at 0.2.
    const float duckedLevel =
        runtime.ifbDuckActive[c].load(kRelaxed) != 0 ? parameters.ifbDuckLevel[c].load(kRelaxed) * level : level;
    const DeviceRow& back = input[static_cast<std::size_t>(foldback)];
    const std::int32_t own = parameters.inputMap[c].load(kRelaxed);
    // The channel's own input joins at the undimmed level only while its gate is open and its
    // input is mapped.
    if (gates.open[c].load(kRelaxed) != 0 && validDevice(own)) {
      const DeviceRow& self = input[static_cast<std::size_t>(own)];
      for (std::size_t i = 0; i < frames; ++i) out[i] = mix[i] + self[i] * level + back[i] * duckedLevel;
    } else {
      for (std::size_t i = 0; i < frames; ++i) out[i] = mix[i] + back[i] * duckedLevel;
    }
  }
}

}  // namespace talvo
