#pragma once

// The refusal of a table edit by a record's validation: the edit is not
// applied and the description is shown to the user.

#include <string>

namespace talvo {

inline constexpr const char* kRecordErrorDomain = "com.brenwick.talvo";

struct RecordError {
  std::string domain;
  int code = 0;
  std::string description;

  bool operator==(const RecordError&) const = default;
};

inline RecordError makeRecordError(int code, std::string description) {
  return RecordError{kRecordErrorDomain, code, std::move(description)};
}

}  // namespace talvo
