#pragma once

// The preferences store: one JSON file of named values (the application's
// defaults domain). It holds passwords and the account key, so it is written
// mode 0600, atomically. A file that cannot be read is never overwritten: it
// is kept aside under a dated name and reported, and the store starts empty.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"

namespace talvo {

class PreferencesStore {
 public:
  struct OpenResult {
    bool ok = true;          // false only when the file could not be read at all
    bool keptAside = false;  // a damaged file was moved aside
    std::filesystem::path keptAsidePath;
    std::string report;  // what happened, for the log and the user
    // Temporary files of a save that was interrupted (a crash, a power cut),
    // removed because they may hold passwords.
    std::vector<std::filesystem::path> leftoversRemoved;
  };

  struct DatedCopy {
    bool ok = true;                             // false: the copy could not be made
    std::optional<std::filesystem::path> path;  // absent when nothing is stored yet
    std::string error;
  };

  explicit PreferencesStore(std::filesystem::path file);

  const std::filesystem::path& path() const { return file_; }

  // Reads the file. Absent: empty store. Damaged: kept aside, empty store.
  // Removes what an interrupted save left behind first.
  OpenResult open(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  std::optional<nlohmann::json> value(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
  void setValue(const std::string& key, nlohmann::json value);
  void removeValue(const std::string& key);

  // Writes every value to disk (the "flush").
  FileResult synchronize();

  // Copies the file as it is on disk aside under a dated name, for a value
  // inside it that could not be decoded and will be replaced by the next save.
  std::optional<std::filesystem::path> keepCopyAside(const std::string& reason,
                                                     std::chrono::system_clock::time_point now);

  // Copies the file as it is on disk, byte for byte, to
  // "<name>.<label>-YYYYMMDD-HHMMSS[-n]" beside it, mode 0600, never over an
  // existing file. Nothing stored yet: ok without a path.
  DatedCopy keepDatedCopy(std::string_view label, std::chrono::system_clock::time_point now);

  // "<name>.<label>-YYYYMMDD-HHMMSS[-n]" beside the file (local time), never
  // an existing one.
  std::filesystem::path asideName(std::chrono::system_clock::time_point now, std::string_view label = "damaged") const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace talvo
