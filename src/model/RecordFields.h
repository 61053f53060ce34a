#pragma once

// Texts and text/number conversions shared by the configuration records.
// Several record fields exist twice: the text that the settings tables show
// and edit ("N/A" or a decimal number, a decibel text) and the number that
// everything else uses. These helpers are the one place where the two forms
// are turned into each other.

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// User-facing texts (localisation keys whose English text is used).
inline constexpr std::string_view kNotAssignedText = "N/A";
inline constexpr std::string_view kZeroDbText = "0 db";
inline constexpr std::string_view kDefaultGateText = "-30 db";
inline constexpr std::string_view kFeedOffText = "OFF";
inline constexpr std::string_view kAudioInputPrefix = "Audio Input";
inline constexpr std::string_view kNoProgramFeedText = "No Program Feed";
inline constexpr std::string_view kDefaultGroupName = "Default";

// Pictures of a user's online status in the users table.
inline constexpr std::string_view kUserOfflineImage = "userOffline";
inline constexpr std::string_view kUserOnlineImage = "userOnline";
inline constexpr std::string_view kUserStaleImage = "userStale";

// Device inputs and outputs are numbered 1..kMaxDeviceChannels (0 = none).
inline constexpr int kMaxDeviceChannels = 256;

// The program-feed source text for a device input: "Audio Input %@".
std::string audioInputSource(std::string_view inputText);

// The integer at the start of the text: leading blanks skipped, an optional
// sign, then decimal digits; 0 when no digit follows. Saturates at the int
// range instead of overflowing.
int leadingInt(std::string_view text);

// The decimal number at the start of the text (blanks, sign, digits, an
// optional fraction); nullopt when the text does not start with one.
std::optional<double> leadingDecimal(std::string_view text);

// The whole text as a plain integer (optional sign and digits only, no
// grouping, no fraction, nothing around it); nullopt otherwise or when it
// does not fit an int.
std::optional<int> plainInt(std::string_view text);

// An assignment number (tally or GPIO output) from its table text: 0 for
// "N/A", for a text that is not a plain integer, or for a number outside
// 0..maxNumber.
int assignmentNumberFromText(std::string_view text, int maxNumber);

// The table text of an assignment or device number: its decimal form when
// non-zero, else "N/A".
std::string assignmentText(int number);

// Unicode case-insensitive comparison (full case folding), in code point
// order: negative, zero or positive.
int compareIgnoringCase(std::string_view a, std::string_view b);

}  // namespace talvo
