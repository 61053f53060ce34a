#pragma once

// Helpers for the record tests: hand-built archives with missing keys and
// wrong types, and round trips through the archive's text form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/KeyedArchive.h"

namespace talvo::records_test {

using json = nlohmann::json;

inline json i32(std::int32_t v) { return json{{"i32", v}}; }
inline json i64(std::int64_t v) { return json{{"i64", v}}; }
inline json u64(std::uint64_t v) { return json{{"u64", v}}; }
inline json boolean(bool v) { return json{{"bool", v}}; }
inline json str(const std::string& v) { return json{{"str", v}}; }
inline json data(const Bytes& v) { return json{{"data", base64Encode(v)}}; }

// Decodes a record from its keys (tagged values), as a load would.
template <class T>
T decodeFields(json fields) {
  fields["$class"] = T::kArchiveClass;
  return T::initWithCoder(KeyedUnarchiver(fields));
}

// The record's keys as it encodes them.
template <class T>
json encodeFields(const T& record) {
  KeyedArchiver coder;
  record.encodeWithCoder(coder);
  return coder.fields();
}

// A list archived as a root archive, written as text, read back and decoded.
template <class T>
std::vector<T> roundTripThroughText(const std::vector<T>& records) {
  const std::string text = toJsonText(archiveRootArray(records));
  std::optional<json> parsed = parseJsonText(text);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return {};
  std::optional<std::vector<T>> decoded = unarchiveRootArray<T>(*parsed);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(std::vector<T>{});
}

template <class T>
T roundTripThroughText(const T& record) {
  std::vector<T> decoded = roundTripThroughText(std::vector<T>{record});
  EXPECT_EQ(decoded.size(), 1u);
  return decoded.empty() ? T::initWithCoder(KeyedUnarchiver(json::object())) : decoded.front();
}

}  // namespace talvo::records_test
