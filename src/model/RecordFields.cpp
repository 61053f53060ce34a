/*
 * Converts between table texts and numbers. The prefix parsers (leadingInt, leadingDecimal) read
 * whatever number starts a text, while plainInt and assignmentNumberFromText accept only an exact
 * integer and map anything else to nullopt or 0.
 */
#include "model/RecordFields.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <charconv>
#include <climits>

namespace talvo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view skipBlanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  return text.substr(i);
}

}  // namespace

std::string audioInputSource(std::string_view inputText) {
  std::string source(kAudioInputPrefix);
  source += ' ';
  source += inputText;
  return source;
}

int leadingInt(std::string_view text) {
  text = skipBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at INT_MAX + 1 rather than INT_MAX lets the negated value reach INT_MIN exactly:
    // "-99999999999" gives -2147483648, while the positive side is cut to INT_MAX below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

std::optional<double> leadingDecimal(std::string_view text) {
  text = skipBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  double value = 0.0;
  bool anyDigit = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = value * 10.0 + (text[i] - '0');
    anyDigit = true;
  }
  // The fraction needs no leading digit, so ".5" gives 0.5 and "5." gives 5; a lone sign or "."
  // yields no digit and nullopt.
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && isDigit(text[i]); ++i) {
      value += (text[i] - '0') * scale;
      scale /= 10.0;
      anyDigit = true;
    }
  }
  if (!anyDigit) return std::nullopt;
  return negative ? -value : value;
}

std::optional<int> plainInt(std::string_view text) {
  // std::from_chars takes no leading '+', so it is stripped here; a following '-' is refused,
  // since "+-5" would otherwise parse as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  const char* end = text.data() + text.size();
  // Leading blanks, trailing characters or a value outside int all fail here, so " 7" and "7x"
  // give nullopt.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int assignmentNumberFromText(std::string_view text, int maxNumber) {
  if (text == kNotAssignedText) return 0;
  std::optional<int> number = plainInt(text);
  // With maxNumber 256, "300" and "-1" both give 0, the same as "N/A".
  if (!number || *number < 0 || *number > maxNumber) return 0;
  return *number;
}

std::string assignmentText(int number) { return number != 0 ? std::to_string(number) : std::string(kNotAssignedText); }

int compareIgnoringCase(std::string_view a, std::string_view b) {
  const icu::UnicodeString ua =
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  const icu::UnicodeString ub =
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER);
}

}  // namespace talvo
