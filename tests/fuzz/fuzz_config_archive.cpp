// Reads bytes as a keyed archive, the form every stored record takes: the
// JSON text is parsed as the store and the configuration file parse it, then
// decoded as a root record and a root list of every record type, and each
// record's keys are read through every accessor of the unarchiver.
//
// Checked: a decoded record's deep copy (encode, then decode) equals it, as
// a copy must; data read from base64 encodes and decodes back to the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/KeyedArchive.h"
#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"
#include "model/ZRKConfiguredUserGroup.h"
#include "model/ZRKUserPreference.h"

namespace talvo {
namespace {

using json = nlohmann::json;

template <Archivable T>
void checkCopy(const T& record) {
  if (!(deepCopy(record) == record)) __builtin_trap();
}

// Every accessor on every key of one record's fields.
void readEveryKey(const json& fields) {
  if (!fields.is_object()) return;
  const KeyedUnarchiver coder(fields);
  (void)coder.className();
  for (const auto& [key, value] : fields.items()) {
    (void)value;
    (void)coder.containsValueForKey(key);
    (void)coder.decodeInt32(key);
    (void)coder.decodeInt64(key);
    (void)coder.decodeUInt64(key);
    (void)coder.decodeBool(key);
    (void)coder.decodeDouble(key);
    (void)coder.decodeIntegerIfPresent(key);
    (void)coder.decodeString(key);
    (void)coder.decodeDate(key);
    (void)coder.decodeStringArray(key);
    if (const std::optional<Bytes> data = coder.decodeData(key)) {
      if (base64Decode(base64Encode(*data)) != *data) __builtin_trap();
    }
  }
}

template <Archivable T>
void decodeAs(const json& archive) {
  if (const std::optional<T> record = unarchiveRootObject<T>(archive)) checkCopy(*record);
  if (const std::optional<std::vector<T>> records = unarchiveRootArray<T>(archive)) {
    for (const T& record : *records) checkCopy(record);
  }
}

}  // namespace
}  // namespace talvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<json> archive = parseJsonText(text);
  if (!archive) return 0;

  decodeAs<ZRKConfiguredUser>(*archive);
  decodeAs<ZRKConfiguredUserGroup>(*archive);
  decodeAs<ZRKConfiguredChannel>(*archive);
  decodeAs<ZRKConfiguredGroup>(*archive);
  decodeAs<ZRKConfiguredPF>(*archive);
  decodeAs<ZRKUserPreference>(*archive);

  // The raw accessors, on the root record's fields and on each listed one.
  if (const json* root = unwrapRoot(*archive); root && root->is_object()) {
    if (auto it = root->find("obj"); it != root->end()) readEveryKey(*it);
    if (auto it = root->find("array"); it != root->end() && it->is_array()) {
      for (const json& item : *it) {
        if (item.is_object()) {
          if (auto obj = item.find("obj"); obj != item.end()) readEveryKey(*obj);
        }
      }
    }
  } else {
    readEveryKey(*archive);
  }
  return 0;
}
