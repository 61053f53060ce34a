/*
 * Checks how PortAudio's raw device records become the audio layer's device descriptions, and how
 * PortAudio error codes and sample-rate lists are translated. Each test builds records with the
 * local helper, passes them through describePortAudioDevices, audioStatusFromPortAudio,
 * audioStatusText or sampleRateRanges, and compares the results against expected tables. The
 * expected values spell out the rules: silent devices are dropped, identifiers are stable across
 * runs, names and UIDs are derived as shown, channel counts are capped, and default flags and
 * exclusivity are decided per device.
 */
#include <gtest/gtest.h>
#include <portaudio.h>

#include <string>
#include <vector>

#include "platform/audio/PortAudioDevices.h"

namespace talvo {
namespace {

// Fills only the fields these tests vary. The default input and output flags keep whatever
// PortAudioDeviceInfo starts with. defaultHostApi defaults to true, so the description's name
// carries no host API suffix unless a test passes false.
PortAudioDeviceInfo device(int index, std::string hostApi, std::string name, int inputs, int outputs,
                           bool defaultHostApi = true) {
  PortAudioDeviceInfo info;
  info.index = index;
  info.hostApi = std::move(hostApi);
  info.defaultHostApi = defaultHostApi;
  info.name = std::move(name);
  info.maxInputChannels = inputs;
  info.maxOutputChannels = outputs;
  return info;
}

// One row of the description that each surviving record should produce, in output order.
struct Expected {
  std::uint32_t deviceID;
  std::string uid;
  std::string name;
  int inputs;
  int outputs;
};

TEST(PortAudioDevices, IdentifiersNamesAndChannelsFromPortAudiosRecords) {
  const std::vector<PortAudioDeviceInfo> devices = {
      device(0, "ALSA", "USB Audio: - (hw:1,0)", 2, 2),
      device(1, "ALSA", "USB Audio: - (hw:1,0)", 0, 8),  // the same name again: a second instance
      device(2, "ALSA", "sysdefault", 0, 0),             // no channel at all: left out
      device(3, "ALSA", "pulse", 32, 32),
      device(4, "OSS", "/dev/dsp", 16, 16, false),
      device(5, "JACK Audio Connection Kit", "system", 2, 400, false),  // capped
      device(6, "ALSA", "USB Audio: - (hw:1,0)", 1, 0),                 // third, not adjacent
      device(7, "OSS", "pulse", 2, 0, false),                           // same name, other host API: its own UID
  };
  // Seven rows for eight records, because index 2 has no channels and is dropped. deviceID is the
  // PortAudio index plus one, not the position, so index 3 gives 4. A UID already seen gets "#2",
  // then "#3", even when the repeat (index 6) is not next to the earlier ones. Non-default host
  // APIs add " (OSS)" to the name. The 400 outputs at index 5 are cut to kAudioMaxChannels.
  const std::vector<Expected> expected = {
      {1, "ALSA:USB Audio: - (hw:1,0)", "USB Audio: - (hw:1,0)", 2, 2},
      {2, "ALSA:USB Audio: - (hw:1,0)#2", "USB Audio: - (hw:1,0)", 0, 8},
      {4, "ALSA:pulse", "pulse", 32, 32},
      {5, "OSS:/dev/dsp", "/dev/dsp (OSS)", 16, 16},
      {6, "JACK Audio Connection Kit:system", "system (JACK Audio Connection Kit)", 2, kAudioMaxChannels},
      {7, "ALSA:USB Audio: - (hw:1,0)#3", "USB Audio: - (hw:1,0)", 1, 0},
      {8, "OSS:pulse", "pulse (OSS)", 2, 0},
  };
  const auto entries = describePortAudioDevices(devices);
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].uid);
    const AudioDeviceDescription& d = entries[i].description;
    EXPECT_EQ(d.deviceID, expected[i].deviceID);
    EXPECT_EQ(d.uid, expected[i].uid);
    EXPECT_EQ(d.name, expected[i].name);
    EXPECT_EQ(d.inputChannels, expected[i].inputs);
    EXPECT_EQ(d.outputChannels, expected[i].outputs);
    // Ties deviceID to the PortAudio index, which can change between runs while the UID does not.
    EXPECT_EQ(entries[i].info.index + 1, static_cast<int>(d.deviceID));
  }
}

