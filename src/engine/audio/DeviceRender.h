#pragma once

// The audio devices' side of the mix, as plain functions over the rings:
// the input gates of a tick with device input, the device outputs a tick
// finishes (test tones, output gain, clipping), and the render callback's
// arithmetic (program of the output ring plus each channel's foldback).
//
// DeviceRings holds the two rings that the device callbacks and the tick
// share. Each ring index has one writer: the input callback steps
// inputRingSlot and publishes lastInputSlot; the tick steps outputWriteSlot,
// the render callback outputReadSlot. A slot is handed over by the release
// of its index and read after the acquire of it, so the callbacks take no
// lock.
//
// RenderParameters are the tables the render callback reads, copied by the
// tick whenever a new table snapshot is published: the callback never holds
// a snapshot (dropping the last reference would free it on the audio
// thread). A block rendered during a change may see old and new values.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/EngineTables.h"
#include "engine/audio/ChannelMerge.h"

namespace talvo {

inline constexpr int kInputRingSlots = 10;
inline constexpr int kOutputRingSlots = 3;
// How long a gate stays open after the last block above its level, and a
// foldback duck after the last request for it.
inline constexpr double kGateHold = 1.5;
inline constexpr double kFoldbackDuckHold = 0.2;

using DeviceRow = std::array<float, kFrameLength>;

struct DeviceRings {
  DeviceRings();

  std::span<DeviceRow> inputSlot(int slot);
  std::span<DeviceRow> outputSlot(int slot);
  // Silence in both rings, every index at 0. Only while no callback runs.
  void reset();

  std::unique_ptr<DeviceRow[]> input;   // kInputRingSlots x 256 rows
  std::unique_ptr<DeviceRow[]> output;  // kOutputRingSlots x 256 rows
  std::atomic<int> inputRingSlot{0};    // input callback only
  std::atomic<int> lastInputSlot{0};
  // Input slots filled (input callback only) and given back by the ticks
  // that read them (tick only), counted since the last reset: a callback
  // never overwrites a block whose tick has not run yet.
  std::atomic<std::uint64_t> inputSlotsFilled{0};
  std::atomic<std::uint64_t> inputSlotsReleased{0};
  std::atomic<int> outputWriteSlot{0};
  std::atomic<int> outputReadSlot{0};
};

struct RenderParameters {
  RenderParameters();
  void publish(const EngineTables& tables);

  std::atomic<int> channelCount{0};
  std::array<std::atomic<std::int32_t>, kChannelCount> outputMap;
  std::array<std::atomic<std::int32_t>, kChannelCount> inputMap;
  std::array<std::atomic<std::int32_t>, kChannelCount> ifbMap;
  std::array<std::atomic<float>, kChannelCount> ifbLevel;
  std::array<std::atomic<float>, kChannelCount> ifbDuckLevel;
};

// Per-channel gate state: written by the tick, the gate also read by the
// render callback.
struct GateState {
  GateState();
  void clear();

  std::array<std::atomic<std::uint8_t>, kChannelCount> open;
  std::array<double, kChannelCount> lastExternalAudio{};    // tick only
  std::array<double, kChannelCount> lastOutputAudioSend{};  // tick only
};

// Phase 1 of a tick with input: each mapped channel's gate from the mean
// square of its input block; an open gate with a foldback that its input
// ducks asks for the duck. `gateOpen` receives the gate of every channel.
void stepInputGates(std::span<const DeviceRow> inputSlot, int frameCount, const EngineTables& tables, double now,
                    GateState& gates, EngineRuntimeState& runtime, std::span<std::uint8_t> gateOpen);

// Talk merged onto a channel with a device output ducks its foldback.
void requestFoldbackDucks(const ChannelMixBus& bus, double now, GateState& gates, EngineRuntimeState& runtime);

// Phase 9: tones over their channels' outputs, then each mapped output
// silenced (nothing written) or scaled by the channel's gain and clipped.
// Marks talk time on tone channels in `bus`.
void finishDeviceOutputs(std::span<DeviceRow> outputSlot, std::span<std::uint8_t> outputWritten, int frameCount,
                         const EngineTables& tables, const ToneSnapshot& tones,
                         const std::array<float, kFrameLength>& toneTable, double now, GateState& gates,
                         EngineRuntimeState& runtime, ChannelMixBus& bus);

// Phase 10: foldback ducks not asked for in the last 0.2 s end.
void releaseFoldbackDucks(double now, const GateState& gates, EngineRuntimeState& runtime);

// The render callback's block: `program` is the output ring's slot to play
// (empty: nothing to play, all silent), `input` the input ring's latest
// slot. Buffers no channel feeds are silent.
void renderDeviceOutput(std::span<float* const> buffers, int frameCount, std::span<const DeviceRow> program,
                        std::span<const DeviceRow> input, const RenderParameters& parameters,
                        const EngineRuntimeState& runtime, const GateState& gates);

}  // namespace talvo
