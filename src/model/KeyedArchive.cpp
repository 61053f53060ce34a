/*
 * Writes and reads records as JSON in which each field is an object with one type tag ("i32",
 * "i64", "u64", "bool", "real", "str", "date", "data", "array") around its value. A root record or
 * list is wrapped in an outer object naming the archive form and version. KeyedArchiver fills a
 * fields object key by key. KeyedUnarchiver reads one back leniently: a missing key, a wrong tag
 * or an unreadable value yields 0, false or nullopt instead of an error, and integers are clamped
 * into the requested type. Data fields use OpenSSL's base64 block functions.
 */
#include "model/KeyedArchive.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>

namespace talvo {

namespace {

using json = nlohmann::json;

constexpr const char* kArchiveName = "talvo-keyed";
constexpr int kArchiveVersion = 1;

// Converts between integer types by saturating instead of wrapping. The first two branches handle
// mixed signedness, where a direct comparison would turn a negative value into a huge unsigned
// one; the last compares within one signedness. Example: an int64 of 5000000000 read as int32
// gives 2147483647.
template <class To, class From>
To clampTo(From v) {
  if constexpr (std::is_signed_v<From> && std::is_unsigned_v<To>) {
    if (v < 0) return 0;
    if (static_cast<std::make_unsigned_t<From>>(v) > std::numeric_limits<To>::max())
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else if constexpr (std::is_unsigned_v<From> && std::is_signed_v<To>) {
    if (v > static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    if (v < std::numeric_limits<To>::min()) return std::numeric_limits<To>::min();
    if (v > std::numeric_limits<To>::max()) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  }
}

// The integer carried by a tagged numeric or boolean value, widened so that
// every stored form converts; nullopt for anything else.
struct Integer {
  // Holds the value in whichever of s or u matches how the JSON number is stored; isUnsigned says
  // which.
  bool isUnsigned = false;
  std::int64_t s = 0;
  std::uint64_t u = 0;
};

std::optional<Integer> integerOf(const json& tagged) {
  if (!tagged.is_object() || tagged.size() != 1) return std::nullopt;
  auto it = tagged.begin();
  const std::string& tag = it.key();
  const json& v = it.value();
  // A boolean reads as 0 or 1, so the integer decoders also accept fields written with encodeBool.
  if (tag == "bool" && v.is_boolean()) return Integer{false, v.get<bool>() ? 1 : 0, 0};
  // The three integer tags are read interchangeably, so a field written as i64 can be decoded as
  // Int32, clamped. JSON parsed from text stores a non-negative integer as unsigned, which takes
  // the first path. A "real" tag is not an integer, so decodeInt32 returns 0 for it.
  if (tag == "i32" || tag == "i64" || tag == "u64") {
    if (v.is_number_unsigned()) return Integer{true, 0, v.get<std::uint64_t>()};
    if (v.is_number_integer()) return Integer{false, v.get<std::int64_t>(), 0};
  }
  return std::nullopt;
}

template <class T>
T integerAs(const Integer& i) {
  return i.isUnsigned ? clampTo<T>(i.u) : clampTo<T>(i.s);
}

}  // namespace

// ---- Archiver -------------------------------------------------------------

void KeyedArchiver::encodeInt32(std::string_view key, std::int32_t value) {
  // Each encode call replaces any earlier value under the same key.
  fields_[std::string(key)] = json{{"i32", value}};
}
void KeyedArchiver::encodeInt64(std::string_view key, std::int64_t value) {
  fields_[std::string(key)] = json{{"i64", value}};
}
void KeyedArchiver::encodeUInt64(std::string_view key, std::uint64_t value) {
  fields_[std::string(key)] = json{{"u64", value}};
}
void KeyedArchiver::encodeBool(std::string_view key, bool value) { fields_[std::string(key)] = json{{"bool", value}}; }
void KeyedArchiver::encodeDouble(std::string_view key, double value) {
  // JSON has no infinities or NaN; they are not meaningful in any record.
  fields_[std::string(key)] = json{{"real", std::isfinite(value) ? value : 0.0}};
}
void KeyedArchiver::encodeString(std::string_view key, std::string_view value) {
  // Text is stored after sanitizeUtf8, so the archive holds valid UTF-8 even when the value was
  // not. encodeStringArray does the same for each element.
  fields_[std::string(key)] = json{{"str", sanitizeUtf8(value)}};
}
void KeyedArchiver::encodeDate(std::string_view key, Date value) {
  // Dates are stored as seconds since the epoch with millisecond precision: 1500 ms is written as
  // 1.5, and anything finer is dropped by the cast.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(value.time_since_epoch()).count();
  fields_[std::string(key)] = json{{"date", static_cast<double>(ms) / 1000.0}};
}
void KeyedArchiver::encodeData(std::string_view key, const Bytes& value) {
  fields_[std::string(key)] = json{{"data", base64Encode(value)}};
}
void KeyedArchiver::encodeStringArray(std::string_view key, const std::vector<std::string>& values) {
  json items = json::array();
  for (const auto& v : values) items.push_back(json{{"str", sanitizeUtf8(v)}});
  fields_[std::string(key)] = json{{"array", std::move(items)}};
}

// ---- Unarchiver -----------------------------------------------------------

KeyedUnarchiver::KeyedUnarchiver(const json& objectFields) : fields_(objectFields) {
  // className_ stays empty when "$class" is missing or not text.
  if (fields_.is_object()) {
    auto it = fields_.find("$class");
    if (it != fields_.end() && it->is_string()) className_ = it->get<std::string>();
  }
}

const json* KeyedUnarchiver::find(std::string_view key) const {
  // Keys starting with '$' belong to the archive's own entries, such as "$class", so they never
  // read as fields. An empty key finds nothing either.
  if (!fields_.is_object() || key.empty() || key.front() == '$') return nullptr;
  auto it = fields_.find(std::string(key));
  if (it == fields_.end()) return nullptr;
  return &*it;
}

const json* KeyedUnarchiver::findTag(std::string_view key, const char* tag) const {
  const json* v = find(key);
  // A present value without the requested tag gives null, so each typed decoder treats it like a
  // missing key.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(tag);
  if (it == v->end()) return nullptr;
  return &*it;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::int64_t> KeyedUnarchiver::decodeIntegerIfPresent(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (auto i = integerOf(*v)) return integerAs<std::int64_t>(*i);
  return std::nullopt;
}

std::int32_t KeyedUnarchiver::decodeInt32(std::string_view key) const {
  const json* v = find(key);
  if (!v) return 0;
  if (auto i = integerOf(*v)) return integerAs<std::int32_t>(*i);
  return 0;
}
std::int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
  const json* v = find(key);
  if (!v) return 0;
  if (auto i = integerOf(*v)) return integerAs<std::int64_t>(*i);
  return 0;
}
std::uint64_t KeyedUnarchiver::decodeUInt64(std::string_view key) const {
  const json* v = find(key);
  // Like decodeInt64 but without clamping: a negative signed value keeps its bits, so -1 comes
  // back as 0xFFFFFFFFFFFFFFFF.
  if (!v) return 0;
  if (auto i = integerOf(*v)) {
    // A 64-bit mask stored through the signed path keeps its bits.
    return i->isUnsigned ? i->u : static_cast<std::uint64_t>(i->s);
  }
  return 0;
}
bool KeyedUnarchiver::decodeBool(std::string_view key) const {
  const json* v = find(key);
  if (!v) return false;
  // Any non-zero integer counts as true, so 2 and -1 both read as true.
  if (auto i = integerOf(*v)) return i->isUnsigned ? i->u != 0 : i->s != 0;
  return false;
}
double KeyedUnarchiver::decodeDouble(std::string_view key) const {
  // A real is read first. Integer-tagged or boolean fields are converted, and anything else gives
  // 0.0.
  if (const json* r = findTag(key, "real"); r && r->is_number()) return r->get<double>();
  if (auto i = decodeIntegerIfPresent(key)) return static_cast<double>(*i);
  return 0.0;
}
std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) const {
  const json* s = findTag(key, "str");
  if (!s || !s->is_string()) return std::nullopt;
  return s->get<std::string>();
}
std::optional<Date> KeyedUnarchiver::decodeDate(std::string_view key) const {
  const json* d = findTag(key, "date");
  if (!d || !d->is_number()) return std::nullopt;
  const double seconds = d->get<double>();
  // A date that a time point cannot hold (about 292 years either side of
  // 1970) is damage, not a schedule; converting it would overflow.
  constexpr double kMaxSeconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count()) - 1.0;
  // kMaxSeconds is one second under the largest whole-second span Date can hold. A non-finite
  // value, or one of larger magnitude, is refused before the multiplication by 1000. Example: 1.5
  // becomes llround(1500.0), 1500 ms.
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxSeconds) return std::nullopt;
  return Date(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0))));
}
std::optional<Bytes> KeyedUnarchiver::decodeData(std::string_view key) const {
  const json* d = findTag(key, "data");
  if (!d || !d->is_string()) return std::nullopt;
  // Text that is not valid base64 gives nullopt, the same as a missing field.
  return base64Decode(d->get_ref<const std::string&>());
}
std::optional<std::vector<std::string>> KeyedUnarchiver::decodeStringArray(std::string_view key) const {
  const json* a = findTag(key, "array");
  if (!a || !a->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *a) {
    // Elements that are not {"str": text} objects are skipped silently, so the result can be
    // shorter than the stored list.
    if (!item.is_object()) continue;
    auto it = item.find("str");
    if (it != item.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

// ---- Roots ----------------------------------------------------------------

json wrapRoot(json tagged) {
  // The version written here is the highest that unwrapRoot accepts.
  return json{{"$archive", kArchiveName}, {"$version", kArchiveVersion}, {"$root", std::move(tagged)}};
}

const json* unwrapRoot(const json& archive) {
  if (!archive.is_object()) return nullptr;
  auto name = archive.find("$archive");
  if (name == archive.end() || !name->is_string() || name->get_ref<const std::string&>() != kArchiveName)
    return nullptr;
  // Both the archive name and an integer version from 1 to kArchiveVersion are required. A missing
  // "$version" is refused like a newer one. The root is returned without checking its form.
  auto version = archive.find("$version");
  // A newer writer's archive may mean something else by the same keys.
  if (version == archive.end() || !version->is_number_integer() || version->get<int>() < 1 ||
      version->get<int>() > kArchiveVersion)
    return nullptr;
  auto root = archive.find("$root");
  if (root == archive.end()) return nullptr;
  return &*root;
}

// ---- Text -----------------------------------------------------------------

std::string base64Encode(const Bytes& data) {
  // Four characters per started group of three bytes: 5 bytes give 4 * (7 / 3) = 8 characters, the
  // last padded with '='. EVP_EncodeBlock returns the count it wrote, which sets the final length.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return {};
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.empty()) return Bytes{};
  // Only unbroken text whose length is a multiple of four, in the base64 alphabet plus '=', is
  // passed on. Line breaks or spaces give nullopt, and an empty text decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // Three bytes per four characters is the most the text can hold, and the count is corrected for
  // padding below.
  Bytes out(3 * (text.size() / 4));
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace talvo