TEST(PortAudioDevices, TheSameHardwareKeepsItsIdentifierWhenOtherDevicesComeAndGo) {
  const auto first =
      describePortAudioDevices({device(0, "ALSA", "Card A (hw:0,0)", 2, 2), device(1, "ALSA", "Card B (hw:1,0)", 2, 2),
                                device(2, "ALSA", "pulse", 2, 2)});
  // Next run: card A is gone, so every PortAudio index moves.
  const auto second =
      describePortAudioDevices({device(0, "ALSA", "Card B (hw:1,0)", 2, 2), device(1, "ALSA", "pulse", 2, 2)});
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 2u);
  // The UID comes from the host API and name rather than the index, so Card B keeps its UID even
  // though its index falls from 1 to 0.
  EXPECT_EQ(second[0].description.uid, first[1].description.uid);
  EXPECT_EQ(second[1].description.uid, first[2].description.uid);
  // The deviceID follows the index, so Card B's ID drops from 2 to 1.
  EXPECT_NE(second[0].description.deviceID, first[1].description.deviceID);
}

TEST(PortAudioDevices, DefaultFlagsOnlyInADirectionTheDeviceHas) {
  auto in = device(0, "ALSA", "mic", 1, 0);
  in.defaultInput = true;
  // A default flag survives only in a direction where the device has channels. This input-only
  // device therefore loses defaultOutput.
  in.defaultOutput = true;  // PortAudio's default output pointing at an input-only device
  auto both = device(1, "ALSA", "default", 2, 2);
  both.defaultOutput = true;
  const auto entries = describePortAudioDevices({in, both});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].description.defaultInput);
  EXPECT_FALSE(entries[0].description.defaultOutput);
  EXPECT_FALSE(entries[1].description.defaultInput);
  EXPECT_TRUE(entries[1].description.defaultOutput);
}

// Only the ALSA record with a hw: address is marked exclusive. dmix and pulse are shared ALSA
// devices, and an OSS name containing "(hw:" still does not count.
TEST(PortAudioDevices, OnlyAlsaHardwareDevicesAreHeldAloneByOpeningThem) {
  const auto entries = describePortAudioDevices({device(0, "ALSA", "HDA Intel PCH: ALC892 Analog (hw:0,0)", 2, 2),
                                                 device(1, "ALSA", "dmix", 0, 2), device(2, "ALSA", "pulse", 2, 2),
                                                 device(3, "OSS", "card (hw:0,0)", 2, 2, false)});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].exclusiveByNature);
  EXPECT_FALSE(entries[1].exclusiveByNature);
  EXPECT_FALSE(entries[2].exclusiveByNature);
  EXPECT_FALSE(entries[3].exclusiveByNature);
}

// Listed PortAudio errors map to the layer's codes. Any other error, such as paInsufficientMemory,
// passes through with PortAudio's own value.
TEST(PortAudioDevices, ErrorsBecomeTheLayersCodesOrKeepTheirNumber) {
  const struct {
    int paError;
    AudioStatus status;
  } cases[] = {
      {paNoError, kAudioNoError},
      {paNotInitialized, kAudioNoUnit},
      {paHostApiNotFound, kAudioNoUnit},
      {paInvalidDevice, kAudioBadDevice},
      {paInvalidSampleRate, kAudioUnsupportedFormat},
      {paInvalidChannelCount, kAudioUnsupportedFormat},
      {paSampleFormatNotSupported, kAudioUnsupportedFormat},
      {paBadIODeviceCombination, kAudioBadParameter},
      {paBufferTooBig, kAudioBadParameter},
      {paStreamIsNotStopped, kAudioBadParameter},
      {paDeviceUnavailable, kAudioDeviceBusy},
      {paTimedOut, kAudioTimedOut},
      {paUnanticipatedHostError, kAudioUnspecified},
      {paInternalError, kAudioUnspecified},
      {paInsufficientMemory, paInsufficientMemory},
      {paCanNotReadFromAnOutputOnlyStream, paCanNotReadFromAnOutputOnlyStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paError);
    EXPECT_EQ(audioStatusFromPortAudio(c.paError), c.status);
  }
  // PortAudio's own numbers show as numbers in a report, not as characters.
  EXPECT_EQ(audioStatusText(audioStatusFromPortAudio(paInsufficientMemory)), "-9992");
  EXPECT_EQ(audioStatusText(audioStatusFromPortAudio(paDeviceUnavailable)), "'hog!'");
}

TEST(PortAudioDevices, SampleRatesBecomeOneRangePerRateInOrder) {
  // Unsorted input with a repeated 48000 gives three ranges in ascending order. Each range has its
  // minimum equal to its maximum.
  const auto ranges = sampleRateRanges({48000, 44100, 48000, 96000});
  ASSERT_EQ(ranges.size(), 3u);
  const double rates[] = {44100, 48000, 96000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ranges[i].minimum, rates[i]);
    EXPECT_EQ(ranges[i].maximum, rates[i]);
  }
  // No rates give no ranges.
  EXPECT_TRUE(sampleRateRanges({}).empty());
}

}  // namespace
}  // namespace talvo
