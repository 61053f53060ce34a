#include "platform/PreferencesStore.h"

#include <ctime>
#include <system_error>

#include "platform/JsonText.h"

namespace talvo {

namespace {

constexpr std::size_t kMaxStoreBytes = 64u << 20;

// The store's parse: bounded size and depth so a hostile file cannot
// exhaust the stack, and invalid UTF-8 replaced (one bad byte in a display
// name must not set the whole configuration aside).
std::optional<nlohmann::json> parseStore(const std::string& text, std::string& error) {
  auto value = parseJsonText(text, &error, JsonLimits{kMaxStoreBytes, 128});
  if (value && !value->is_object()) {
    error = "the top level is not an object";
    return std::nullopt;
  }
  return value;
}

}  // namespace

PreferencesStore::PreferencesStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path PreferencesStore::asideName(std::chrono::system_clock::time_point now,
                                                  std::string_view label) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = file_.filename().string() + "." + std::string(label) + "-" + stamp;
  std::filesystem::path candidate = file_.parent_path() / base;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(candidate, ec); ++n) {
    candidate = file_.parent_path() / (base + "-" + std::to_string(n));
  }
  return candidate;
}

PreferencesStore::OpenResult PreferencesStore::open(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  OpenResult result;
  values_ = nlohmann::json::object();
  result.leftoversRemoved = removeLeftoverTemporaryFiles(file_);
  FileContents contents = readWholeFile(file_, kMaxStoreBytes);
  if (contents.ok && !contents.exists) return result;

  if (!contents.ok && !contents.tooLarge) {
    // There but not readable (no permission, an I/O error, not a regular
    // file) is not damage: starting on defaults would replace the
    // configuration for this run and the next save would write over the
    // file. The caller refuses to start instead; the file stays as it is.
    result.ok = false;
    result.report = "The preferences file " + file_.string() + " could not be read: " + contents.error;
    return result;
  }
  std::string why;
  std::optional<nlohmann::json> parsed;
  if (contents.ok) {
    parsed = parseStore(contents.data, why);
  } else {
    why = contents.error;
  }
  if (parsed) {
    values_ = std::move(*parsed);
    return result;
  }

  // Never overwrite what we could not read: move it aside first.
  const std::filesystem::path aside = asideName(now);
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  if (ec) {
    result.ok = false;
    result.report = "The preferences file " + file_.string() + " could not be read (" + why +
                    ") and could not be moved aside (" + ec.message() + ")";
    return result;
  }
  result.keptAside = true;
  result.keptAsidePath = aside;
  result.report = "The preferences file " + file_.string() + " could not be read (" + why + "); it was kept as " +
                  aside.string() + " and the settings start from their defaults";
  return result;
}

std::optional<nlohmann::json> PreferencesStore::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<std::int64_t> PreferencesStore::integer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return std::nullopt;
}

std::optional<std::string> PreferencesStore::text(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void PreferencesStore::setValue(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

void PreferencesStore::removeValue(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
}

FileResult PreferencesStore::synchronize() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = toJsonText(values_, true);
  }
  text.push_back('\n');
  return writeFileAtomically(file_, text, 0600);
}

std::optional<std::filesystem::path> PreferencesStore::keepCopyAside(const std::string& reason,
                                                                     std::chrono::system_clock::time_point now) {
  (void)reason;
  DatedCopy copy = keepDatedCopy("damaged", now);
  return copy.ok ? copy.path : std::nullopt;
}

PreferencesStore::DatedCopy PreferencesStore::keepDatedCopy(std::string_view label,
                                                            std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  DatedCopy copy;
  const FileContents contents = readWholeFile(file_, kMaxStoreBytes);
  if (!contents.exists) return copy;
  if (!contents.ok) {
    copy.ok = false;
    copy.error = contents.error;
    return copy;
  }
  // asideName skips names that exist; the exclusive create still refuses one
  // that appeared in between, and the next name is tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path target = asideName(now, label);
    const NewFileResult written = writeNewFile(target, contents.data, 0600);
    if (written.file) {
      copy.path = target;
      return copy;
    }
    if (!written.existed) {
      copy.ok = false;
      copy.error = written.file.error;
      return copy;
    }
  }
  copy.ok = false;
  copy.error = "no free name for a copy of " + file_.string();
  return copy;
}

}  // namespace talvo
