#pragma once

// The keyed archive: how every record is stored. A record encodes to a JSON
// object key by key, each value tagged with its type, so that int32, int64,
// bool, text, date, data, arrays and nested records keep their types and an
// absent key stays distinct from an empty value. Decoding starts from a
// default record and falls back key by key, as each record defines.
//
// Wire form of one tagged value (a JSON object with one tag key):
//   {"i32": 5} {"i64": 5} {"u64": 5} {"bool": true} {"real": 0.5} {"str": "x"}
//   {"date": <seconds since 1970-01-01 UTC, as a number>} {"data": "<base64>"}
//   {"array": [<tagged>, ...]}
//   {"obj": {"$class": "ZRKConfiguredUser", "<key>": <tagged>, ...}}
// A root archive is {"$archive": "talvo-keyed", "$version": 1, "$root": <tagged>}.
//
// One serializer serves the preferences store, the configuration file and the
// backup upload.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JsonText.h"

namespace talvo {

using Date = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

class KeyedArchiver;
class KeyedUnarchiver;

// A record is archivable when it names its class and can encode itself and
// decode a fresh instance from an archive.
template <class T>
concept Archivable = requires(const T& record, KeyedArchiver& out, const KeyedUnarchiver& in) {
  { T::kArchiveClass } -> std::convertible_to<std::string_view>;
  record.encodeWithCoder(out);
  { T::initWithCoder(in) } -> std::same_as<T>;
};

class KeyedArchiver {
 public:
  void encodeInt32(std::string_view key, std::int32_t value);
  void encodeInt64(std::string_view key, std::int64_t value);
  void encodeUInt64(std::string_view key, std::uint64_t value);
  void encodeBool(std::string_view key, bool value);
  void encodeDouble(std::string_view key, double value);
  void encodeString(std::string_view key, std::string_view value);
  void encodeDate(std::string_view key, Date value);
  void encodeData(std::string_view key, const Bytes& value);
  void encodeStringArray(std::string_view key, const std::vector<std::string>& values);

  template <Archivable T>
  void encodeObject(std::string_view key, const T& value) {
    fields_[std::string(key)] = taggedObject(value);
  }
  template <Archivable T>
  void encodeObjectArray(std::string_view key, const std::vector<T>& values) {
    fields_[std::string(key)] = taggedArray(values);
  }

  // The record's object, "$class" included once set by taggedObject.
  nlohmann::json& fields() { return fields_; }

  template <Archivable T>
  static nlohmann::json taggedObject(const T& value) {
    KeyedArchiver inner;
    inner.fields_["$class"] = std::string(T::kArchiveClass);
    value.encodeWithCoder(inner);
    return nlohmann::json{{"obj", std::move(inner.fields_)}};
  }
  template <Archivable T>
  static nlohmann::json taggedArray(const std::vector<T>& values) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& v : values) items.push_back(taggedObject(v));
    return nlohmann::json{{"array", std::move(items)}};
  }

 private:
  nlohmann::json fields_ = nlohmann::json::object();
};

// Reads one record's keys. Every accessor is total: an absent key or a value
// of another type gives the "absent" answer (0, NO, nullopt) and never throws.
class KeyedUnarchiver {
 public:
  explicit KeyedUnarchiver(const nlohmann::json& objectFields);

  bool containsValueForKey(std::string_view key) const;
  const std::string& className() const { return className_; }

  // Integer-like values (i32, i64, u64, bool) convert into each other the way
  // a keyed coder does: out-of-range values are clamped to the target type.
  std::int32_t decodeInt32(std::string_view key) const;
  std::int64_t decodeInt64(std::string_view key) const;
  std::uint64_t decodeUInt64(std::string_view key) const;
  bool decodeBool(std::string_view key) const;
  double decodeDouble(std::string_view key) const;
  // Present with a numeric or boolean value.
  std::optional<std::int64_t> decodeIntegerIfPresent(std::string_view key) const;

  std::optional<std::string> decodeString(std::string_view key) const;
  std::optional<Date> decodeDate(std::string_view key) const;
  std::optional<Bytes> decodeData(std::string_view key) const;
  // Elements that are not texts are skipped.
  std::optional<std::vector<std::string>> decodeStringArray(std::string_view key) const;

  template <Archivable T>
  std::optional<T> decodeObject(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    return decodeTaggedObject<T>(*v);
  }
  // Elements of another class, or not records at all, are skipped.
  template <Archivable T>
  std::optional<std::vector<T>> decodeObjectArray(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    return decodeTaggedArray<T>(*v);
  }

  template <Archivable T>
  static std::optional<T> decodeTaggedObject(const nlohmann::json& tagged) {
    if (!tagged.is_object()) return std::nullopt;
    auto it = tagged.find("obj");
    if (it == tagged.end() || !it->is_object()) return std::nullopt;
    KeyedUnarchiver inner(*it);
    if (inner.className() != T::kArchiveClass) return std::nullopt;
    return T::initWithCoder(inner);
  }
  template <Archivable T>
  static std::optional<std::vector<T>> decodeTaggedArray(const nlohmann::json& tagged) {
    if (!tagged.is_object()) return std::nullopt;
    auto it = tagged.find("array");
    if (it == tagged.end() || !it->is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(it->size());
    for (const auto& item : *it) {
      if (auto rec = decodeTaggedObject<T>(item)) out.push_back(std::move(*rec));
    }
    return out;
  }

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json* findTag(std::string_view key, const char* tag) const;

  const nlohmann::json& fields_;
  std::string className_;
};

// ---- Root archives -------------------------------------------------------

nlohmann::json wrapRoot(nlohmann::json tagged);
// The root's tagged value, or nullptr when `archive` is not a root archive.
const nlohmann::json* unwrapRoot(const nlohmann::json& archive);

template <Archivable T>
nlohmann::json archiveRootObject(const T& value) {
  return wrapRoot(KeyedArchiver::taggedObject(value));
}
template <Archivable T>
nlohmann::json archiveRootArray(const std::vector<T>& values) {
  return wrapRoot(KeyedArchiver::taggedArray(values));
}
// nullopt when the archive is damaged or holds another class.
template <Archivable T>
std::optional<T> unarchiveRootObject(const nlohmann::json& archive) {
  const nlohmann::json* root = unwrapRoot(archive);
  if (!root) return std::nullopt;
  return KeyedUnarchiver::decodeTaggedObject<T>(*root);
}
template <Archivable T>
std::optional<std::vector<T>> unarchiveRootArray(const nlohmann::json& archive) {
  const nlohmann::json* root = unwrapRoot(archive);
  if (!root) return std::nullopt;
  return KeyedUnarchiver::decodeTaggedArray<T>(*root);
}

// Deep copy is encode then decode, so a copy never shares state and passes
// through the same repairs as a load.
template <Archivable T>
T deepCopy(const T& value) {
  KeyedArchiver out;
  out.fields()["$class"] = std::string(T::kArchiveClass);
  value.encodeWithCoder(out);
  return T::initWithCoder(KeyedUnarchiver(out.fields()));
}
template <Archivable T>
std::vector<T> deepCopy(const std::vector<T>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(deepCopy(v));
  return out;
}

// ---- JSON text -----------------------------------------------------------

std::string base64Encode(const Bytes& data);
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace talvo
