/*
 * Turns a global channel record to and from a keyed archive and keeps each assignment's text and
 * number in step. Decoding reads every field, falling back to the constructor defaults for absent
 * keys. It then clamps the GPIO output and the channel number into range, and last calls
 * setNumbersFromLabels, which derives the three device numbers from their texts. The GPIO setters
 * update text and number together, and encoding stores the number taken from the GPIO text.
 */
#include "model/ZRKConfiguredChannel.h"

#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

// Zero passes as a valid number meaning none, so callers never need to tell none apart from out of
// range.
bool isDeviceNumber(int number) { return number >= 0 && number <= kMaxDeviceChannels; }

// Takes the label by reference because an out-of-range number rewrites it. For example, a text
// whose leading integer exceeds kMaxDeviceChannels gives 0 and becomes the not-assigned text,
// while an in-range text is left as it was.
int deviceNumberFromLabel(std::string& label) {
  if (compareIgnoringCase(label, kNotAssignedText) == 0) return 0;
  const int number = leadingInt(label);
  if (isDeviceNumber(number)) return number;
  label = std::string(kNotAssignedText);
  return 0;
}

// Clamps the caller's number itself, so the field and the returned text agree afterwards.
std::string labelFromDeviceNumber(int& number) {
  if (!isDeviceNumber(number)) number = 0;
  return assignmentText(number);
}

// Lets each field fall back to its own constructor default rather than to an empty string.
std::string textOr(const KeyedUnarchiver& coder, std::string_view key, std::string_view fallback) {
  return coder.decodeString(key).value_or(std::string(fallback));
}

}  // namespace

ZRKConfiguredChannel::ZRKConfiguredChannel()
    : inputNumberString_(kNotAssignedText),
      inputLevelString_(kZeroDbText),
      inputGateString_(kDefaultGateText),
      outputNumberString_(kNotAssignedText),
      outputLevelString_(kZeroDbText),
      ifbInputNumberString_(kNotAssignedText),
      ifbLevelString_(kZeroDbText),
      ifbDuckLevelString_(kZeroDbText),
      gpioID_(kNotAssignedText) {}

void ZRKConfiguredChannel::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeBool("inputDucksIFB", inputDucksIFB_);
  coder.encodeString("fullLabel", fullLabel_);
  coder.encodeString("abbreviation", abbreviation_);
  coder.encodeString("inputNumberString", inputNumberString_);
  coder.encodeString("inputLevelString", inputLevelString_);
  coder.encodeString("inputGateString", inputGateString_);
  coder.encodeString("outputNumberString", outputNumberString_);
  coder.encodeString("outputLevelString", outputLevelString_);
  coder.encodeString("ifbDuckLevelString", ifbDuckLevelString_);
  coder.encodeString("ifbInputNumberString", ifbInputNumberString_);
  coder.encodeString("ifbLevelString", ifbLevelString_);
  // The text is what the table edits, so the archived number follows it.
  coder.encodeInt32("gpioID", assignmentNumberFromText(gpioID_, kMaxGpioOutput));
  coder.encodeInt32("channelNumber", channelNumber_);
}

ZRKConfiguredChannel ZRKConfiguredChannel::initWithCoder(const KeyedUnarchiver& coder) {
  ZRKConfiguredChannel channel;
  channel.inputDucksIFB_ = coder.decodeBool("inputDucksIFB");
  // Labels are stripped of control and format characters and default to empty, which isValid then
  // rejects.
  channel.fullLabel_ = stripControlAndFormat(coder.decodeString("fullLabel").value_or(""));
  channel.abbreviation_ = stripControlAndFormat(coder.decodeString("abbreviation").value_or(""));
  channel.inputNumberString_ = textOr(coder, "inputNumberString", kNotAssignedText);
  channel.inputLevelString_ = textOr(coder, "inputLevelString", kZeroDbText);
  channel.inputGateString_ = textOr(coder, "inputGateString", kDefaultGateText);
  channel.outputNumberString_ = textOr(coder, "outputNumberString", kNotAssignedText);
  channel.outputLevelString_ = textOr(coder, "outputLevelString", kZeroDbText);
  channel.ifbDuckLevelString_ = textOr(coder, "ifbDuckLevelString", kZeroDbText);
  channel.ifbInputNumberString_ = textOr(coder, "ifbInputNumberString", kNotAssignedText);
  channel.ifbLevelString_ = textOr(coder, "ifbLevelString", kZeroDbText);
  // Taken as unsigned: every negative number is out of range as well.
  const auto gpio = static_cast<std::uint32_t>(coder.decodeInt32("gpioID"));
  channel.setGpioIDNumber(gpio <= static_cast<std::uint32_t>(kMaxGpioOutput) ? static_cast<int>(gpio) : 0);
  // A channel number outside 0..127 would index past the engine's channel
  // tables; such a channel is taken as unnumbered.
  const std::int64_t number = coder.decodeIntegerIfPresent("channelNumber").value_or(-1);
  // An absent key also yields -1, the same as the default-constructed value.
  channel.channelNumber_ = number >= 0 && number < kMaxChannels ? static_cast<int>(number) : -1;
  // Must come after the texts are decoded: the device numbers are never archived, and this call
  // overwrites them and may rewrite out-of-range texts.
  channel.setNumbersFromLabels();
  return channel;
}

void ZRKConfiguredChannel::setLabelsFromNumbers() {
  inputNumberString_ = labelFromDeviceNumber(inputNumber_);
  outputNumberString_ = labelFromDeviceNumber(outputNumber_);
  ifbInputNumberString_ = labelFromDeviceNumber(ifbInputNumber_);
}

void ZRKConfiguredChannel::setNumbersFromLabels() {
  inputNumber_ = deviceNumberFromLabel(inputNumberString_);
  outputNumber_ = deviceNumberFromLabel(outputNumberString_);
  ifbInputNumber_ = deviceNumberFromLabel(ifbInputNumberString_);
}

// Unnumbered channels (-1) order before channel 0.
int ZRKConfiguredChannel::compareByChannelNumber(const ZRKConfiguredChannel& a, const ZRKConfiguredChannel& b) {
  if (a.channelNumber_ < b.channelNumber_) return -1;
  return a.channelNumber_ > b.channelNumber_ ? 1 : 0;
}

std::optional<RecordError> ZRKConfiguredChannel::validateFullLabel(std::string_view proposed) const {
  if (codePointCount(proposed) >= 1) return std::nullopt;
  return makeRecordError(100, "Channel labels names must be at least one character long");
}

std::optional<RecordError> ZRKConfiguredChannel::validateAbbreviation(std::string_view proposed) const {
  if (codePointCount(proposed) >= 1) return std::nullopt;
  return makeRecordError(101, "Abbreviations must be at least one character long");
}

// Checks the stored fields for byte emptiness, whereas the validators above judge a proposed text
// by its code points.
bool ZRKConfiguredChannel::isValid() const { return !fullLabel_.empty() && !abbreviation_.empty(); }

void ZRKConfiguredChannel::setGpioID(std::string text) {
  // The number is derived before the text is moved into the field.
  gpioIDNumber_ = assignmentNumberFromText(text, kMaxGpioOutput);
  gpioID_ = std::move(text);
}

void ZRKConfiguredChannel::setGpioIDNumber(int number) {
  // The text is rebuilt from the clamped number, so 200 gives number 0 and the text for 0.
  gpioIDNumber_ = number >= 0 && number <= kMaxGpioOutput ? number : 0;
  gpioID_ = assignmentText(gpioIDNumber_);
}

}  // namespace talvo
