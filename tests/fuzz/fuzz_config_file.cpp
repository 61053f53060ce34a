// Reads bytes as a configuration file ("*.talvo") and restores it, as an
// import from the window or the command line does: the file text is read
// into a configuration dictionary, which is then restored into a
// configuration loaded from an empty store, once with this computer's
// settings and once without. The configuration's session start is not
// finished, so a restore stores nothing and each input starts afresh.
//
// Checked: the error about a file that is not JSON at all never quotes it,
// as it may hold a password (a seed's password is the text kSecretMarker, so
// such an error that repeats it is caught; errors about a readable file name
// record types on purpose); the dictionary
// written out as a file reads back to the same dictionary; after a restore,
// the file an export would write is one the import accepts (an export
// promises no file the import would refuse).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "model/ConfigurationDictionary.h"
#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/JsonText.h"
#include "platform/PreferencesStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecretMarker = "s3cr3t-Marker";

// The store is never written (nothing saves before the session start has
// finished), so one path serves every input.
const fs::path& storePath() {
  static const fs::path path =
      fs::temp_directory_path() / ("talvo-fuzz-config-file-" + std::to_string(::getpid())) / "preferences.json";
  return path;
}

void restoreInto(const ConfigurationDictionary& dictionary, bool restoreHardwareConfig) {
  static ManualClock clock;
  PreferencesStore store(storePath());
  store.open();
  ZRKConfiguration configuration(store, clock);
  configuration.loadConfig();
  configuration.createDefaultProgramFeedsIfNeeded();
  const RestoreReport report =
      configuration.restoreConfigurationDictionary(dictionary, restoreHardwareConfig, RestoreSource::localFile);
  if (!report.ok) return;

  const std::string exported = configurationFileText(configuration.createSaveDictionary(true, false));
  if (exported.size() > kMaxConfigurationFileBytes) return;  // the export refuses it with a message
  std::string error;
  const std::optional<ConfigurationDictionary> reread = configurationDictionaryFromText(exported, &error);
  if (!reread || !decodeConfiguration(*reread, &error)) __builtin_trap();
}

}  // namespace
}  // namespace talvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<ConfigurationDictionary> dictionary = configurationDictionaryFromText(text, &error);
  if (error.find(kSecretMarker) != std::string::npos && !parseJsonText(text)) __builtin_trap();
  if (!dictionary) return 0;

  const std::optional<ConfigurationDictionary> reread =
      configurationDictionaryFromText(configurationFileText(*dictionary), &error);
  if (!reread || !(*reread == *dictionary)) __builtin_trap();

  (void)decodeConfiguration(*dictionary, &error);
  restoreInto(*dictionary, true);
  restoreInto(*dictionary, false);
  return 0;
}
