#include "model/CSVUserList.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_set>

#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

// White space and line breaks at both ends, by the Unicode White_Space
// property (no-break spaces and the other separators included).
std::string trimmed(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// The key under which names equal without regard to case meet.
std::string caseFoldKey(std::string_view text) {
  icu::UnicodeString folded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  folded.foldCase();
  std::string key;
  folded.toUTF8String(key);
  return key;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) { return compareIgnoringCase(a, b) == 0; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string quoteCSVIfNeeded(std::string_view value) {
  std::string doubled;
  doubled.reserve(value.size() + 2);
  for (char c : value) {
    if (c == '"') doubled.push_back('"');
    doubled.push_back(c);
  }
  if (doubled.find_first_of(",\"") == std::string::npos) return doubled;
  return "\"" + doubled + "\"";
}

std::optional<std::vector<std::string>> parseCSVLine(std::string_view line) {
  enum class State { outside, insideQuotes, quoteInsideQuotes };
  std::vector<std::string> fields;
  std::string buffer;
  State state = State::outside;
  // A quoted field counts even when it is empty ("" is an empty field).
  bool fieldWasQuoted = false;
  // A comma has just closed a field: the line has a last field even if
  // nothing follows. Only spaces keep that open, so a line that ends in a
  // comma and a tab (a spreadsheet's padding) has no extra empty field.
  bool pending = false;
  auto closeField = [&] {
    fields.push_back(trimmed(buffer));
    buffer.clear();
    fieldWasQuoted = false;
    pending = true;
  };
  for (char c : line) {
    if (c == '\r') continue;
    switch (state) {
      case State::outside:
        if (c == ',') {
          closeField();
        } else if (c == '"') {
          // A quote inside an unquoted field opens quotes; what came before
          // stays part of the field.
          fieldWasQuoted = true;
          pending = false;
          state = State::insideQuotes;
        } else {
          buffer.push_back(c);
          pending = pending && c == ' ';
        }
        break;
      case State::insideQuotes:
        if (c == '"') {
          state = State::quoteInsideQuotes;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::quoteInsideQuotes:
        if (c == '"') {
          buffer.push_back('"');
          state = State::insideQuotes;
        } else if (c == ',') {
          closeField();
          state = State::outside;
        } else {
          buffer.push_back(c);
          pending = false;
          state = State::outside;
        }
        break;
    }
  }
  if (state == State::insideQuotes) return std::nullopt;
  std::string last = trimmed(buffer);
  if (pending || fieldWasQuoted || !last.empty()) fields.push_back(std::move(last));
  return fields;
}

std::string usersCSVText(const std::vector<ZRKConfiguredUser>& users) {
  std::vector<const ZRKConfiguredUser*> sorted;
  sorted.reserve(users.size());
  for (const auto& user : users) sorted.push_back(&user);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ZRKConfiguredUser* a, const ZRKConfiguredUser* b) {
    return ZRKConfiguredUser::userSorter(*a, *b) < 0;
  });
  std::string text = std::string(kCSVUserNameColumn) + "," + std::string(kCSVDisplayNameColumn) + "\n";
  for (const ZRKConfiguredUser* user : sorted) {
    text += quoteCSVIfNeeded(user->userName()) + "," + quoteCSVIfNeeded(user->displayName()) + "\n";
  }
  return text;
}

CSVUserFile parseCSVUserFile(std::string_view text, std::optional<std::string_view> fallbackPassword,
                             const std::function<bool(std::string_view userName)>& existingUser) {
  CSVUserFile file;
  auto refuse = [&](std::string message) {
    file.ok = false;
    file.error = std::move(message);
    file.users.clear();
    return file;
  };
  // Spreadsheet programs often begin UTF-8 files with a byte-order mark;
  // left in place it would hide the first column's name.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  std::size_t headerFieldCount = 0;
  bool haveHeader = false;
  int userNameIndex = -1, displayNameIndex = -1, passwordIndex = -1;
  std::unordered_set<std::string> namesSeen;

  int lineNumber = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    // Only a line with nothing at all is skipped. A lone carriage return is
    // a line without fields, as a line of spaces is, and the field count
    // refuses it: an import stops rather than guess what a line held.
    if (line.empty()) continue;

    const std::optional<std::vector<std::string>> fields = parseCSVLine(line);
    if (!fields) return refuse("Format error on line " + std::to_string(lineNumber) + ", missing end quote");

    if (lineNumber == 1) {
      for (std::size_t i = 0; i < fields->size(); ++i) {
        const std::string& name = (*fields)[i];
        const int index = static_cast<int>(i);
        if (userNameIndex < 0 && sameIgnoringCase(name, kCSVUserNameColumn))
          userNameIndex = index;
        else if (displayNameIndex < 0 && sameIgnoringCase(name, kCSVDisplayNameColumn))
          displayNameIndex = index;
        else if (passwordIndex < 0 && sameIgnoringCase(name, kCSVPasswordColumn))
          passwordIndex = index;
      }
      if (userNameIndex < 0 || displayNameIndex < 0) {
        return refuse("CSV header does not contain all of the required fields '" + std::string(kCSVUserNameColumn) +
                      "," + std::string(kCSVDisplayNameColumn) + "'");
      }
      auto column = [&](int index, int type, bool required) {
        file.columns.emplace_back((*fields)[static_cast<std::size_t>(index)], index, type, required);
      };
      column(userNameIndex, CSVHelper::userName, true);
      column(displayNameIndex, CSVHelper::displayName, true);
      if (passwordIndex >= 0) column(passwordIndex, CSVHelper::password, false);
      file.hasPasswordColumn = passwordIndex >= 0;
      headerFieldCount = fields->size();
      haveHeader = true;
      continue;
    }

    if (!haveHeader || fields->size() != headerFieldCount) {
      return refuse("Format error on line " + std::to_string(lineNumber) + ", expected " +
                    std::to_string(headerFieldCount) + " values, got " + std::to_string(fields->size()) + " values");
    }
    CSVUserLine user;
    user.lineNumber = lineNumber;
    user.userName = stripControlAndFormat((*fields)[static_cast<std::size_t>(userNameIndex)]);
    user.displayName = stripControlAndFormat((*fields)[static_cast<std::size_t>(displayNameIndex)]);
    if (passwordIndex >= 0) user.password = (*fields)[static_cast<std::size_t>(passwordIndex)];

    if (!namesSeen.insert(caseFoldKey(user.userName)).second) {
      return refuse("Duplicate user name '" + user.userName + "' found on line " + std::to_string(lineNumber));
    }
    const std::optional<std::string_view> password =
        user.password ? std::optional<std::string_view>(*user.password) : fallbackPassword;
    if (codePointCount(user.userName) < 2 || (password && codePointCount(*password) < 4)) {
      return refuse("Length error on line " + std::to_string(lineNumber) +
                    ", User Name must be at least 2 characters and Passwords must be at least 4 characters long");
    }
    // An import without a reference user is the command line's (the window
    // always has one selected), hence the option named here.
    if (!password && !(existingUser && existingUser(user.userName))) {
      return refuse("Password missing on line " + std::to_string(lineNumber) + ", '" + user.userName +
                    "' is a new user and needs a password: add a Password column to the file, or name a reference "
                    "user (--reference-user NAME) whose password the new users take");
    }
    file.users.push_back(std::move(user));
  }
  file.ok = true;
  return file;
}

}  // namespace talvo
