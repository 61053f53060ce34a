/*
 * Converts the configuration between its in-memory dictionary of five root archives and the single
 * root archive written to files, and checks a dictionary from outside before its records are used.
 * Reading runs configurationDictionaryFromText, then configurationDictionaryFromJson for the outer
 * shape, then decodeConfiguration. decodeConfiguration checks each present archive's raw JSON with
 * the helpers in the anonymous namespace before unarchiving it, and checks record numbers after.
 * configurationReadBackRefusal runs the same decode over a dictionary about to be written. Every
 * check stops at the first fault and reports one message through the optional error pointer.
 */
#include "model/ConfigurationDictionary.h"

#include <array>
#include <set>

#include "model/KeyedArchive.h"

namespace talvo {

namespace {

using json = nlohmann::json;

// The cap on records in 'userData': one more than ZRKConfiguredUser::kMaxUserID.
constexpr std::size_t kMaxUserRecords = ZRKConfiguredUser::kMaxUserID + 1;

// Writes the message only when the caller passed an error pointer, and always returns false so
// that a check can end with `return fail(...)`. Callers that return nullopt call it only for the
// message and ignore the result.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// The fields of a tagged record ({"obj": {...}}), or nullptr.
const json* recordFields(const json& tagged) {
  // A tagged record has exactly one key, so an object with a second key beside "obj" is rejected
  // rather than read in part.
  if (!tagged.is_object() || tagged.size() != 1) return nullptr;
  auto it = tagged.find("obj");
  if (it == tagged.end() || !it->is_object()) return nullptr;
  return &*it;
}

// An empty text stands for a missing or non-text "$class", and it matches no expected class.
std::string classOf(const json& fields) {
  auto it = fields.find("$class");
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record's class must be the expected one: a decoder would otherwise skip
// the record silently and the restore would lose it without a word.
bool checkRecord(const json& tagged, std::string_view expectedClass, const std::string& where, std::string* error) {
  const json* fields = recordFields(tagged);
  if (!fields) return fail(error, where + " holds an entry that is not a record");
  const std::string name = classOf(*fields);
  if (name != expectedClass) {
    // The unknown class name comes from the input, so it goes through sanitizeUtf8 before it
    // enters the error text.
    return fail(error, where + " holds a record of the unknown type '" + sanitizeUtf8(name) + "'");
  }
  return true;
}

// The elements of a root archive whose root is a list.
const json* rootListItems(const json& archive, const std::string& where, std::string* error) {
  const json* root = unwrapRoot(archive);
  if (!root) {
    fail(error, where + " is not an archive");
    return nullptr;
  }
  // The root must be an object with the single key "array" holding a JSON array. An object root,
  // such as a preference record, is refused here.
  if (!root->is_object() || root->size() != 1 || !root->contains("array") || !(*root)["array"].is_array()) {
    fail(error, where + " does not hold a list");
    return nullptr;
  }
  return &(*root)["array"];
}

bool checkList(const json& archive, std::string_view expectedClass, std::size_t maxCount, const std::string& where,
               std::string* error) {
  // rootListItems has already written its error when it returns null.
  const json* items = rootListItems(archive, where, error);
  if (!items) return false;
  // The count is checked before any record, so an oversized list fails with its count even when
  // its records are also damaged.
  if (items->size() > maxCount) {
    return fail(error, where + " holds " + std::to_string(items->size()) + " records, more than the " +
                           std::to_string(maxCount) + " a configuration can have");
  }
  for (const json& item : *items) {
    if (!checkRecord(item, expectedClass, where, error)) return false;
  }
  return true;
}

// A user's memberships are a nested archive inside a data value; the user
// decoder would drop damaged ones silently.
bool checkMemberships(const json& userTagged, std::string* error) {
  // Only called on items that checkList has accepted, so recordFields cannot return null here. A
  // user without a "groups" key has no memberships and passes.
  const json& fields = *recordFields(userTagged);
  auto it = fields.find("groups");
  if (it == fields.end()) return true;
  const std::string where = "A user's group memberships";
  if (!it->is_object() || !it->contains("data") || !(*it)["data"].is_string()) {
    return fail(error, where + " are not stored as data");
  }
  const std::optional<Bytes> bytes = base64Decode((*it)["data"].get_ref<const std::string&>());
  if (!bytes) return fail(error, where + " are not valid base64");
  // The decoded bytes are viewed as text in place. A text that sanitizeUtf8 would change is not
  // valid UTF-8, and it is refused instead of repaired.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (sanitizeUtf8(text) != text) return fail(error, where + " are not valid UTF-8");
  std::string why;
  const std::optional<json> archive =
      parseJsonText(text, &why, JsonLimits{kMaxConfigurationFileBytes, kMaxConfigurationDepth});
  if (!archive) return fail(error, where + " cannot be read: " + why);
  return checkList(*archive, ZRKConfiguredUserGroup::kArchiveClass, ZRKConfiguredGroup::kMaxGroups, where, error);
}

// Numbers identify channels, groups and feeds everywhere else; one outside
// its range or used twice would be unaddressable or index out of bounds.
template <class Record, class NumberOf>
bool checkNumbers(const std::vector<Record>& records, NumberOf numberOf, int low, int high, const std::string& what,
                  std::string* error) {
  // The set holds each number already seen, and insert returning false marks a duplicate. Example:
  // channels numbered 0, 3, 3 all pass the range check, then the third fails with "Channel number
  // 3 is used twice".
  std::set<int> seen;
  for (const Record& record : records) {
    const int number = numberOf(record);
    if (number < low || number > high) {
      return fail(error, what + " number " + std::to_string(number) + " is outside " + std::to_string(low) + ".." +
                             std::to_string(high));
    }
    if (!seen.insert(number).second) return fail(error, what + " number " + std::to_string(number) + " is used twice");
  }
  return true;
}

// The text fields of a user record that hold another type: the decoder
// falls back to an empty text for them, which says nothing of why.
std::vector<std::string> userFieldsNotText(const json& userTagged) {
  std::vector<std::string> fieldsNotText;
  const json* fields = recordFields(userTagged);
  if (!fields) return fieldsNotText;
  // An absent key is skipped. Only a present value that is not a {"str": text} object is reported.
  for (const char* key : {"userName", "password"}) {
    auto it = fields->find(key);
    if (it == fields->end()) continue;
    // Text is stored as {"str": "..."}. A bare number, a list, or {"str": 5} all count as not
    // text.
    const bool isText = it->is_object() && it->size() == 1 && it->contains("str") && (*it)["str"].is_string();
    if (!isText) fieldsNotText.emplace_back(key);
  }
  return fieldsNotText;
}

}  // namespace

// Only the archives that are present become keys. A nullopt archive leaves its key out, and the
// reader then treats it as missing rather than as an error.
json configurationDictionaryToJson(const ConfigurationDictionary& dictionary) {
  json fields = json::object();
  fields["$class"] = kConfigurationDictionaryClass;
  const std::array<std::pair<const char*, const std::optional<json>*>, 5> entries{{
      {kUserDataKey, &dictionary.userData},
      {kPrefDataKey, &dictionary.prefData},
      {kChanDataKey, &dictionary.chanData},
      {kGroupDataKey, &dictionary.groupData},
      {kPfDataKey, &dictionary.pfData},
  }};
  for (const auto& [key, value] : entries) {
    if (*value) fields[key] = **value;
  }
  return wrapRoot(json{{"obj", std::move(fields)}});
}

std::string configurationFileText(const ConfigurationDictionary& dictionary) {
  return toJsonText(configurationDictionaryToJson(dictionary), true) + "\n";
}

// Checks the outer shape only: the archive wrapper, a root record of the dictionary class, and
// that each present key holds a root archive itself. The inner archives are copied unchanged, and
// keys other than the five are ignored.
std::optional<ConfigurationDictionary> configurationDictionaryFromJson(const json& value, std::string* error) {
  const json* root = unwrapRoot(value);
  if (!root) {
    // unwrapRoot also returns null for a version above the one this reader knows, hence the
    // mention of a newer version.
    fail(error, "This is not a Talvo configuration, or it was written by a newer version");
    return std::nullopt;
  }
  const json* fields = recordFields(*root);
  if (!fields || classOf(*fields) != kConfigurationDictionaryClass) {
    fail(error, "The archive does not hold a configuration");
    return std::nullopt;
  }
  ConfigurationDictionary dictionary;
  const std::array<std::pair<const char*, std::optional<json>*>, 5> entries{{
      {kUserDataKey, &dictionary.userData},
      {kPrefDataKey, &dictionary.prefData},
      {kChanDataKey, &dictionary.chanData},
      {kGroupDataKey, &dictionary.groupData},
      {kPfDataKey, &dictionary.pfData},
  }};
  for (const auto& [key, target] : entries) {
    auto it = fields->find(key);
    if (it == fields->end()) continue;
    // Each present key must hold a wrapped root archive. Its records are left for
    // decodeConfiguration.
    if (!unwrapRoot(*it)) {
      fail(error, std::string("'") + key + "' is not an archive");
      return std::nullopt;
    }
    *target = *it;
  }
  return dictionary;
}

std::optional<ConfigurationDictionary> configurationDictionaryFromText(std::string_view text, std::string* error) {
  // Checked before any other work, so an oversized text is never scanned or parsed. The message
  // gives the limit in MiB: 128 << 20 shifted right by 20 is 128.
  if (text.size() > kMaxConfigurationFileBytes) {
    fail(error,
         "The configuration is too large (more than " + std::to_string(kMaxConfigurationFileBytes >> 20) + " MiB)");
    return std::nullopt;
  }
  // Replacing bad bytes would quietly change passwords and names; a file
  // that is not UTF-8 is damaged or not ours.
  if (sanitizeUtf8(text) != text) {
    fail(error, "The configuration is not valid UTF-8 text");
    return std::nullopt;
  }
  std::string why;
  // The parser enforces the byte and depth limits itself. `why` receives its reason, which becomes
  // the tail of the error.
  const std::optional<json> parsed =
      parseJsonText(text, &why, JsonLimits{kMaxConfigurationFileBytes, kMaxConfigurationDepth});
  if (!parsed) {
    fail(error, "The configuration cannot be read: " + why);
    return std::nullopt;
  }
  return configurationDictionaryFromJson(*parsed, error);
}

// Each archive is checked in two stages. First its raw JSON is checked: list shape, count, record
// class, and for users their nested memberships. Then, for channels, groups and feeds, the numbers
// of the decoded records are checked, since those exist only after decoding. A missing archive
// leaves its member nullopt.
std::optional<DecodedConfiguration> decodeConfiguration(const ConfigurationDictionary& dictionary, std::string* error) {
  DecodedConfiguration decoded;
  if (dictionary.userData) {
    const std::string where = "'userData'";
    if (!checkList(*dictionary.userData, ZRKConfiguredUser::kArchiveClass, kMaxUserRecords, where, error))
      return std::nullopt;
    // checkList has just succeeded, so rootListItems returns the list here and the loop sees the
    // items the unarchiver reads next. userFieldsNotText adds one entry per item, empty when both
    // fields are text.
    for (const json& item : *rootListItems(*dictionary.userData, where, error)) {
      if (!checkMemberships(item, error)) return std::nullopt;
      decoded.userFieldsNotText.push_back(userFieldsNotText(item));
    }
    decoded.users = unarchiveRootArray<ZRKConfiguredUser>(*dictionary.userData);
  }
  if (dictionary.prefData) {
    // The preference is a single record, not a list, so its root is checked directly with
    // checkRecord.
    const json* root = unwrapRoot(*dictionary.prefData);
    if (!root) {
      fail(error, "'prefData' is not an archive");
      return std::nullopt;
    }
    if (!checkRecord(*root, ZRKUserPreference::kArchiveClass, "'prefData'", error)) return std::nullopt;
    decoded.preference = unarchiveRootObject<ZRKUserPreference>(*dictionary.prefData);
  }
  if (dictionary.chanData) {
    if (!checkList(*dictionary.chanData, ZRKConfiguredChannel::kArchiveClass, ZRKConfiguredChannel::kMaxChannels,
                   "'chanData'", error))
      return std::nullopt;
    decoded.channels = unarchiveRootArray<ZRKConfiguredChannel>(*dictionary.chanData);
    if (!checkNumbers(
            *decoded.channels, [](const ZRKConfiguredChannel& c) { return c.channelNumber(); }, 0,
            ZRKConfiguredChannel::kMaxChannels - 1, "Channel", error))
      return std::nullopt;
  }
  if (dictionary.groupData) {
    if (!checkList(*dictionary.groupData, ZRKConfiguredGroup::kArchiveClass, ZRKConfiguredGroup::kMaxGroups,
                   "'groupData'", error))
      return std::nullopt;
    decoded.groups = unarchiveRootArray<ZRKConfiguredGroup>(*dictionary.groupData);
    if (!checkNumbers(
            *decoded.groups, [](const ZRKConfiguredGroup& g) { return g.groupNumber(); }, 0,
            ZRKConfiguredGroup::kMaxGroups - 1, "Group", error))
      return std::nullopt;
  }
  if (dictionary.pfData) {
    if (!checkList(*dictionary.pfData, ZRKConfiguredPF::kArchiveClass, ZRKConfiguredPF::kMaxFeeds, "'pfData'", error))
      return std::nullopt;
    decoded.feeds = unarchiveRootArray<ZRKConfiguredPF>(*dictionary.pfData);
    // Feed numbers run from 1 to kMaxFeeds. Channels and groups run from 0 to their maximum minus
    // one.
    if (!checkNumbers(
            *decoded.feeds, [](const ZRKConfiguredPF& f) { return f.pfNumber(); }, 1, ZRKConfiguredPF::kMaxFeeds,
            "Program feed", error))
      return std::nullopt;
  }
  return decoded;
}

}  // namespace talvo

namespace talvo {

std::optional<std::string> configurationReadBackRefusal(const ConfigurationDictionary& dictionary,
                                                        std::string_view fileText) {
  // The same limit as configurationDictionaryFromText, so a text the import would refuse unread is
  // refused here too.
  if (fileText.size() > kMaxConfigurationFileBytes) {
    return "The configuration is too large to be read back (more than " +
           std::to_string(kMaxConfigurationFileBytes >> 20) + " MiB)";
  }
  // A damaged store can load records that a file may not hold (a group
  // without a number, two channels with one).
  std::string refusal;
  // The decoded records are discarded. Only whether decoding succeeds, and its message, matter.
  if (!decodeConfiguration(dictionary, &refusal)) {
    return "The configuration could not be read back from the file: " + refusal;
  }
  return std::nullopt;
}

}  // namespace talvo
