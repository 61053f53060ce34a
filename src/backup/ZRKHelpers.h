#pragma once

// The machine identity that names this server to the backup service, the
// request signature shared with that service, and the URL encodings its
// requests use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

class ZRKHelpers {
 public:
  // The machine serial in upper case: services.json's "machine.serial" when
  // set, else a stable identity of this machine (the same across restarts)
  // derived from its machine id. none when neither exists.
  static std::optional<std::string> thisMacID(std::string_view configuredSerial = {});
  // The same, reading the machine id from the first readable file of
  // `machineIdFiles` (tests point it at their own files).
  static std::optional<std::string> thisMacID(std::string_view configuredSerial,
                                              const std::vector<std::filesystem::path>& machineIdFiles);

  // HMAC-SHA256 of `data` keyed with the UTF-8 bytes of `key`, as standard
  // Base64 with padding and no line breaks (44 characters).
  static std::string hmacForKeyAndData(std::string_view key, std::span<const std::uint8_t> data);
  static std::string hmacForKeyAndData(std::string_view key, std::string_view data);
};

// Where the machine id lives on Linux, in the order tried.
std::vector<std::filesystem::path> defaultMachineIdFiles();

// Compares two signatures without leaking through timing where they differ.
bool signaturesMatch(std::string_view expected, std::string_view received);

// Percent-encodes every byte outside the characters allowed in a URL host
// (letters, digits and "-._~!$&'()*+,;=:[]"). Used for the machine serial of
// the upload body, whose form the service reads.
std::string percentEncodeHostCharacters(std::string_view text);
// Percent-encodes every byte but the unreserved characters (letters, digits
// and "-._~"), so that a value placed in a query can never add or change a
// parameter of it.
std::string percentEncodeQueryValue(std::string_view text);

}  // namespace talvo
