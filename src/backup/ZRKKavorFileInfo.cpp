/*
 * Turns the names of stored copies into moments, and moments into display text. backupFileNameDate
 * parses the fixed name layout as GMT and rejects impossible dates. BackupDateFormatter formats a
 * moment through ICU in the chosen or default locale and zone, then passes the result through
 * typeableDateText to replace no-break spaces.
 */
#include "backup/ZRKKavorFileInfo.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <ctime>
#include <memory>

namespace talvo {

std::optional<std::chrono::system_clock::time_point> backupFileNameDate(std::string_view name) {
  // Layout by position: year 0–3, month 4–5, day 6–7, "_" at 8, hour 9–10, minute 11–12.
  if (name.size() != 13 || name[8] != '_') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      // A non-digit makes the field -1, which every range check below rejects.
      if (name[i] < '0' || name[i] > '9') return -1;
      value = value * 10 + (name[i] - '0');
    }
    return value;
  };
  std::tm parts{};
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2), hour = number(9, 2), minute = number(11, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59)
    return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  const std::time_t seconds = timegm(&parts);
  // timegm normalises 31 February into March; such a name is no date.
  if (seconds < 0 || parts.tm_mday != day || parts.tm_mon != month - 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::string typeableDateText(std::string_view text) {
  constexpr std::string_view noBreak = "\u00a0", narrowNoBreak = "\u202f";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with(noBreak) || rest.starts_with(narrowNoBreak)) {
      out += ' ';
      // U+00A0 takes 2 UTF-8 bytes and U+202F takes 3, so each becomes one space and the text gets
      // shorter.
      at += rest.starts_with(noBreak) ? noBreak.size() : narrowNoBreak.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

BackupDateFormatter::BackupDateFormatter(std::string locale, std::string timeZone)
    : locale_(std::move(locale)), timeZone_(std::move(timeZone)) {}

std::string BackupDateFormatter::format(std::chrono::system_clock::time_point moment) const {
  const icu::Locale locale = locale_.empty() ? icu::Locale::getDefault() : icu::Locale(locale_.c_str());
  std::unique_ptr<icu::DateFormat> formatter(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
  if (!formatter) return {};
  if (!timeZone_.empty()) {
    // adoptTimeZone takes ownership of the zone, so it is not deleted here.
    formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone_)));
  }
  // ICU takes the moment as milliseconds since the epoch, held in a double.
  const double millis =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count());
  icu::UnicodeString text;
  formatter->format(millis, text);
  std::string out;
  text.toUTF8String(out);
  return typeableDateText(out);
}

}  // namespace talvo
