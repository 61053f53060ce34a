#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// One configuration stored on the backup service.
struct ZRKKavorFileInfo {
  std::string fileName;        // as the service names it: "yyyyMMdd_HHmm" in GMT
  std::string fileDateString;  // the same moment for display, "" when the name is no date

  bool operator==(const ZRKKavorFileInfo&) const = default;
};

// The moment a stored copy's name gives ("yyyyMMdd_HHmm", GMT), or none when
// the name is not exactly such a date.
std::optional<std::chrono::system_clock::time_point> backupFileNameDate(std::string_view fileName);

// The date text with every no-break space (U+00A0, and U+202F that some
// locales put before AM/PM) as an ordinary space: what a user types back.
std::string typeableDateText(std::string_view text);

// Writes a moment as the user's locale writes a medium date with a short
// time, in the computer's time zone, with ordinary spaces only (see
// typeableDateText). Tests name a locale and a zone.
class BackupDateFormatter {
 public:
  // Empty texts mean the process's default locale and time zone.
  explicit BackupDateFormatter(std::string locale = {}, std::string timeZone = {});
  std::string format(std::chrono::system_clock::time_point moment) const;

 private:
  std::string locale_;
  std::string timeZone_;
};

}  // namespace talvo
