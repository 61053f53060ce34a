#pragma once

// One of the server's global channels (party lines): number 0..127, label and
// short label, the device input feeding it and the device output it feeds
// with their levels, the input's noise gate, an interruptible-foldback input
// mixed into the output, and the GPIO output switched while it is talked on.
//
// The three device assignments exist as table texts ("N/A" or a decimal
// number, the archived form) and as numbers (1-based, 0 = none). Decoding
// derives the numbers from the texts, so every archived copy carries numbers
// that match its texts. The GPIO output likewise exists as text and number;
// the setters of either keep the other in step.

#include <optional>
#include <string>
#include <string_view>

#include "model/KeyedArchive.h"
#include "model/RecordError.h"

namespace talvo {

class ZRKConfiguredChannel {
 public:
  static constexpr const char* kArchiveClass = "ZRKConfiguredChannel";
  static constexpr int kMaxChannels = 128;
  static constexpr int kMaxGpioOutput = 127;

  ZRKConfiguredChannel();

  void encodeWithCoder(KeyedArchiver& coder) const;
  static ZRKConfiguredChannel initWithCoder(const KeyedUnarchiver& coder);

  // Device numbers -> texts ("N/A" for 0). Used when channels are made from
  // numbers. A number outside 0..256 is taken as none.
  void setLabelsFromNumbers();
  // Texts -> device numbers: 0 for "N/A" (any case), else the integer at the
  // start of the text. A number outside 0..256 is taken as none, and its
  // text becomes "N/A" so that the two forms stay in step.
  void setNumbersFromLabels();

  // Ascending by channel number: negative, zero or positive.
  static int compareByChannelNumber(const ZRKConfiguredChannel& a, const ZRKConfiguredChannel& b);

  // Refuse (codes 100 and 101) a text of less than one character.
  std::optional<RecordError> validateFullLabel(std::string_view proposed) const;
  std::optional<RecordError> validateAbbreviation(std::string_view proposed) const;
  bool isValid() const;

  const std::string& fullLabel() const { return fullLabel_; }
  void setFullLabel(std::string text) { fullLabel_ = std::move(text); }
  const std::string& abbreviation() const { return abbreviation_; }
  void setAbbreviation(std::string text) { abbreviation_ = std::move(text); }
  int channelNumber() const { return channelNumber_; }
  void setChannelNumber(int number) { channelNumber_ = number; }

  int inputNumber() const { return inputNumber_; }
  void setInputNumber(int number) { inputNumber_ = number; }
  const std::string& inputNumberString() const { return inputNumberString_; }
  void setInputNumberString(std::string text) { inputNumberString_ = std::move(text); }
  const std::string& inputLevelString() const { return inputLevelString_; }
  void setInputLevelString(std::string text) { inputLevelString_ = std::move(text); }
  const std::string& inputGateString() const { return inputGateString_; }
  void setInputGateString(std::string text) { inputGateString_ = std::move(text); }

  int outputNumber() const { return outputNumber_; }
  void setOutputNumber(int number) { outputNumber_ = number; }
  const std::string& outputNumberString() const { return outputNumberString_; }
  void setOutputNumberString(std::string text) { outputNumberString_ = std::move(text); }
  const std::string& outputLevelString() const { return outputLevelString_; }
  void setOutputLevelString(std::string text) { outputLevelString_ = std::move(text); }

  // Never archived: a copy made by archiving has the tone off.
  bool testTone() const { return testTone_; }
  void setTestTone(bool on) { testTone_ = on; }

  bool inputDucksIFB() const { return inputDucksIFB_; }
  void setInputDucksIFB(bool ducks) { inputDucksIFB_ = ducks; }
  int ifbInputNumber() const { return ifbInputNumber_; }
  void setIfbInputNumber(int number) { ifbInputNumber_ = number; }
  const std::string& ifbInputNumberString() const { return ifbInputNumberString_; }
  void setIfbInputNumberString(std::string text) { ifbInputNumberString_ = std::move(text); }
  const std::string& ifbLevelString() const { return ifbLevelString_; }
  void setIfbLevelString(std::string text) { ifbLevelString_ = std::move(text); }
  const std::string& ifbDuckLevelString() const { return ifbDuckLevelString_; }
  void setIfbDuckLevelString(std::string text) { ifbDuckLevelString_ = std::move(text); }

  // The GPIO output as the table edits it: "N/A" or 1..127. Setting the text
  // sets the number (0 when the text is not a number in 0..127); setting the
  // number sets the text.
  const std::string& gpioID() const { return gpioID_; }
  void setGpioID(std::string text);
  int gpioIDNumber() const { return gpioIDNumber_; }
  void setGpioIDNumber(int number);

  bool operator==(const ZRKConfiguredChannel&) const = default;

 private:
  std::string fullLabel_;
  std::string abbreviation_;
  int channelNumber_ = -1;
  int inputNumber_ = 0;
  std::string inputNumberString_;
  std::string inputLevelString_;
  std::string inputGateString_;
  int outputNumber_ = 0;
  std::string outputNumberString_;
  std::string outputLevelString_;
  bool testTone_ = false;
  bool inputDucksIFB_ = false;
  int ifbInputNumber_ = 0;
  std::string ifbInputNumberString_;
  std::string ifbLevelString_;
  std::string ifbDuckLevelString_;
  std::string gpioID_;
  int gpioIDNumber_ = 0;
};

}  // namespace talvo
