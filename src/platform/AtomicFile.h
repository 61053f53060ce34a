#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

struct FileResult {
  bool ok = true;
  std::string error;  // human-readable, names the path and the cause
  explicit operator bool() const { return ok; }
  static FileResult failure(std::string message) { return {false, std::move(message)}; }
};

// Writes `contents` to `path` so that a reader sees either the old file or the
// new one, never a torn one: a temporary file in the same folder, fsync,
// rename over the target, fsync of the folder. The folder is created (0700)
// when missing. The file gets exactly `mode`, whatever the umask. `beforeRename`,
// when given, runs after the data is synced and may return false to abandon
// the write (tests use it to simulate a crash): the result is then a failure,
// the old file is untouched and the temporary file removed.
FileResult writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                               const std::function<bool()>& beforeRename = {});

// Creates `path` with `contents` and exactly `mode`, synced to disk; never
// replaces a file that exists (`existed` then says so). A failure removes
// what it created.
struct NewFileResult {
  FileResult file;
  bool existed = false;
};
NewFileResult writeNewFile(const std::filesystem::path& path, std::string_view contents, mode_t mode);

// Creates each missing folder on the way to `folder` with mode 0700 (the
// folders this server creates hold passwords and keys). A folder that already
// exists keeps its mode: it may be shared with other programs.
FileResult createFolderIfMissing(const std::filesystem::path& folder);

// Removes the temporary files that an interrupted writeFileAtomically of
// `path` left beside it (they may hold what the file holds, passwords
// included). Only names of that exact form, only regular files of this
// user; anything else in the folder is left alone. Returns what it removed.
std::vector<std::filesystem::path> removeLeftoverTemporaryFiles(const std::filesystem::path& path);

// Reads a whole file. Missing file: ok with `exists` false. A file larger
// than `maxBytes`, or not a regular file, is a failure (nothing is read).
struct FileContents {
  bool ok = false;
  bool exists = false;
  bool tooLarge = false;  // there and readable, but over the cap
  std::string data;
  std::string error;
};
FileContents readWholeFile(const std::filesystem::path& path, std::size_t maxBytes = 64u << 20);

}  // namespace talvo
