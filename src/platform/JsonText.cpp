#include "platform/JsonText.h"

#include <algorithm>
#include <cstdint>

namespace talvo {

using json = nlohmann::json;

std::string sanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        valid = false;
      else
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (valid) {
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        valid = false;
    }
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

namespace {

// "line L, column C" of the byte at `offset` (counted from 1, as the parser
// counts), columns in characters.
std::string placeOf(std::string_view text, std::size_t offset) {
  const std::size_t end = std::min(offset > 0 ? offset - 1 : 0, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::string toJsonText(const json& value, bool pretty) {
  return value.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parseJsonText(std::string_view text, std::string* error, JsonLimits limits) {
  auto fail = [&](std::string message) -> std::optional<json> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  if (text.size() > limits.maxBytes) return fail("the file is too large");
  // Depth is checked before parsing so that hostile nesting cannot exhaust
  // the stack of the recursive parser, and the count of values (at most one
  // more than the commas and opening brackets) so that it cannot exhaust the
  // memory.
  std::size_t depth = 0;
  std::size_t values = 1;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > limits.maxDepth) return fail("the content is nested too deeply");
      ++values;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ',') {
      ++values;
    }
  }
  if (values > limits.maxValues) return fail("the content holds too many values");
  const std::string clean = sanitizeUtf8(text);
  // The parser's own messages quote the text around the fault, and the
  // files read here hold passwords and keys: the error, which reaches logs
  // and alerts, tells only where the fault is.
  try {
    return json::parse(clean);
  } catch (const json::parse_error& e) {
    return fail("not valid JSON (syntax error at " + placeOf(clean, e.byte) + ")");
  } catch (const json::exception&) {
    return fail("not valid JSON (a number is out of range)");
  }
}

}  // namespace talvo
