#pragma once

// User lists as comma-separated text, so that large lists are prepared
// outside the server: the line parser, the export quoting, the column
// descriptors of the import and the reading of a whole user file. Merging
// the read users into the configuration is ZRKConfiguration's part.
//
// File form: UTF-8 (a leading byte-order mark is skipped), lines separated
// by line feeds, carriage returns ignored within a line (CRLF lines read as
// LF ones). The first line is the header with the columns "User Name" and
// "Display Name" and optionally "Password" (matched case-insensitively after
// trimming, in any order; other columns are ignored; the first of two equal
// names counts). Every later non-empty line is one user with exactly as many
// fields as the header; a line of only a carriage return is not empty, and
// has no fields. Fields may be enclosed in double quotes; a double quote
// inside one is written twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ZRKConfiguredUser.h"

namespace talvo {

inline constexpr std::string_view kCSVUserNameColumn = "User Name";
inline constexpr std::string_view kCSVDisplayNameColumn = "Display Name";
inline constexpr std::string_view kCSVPasswordColumn = "Password";

// A user file larger than this is refused unread.
inline constexpr std::size_t kMaxCSVFileBytes = 8u << 20;

// One recognised column of the header.
class CSVHelper {
 public:
  enum Type : int { userName = 0, displayName = 1, password = 2 };

  CSVHelper(std::string columnName, int csvIndex, int csvType, bool isRequired)
      : columnName(std::move(columnName)), csvIndex(csvIndex), csvType(csvType), isRequired(isRequired) {}

  std::string columnName;  // the header text as written in the file
  int csvIndex = 0;        // position in the header, from 0
  int csvType = 0;         // Type
  bool isRequired = false;
};

// Doubles every double quote; encloses the result in double quotes when it
// then holds a comma or a double quote.
std::string quoteCSVIfNeeded(std::string_view value);

// The fields of one line, each trimmed of white space at both ends (quoted
// ones too); nullopt when the line ends inside quotes. A blank line gives no
// fields. A trailing comma adds an empty field when nothing but spaces
// follows it (a tab or other white space after it adds none), and "" is an
// empty field.
std::optional<std::vector<std::string>> parseCSVLine(std::string_view line);

// The export: the header "User Name,Display Name", then one line per user
// sorted by name without regard to case, every line ending in a line feed.
// Passwords are never exported.
std::string usersCSVText(const std::vector<ZRKConfiguredUser>& users);

// One user line of an import.
struct CSVUserLine {
  int lineNumber = 0;  // from 1, empty lines counted
  std::string userName;
  std::string displayName;
  std::optional<std::string> password;  // only with a "Password" column
};

struct CSVUserFile {
  bool ok = false;
  std::string error;  // the informative text of the refusal
  bool hasPasswordColumn = false;
  std::vector<CSVHelper> columns;  // required ones first, then "Password"
  std::vector<CSVUserLine> users;
};

// Reads a whole user file. Every user line must have the header's field
// count, a user name not used by an earlier line (without regard to case),
// a user name of at least 2 characters and a password of at least 4: the
// line's, or `fallbackPassword` (the reference user's) when the file has no
// password column. With neither, a line whose user `existingUser` knows
// keeps that user's stored password, and any other line is refused: a new
// user needs a password. Names lose control and format characters, as
// stored names do. The first fault refuses the whole file.
CSVUserFile parseCSVUserFile(std::string_view text, std::optional<std::string_view> fallbackPassword,
                             const std::function<bool(std::string_view userName)>& existingUser = {});

}  // namespace talvo
