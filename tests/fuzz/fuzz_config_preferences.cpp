// Reads bytes as preferences.json and does what a start does with it: the
// store opens the file (a damaged one is moved aside), the configuration
// loads the preference record, the reset interval and the four record lists
// from it with every repair, default program feeds are made where there are
// none, and the session start's save writes the store back. The file lives
// in one folder per process, emptied for each input (asides included); the
// folder is in memory where the machine offers it, as every save syncs.
//
// Checked: the report about a store that is not JSON at all never quotes
// it, as it holds passwords (a seed's password is the text kSecretMarker, so
// such a report that repeats it is caught); what was loaded either exports
// to a file the import accepts or the export refuses; a store the server
// wrote itself opens again without being taken for damaged, and its
// preference record (and after a full save, every list) loads without being
// found damaged.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "model/ConfigurationDictionary.h"
#include "model/PreferenceRecordStore.h"
#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/JsonText.h"
#include "platform/PreferencesStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecretMarker = "s3cr3t-Marker";

void checkNoSecret(const std::string& report, std::string_view text) {
  if (report.find(kSecretMarker) != std::string::npos && !parseJsonText(text)) __builtin_trap();
}

const fs::path& folder() {
  static const fs::path path = [] {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    const fs::path base =
        fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
    return base / ("talvo-fuzz-config-preferences-" + std::to_string(::getpid()));
  }();
  return path;
}

// What was loaded, however damaged, exports to a file the import accepts,
// or the export says why it cannot: it promises no file the import refuses.
void checkExport(ZRKConfiguration& configuration) {
  const fs::path path = folder() / "export.talvo";
  if (!configuration.exportConfigurationFile(path).ok) return;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const std::optional<ConfigurationDictionary> dictionary = configurationDictionaryFromText(text, &error);
  if (!dictionary || !decodeConfiguration(*dictionary, &error)) __builtin_trap();
}

}  // namespace
}  // namespace talvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  static ManualClock clock;
  std::error_code ec;
  fs::remove_all(folder(), ec);
  fs::create_directories(folder());
  const fs::path file = folder() / "preferences.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  PreferencesStore store(file);
  const PreferencesStore::OpenResult opened = store.open(clock.wallNow());
  checkNoSecret(opened.report, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!opened.ok) return 0;
  ZRKConfiguration configuration(store, clock);
  configuration.loadConfig();
  configuration.createDefaultProgramFeedsIfNeeded();
  const SaveResult fullSave = configuration.finishInit();
  bool preferenceSaved = fullSave.performed && fullSave.file.ok;
  if (!configuration.userPreference().t3HasRunOnce) {
    configuration.userPreference().t3HasRunOnce = true;
    preferenceSaved = configuration.saveUserPreferencesOnly(false, false).file.ok;
  }
  checkExport(configuration);
  // Unsaved, the file is still the input (or was moved aside as damaged).
  if (!preferenceSaved) return 0;

  PreferencesStore again(file);
  const PreferencesStore::OpenResult reopened = again.open(clock.wallNow());
  if (!reopened.ok || reopened.keptAside) __builtin_trap();
  ZRKConfiguration reloaded(again, clock);
  const LoadReport report = reloaded.loadConfig();
  if (report.preferenceDefaulted) __builtin_trap();
  // After the full save every list was written anew; a record-only save
  // leaves the lists as they were read, damaged ones included.
  if (fullSave.performed && !report.keptAside.empty()) __builtin_trap();
  return 0;
}
