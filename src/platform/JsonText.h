#pragma once

// JSON text as the server reads and writes it, for the preferences store,
// the configuration file, the service settings and the backup upload alike:
// invalid UTF-8 is replaced, never thrown on, and text from a file or a peer
// is bounded in size and nesting before the recursive parser sees it.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

struct JsonLimits {
  std::size_t maxBytes = 64u << 20;
  std::size_t maxDepth = 64;
  // Parsed values cost tens of bytes each however short their text: a file
  // of empty lists within the size limit would take gigabytes. The largest
  // configuration the editor allows holds some 60 000 values (memberships
  // travel as archived data).
  std::size_t maxValues = 2'000'000;
};

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// Serialises; invalid UTF-8 inside strings is replaced, never thrown on.
std::string toJsonText(const nlohmann::json& value, bool pretty = false);
// Parses text from a file or a peer: invalid UTF-8 replaced first; too large,
// too deeply nested input or one of too many values is refused. nullopt with `error` set on failure;
// the error tells where the text is at fault but never quotes it (it may be
// a password).
std::optional<nlohmann::json> parseJsonText(std::string_view text, std::string* error = nullptr,
                                            JsonLimits limits = {});

}  // namespace talvo
