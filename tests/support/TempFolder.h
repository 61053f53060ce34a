#pragma once

// A folder of a test's own under the temporary directory ($TMPDIR when
// set), gone with everything in it when the test is over, whichever way it
// ends: a run leaves nothing behind in a temporary directory that every
// program on the machine shares.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace talvo::testing {

// A fresh folder named after `prefix` (with a unique ending, so parallel
// runs and repeated tests never meet), removed with everything in it at the
// end of its scope (empty path when it could not be made).
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace talvo::testing
