#pragma once

// The whole configuration as one value: five keyed archives (root archives,
// exactly as the preferences store holds them under its five keys).
//
// The configuration file ("*.talvo") and the online backup carry it as one
// root archive whose root object is of class "ConfigurationDictionary" and
// whose keys "userData", "prefData", "chanData", "groupData" and "pfData"
// each hold a whole root archive:
//   {"$archive": "talvo-keyed", "$version": 1,
//    "$root": {"obj": {"$class": "ConfigurationDictionary",
//                      "userData": {"$archive": ..., "$root": {"array": [...]}},
//                      "prefData": {"$archive": ..., "$root": {"obj": {...}}}, ...}}}
//
// A dictionary that comes from outside (a file, a download) is read
// strictly: it is refused as a whole, with a clear error, when it is not
// valid UTF-8, too large or too deeply nested, has the wrong root type,
// holds a record of an unknown type, more records than the configuration
// can hold, or record numbers outside their range or twice. A missing
// archive is not an error: the restore falls back for it (except "userData",
// without which there is nothing to restore).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"
#include "model/ZRKUserPreference.h"

namespace talvo {

inline constexpr const char* kUserDataKey = "userData";
inline constexpr const char* kPrefDataKey = "prefData";
inline constexpr const char* kChanDataKey = "chanData";
inline constexpr const char* kGroupDataKey = "groupData";
inline constexpr const char* kPfDataKey = "pfData";
inline constexpr const char* kConfigurationDictionaryClass = "ConfigurationDictionary";

// A configuration file larger than this is refused unread. The largest
// configuration the editor allows (1024 users, each in all 64 groups) makes
// a file of about 41 MB; an export never writes more than this either.
inline constexpr std::size_t kMaxConfigurationFileBytes = 128u << 20;
// Deeper nesting than any record needs is refused before parsing.
inline constexpr std::size_t kMaxConfigurationDepth = 32;

struct ConfigurationDictionary {
  std::optional<nlohmann::json> userData;
  std::optional<nlohmann::json> prefData;
  std::optional<nlohmann::json> chanData;
  std::optional<nlohmann::json> groupData;
  std::optional<nlohmann::json> pfData;

  bool operator==(const ConfigurationDictionary&) const = default;
};

// The records of a dictionary; an archive that was missing stays nullopt.
struct DecodedConfiguration {
  std::optional<std::vector<ZRKConfiguredUser>> users;
  // One entry per user, in order: the text fields ("userName", "password")
  // that the archive holds as something else than text, which the decoder
  // replaced by an empty text. Empty for most users.
  std::vector<std::vector<std::string>> userFieldsNotText;
  std::optional<ZRKUserPreference> preference;
  std::optional<std::vector<ZRKConfiguredChannel>> channels;
  std::optional<std::vector<ZRKConfiguredGroup>> groups;
  std::optional<std::vector<ZRKConfiguredPF>> feeds;
};

// The file form (a root archive) and its text.
nlohmann::json configurationDictionaryToJson(const ConfigurationDictionary& dictionary);
std::string configurationFileText(const ConfigurationDictionary& dictionary);

// Reads the file form. Checks the outer shape only; decodeConfiguration
// checks the records.
std::optional<ConfigurationDictionary> configurationDictionaryFromJson(const nlohmann::json& value,
                                                                       std::string* error = nullptr);
// Reads the file text: invalid UTF-8, too large or too deep is refused.
std::optional<ConfigurationDictionary> configurationDictionaryFromText(std::string_view text,
                                                                       std::string* error = nullptr);

// Why the import would refuse `dictionary` written as `fileText` (its
// configurationFileText): too large, or records it cannot decode. nullopt
// when it would be accepted. An export or an upload checks this first, so
// that no copy is made that could never be restored.
std::optional<std::string> configurationReadBackRefusal(const ConfigurationDictionary& dictionary,
                                                        std::string_view fileText);

// Decodes every present archive strictly (see the head of this file).
std::optional<DecodedConfiguration> decodeConfiguration(const ConfigurationDictionary& dictionary,
                                                        std::string* error = nullptr);

}  // namespace talvo
