// Reads bytes as a CSV user list: the file reader alone, then the import
// through the configuration (which reads a path, so the bytes go to one
// file per process, rewritten for each input) into a configuration holding
// three users, the first of them the reference user. The configuration's
// session start is not finished, so an import stores nothing.
//
// Checked, as the reader and the import promise: every user line read has a
// name of at least 2 characters, a password of at least 4 and a name no
// earlier line has (without regard to case); a refused import changes no
// user; an accepted one adds or updates one user per line and leaves every
// user with its own identifier.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "model/CSVUserList.h"
#include "model/KeyedArchive.h"
#include "model/RecordFields.h"
#include "model/StringHelpers.h"
#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The working folder of this process, removed when it exits, so that
// runs do not pile folders up in the temporary directory.
struct WorkFolder {
  fs::path path = fs::temp_directory_path() / ("talvo-fuzz-config-csv-" + std::to_string(::getpid()));
  WorkFolder() { fs::create_directories(path); }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& folder() {
  static const WorkFolder work;
  return work.path;
}

constexpr std::string_view kFallbackPassword = "fallback";

void checkFile(const CSVUserFile& file, std::string_view fallbackPassword) {
  if (!file.ok) {
    if (!file.users.empty()) __builtin_trap();
    return;
  }
  for (std::size_t i = 0; i < file.users.size(); ++i) {
    const CSVUserLine& line = file.users[i];
    const std::string_view password = line.password ? std::string_view(*line.password) : fallbackPassword;
    if (codePointCount(line.userName) < 2 || codePointCount(password) < 4) __builtin_trap();
    if (line.password.has_value() != file.hasPasswordColumn) __builtin_trap();
    for (std::size_t j = 0; j < i; ++j) {
      if (compareIgnoringCase(file.users[j].userName, line.userName) == 0) __builtin_trap();
    }
  }
}

ZRKConfiguredUser makeUser(const std::string& name, int userID) {
  ZRKConfiguredUser user;
  user.setUserName(name);
  user.setPassword("secret");
  user.setDisplayName(name);
  user.setUserID(userID);
  user.setHashValues();
  return user;
}

void importIntoConfiguration(std::string_view text) {
  static ManualClock clock;
  const fs::path csv = folder() / "users.csv";
  {
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The store is never read from disk or written: the users are put into
  // it as an earlier run would have saved them, and nothing saves before the
  // session start has finished.
  PreferencesStore store(folder() / "preferences.json");
  // The names the seeds use, so that updates are reached too.
  store.setValue(kConfiguredUsersKey, archiveRootArray(std::vector<ZRKConfiguredUser>{
                                          makeUser("anna", 0), makeUser("Bob", 5), makeUser("carl", 1023)}));
  ZRKConfiguration configuration(store, clock);
  configuration.loadConfig();
  const int referenceID = configuration.configuredUsers().front().userID();

  bool firstAccepted = false;
  for (const bool forceUpdate : {false, true}) {
    const std::vector<ZRKConfiguredUser> before = configuration.configuredUsers();
    const FileOperationResult result = configuration.openCSVFileByPath(csv, referenceID, forceUpdate);
    const std::vector<ZRKConfiguredUser>& after = configuration.configuredUsers();
    if (!result.ok) {
      if (!(after == before)) __builtin_trap();
      if (firstAccepted) __builtin_trap();  // the same file was accepted a moment ago
      continue;
    }
    if (after.size() != before.size() + static_cast<std::size_t>(result.added)) __builtin_trap();
    std::set<int> identifiers;
    for (const ZRKConfiguredUser& user : after) {
      if (user.userID() < 0 || user.userID() >= kMaxUsers || !identifiers.insert(user.userID()).second)
        __builtin_trap();
    }
    // A second import of the same file finds every user and adds none.
    if (firstAccepted && result.added != 0) __builtin_trap();
    firstAccepted = true;
  }
}

}  // namespace
}  // namespace talvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkFile(parseCSVUserFile(text, kFallbackPassword), kFallbackPassword);
  importIntoConfiguration(text);
  return 0;
}
