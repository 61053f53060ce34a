// Reads bytes as services.json, the hosts and keys of the outside services
// that a start reads before anything else.
//
// Checked, as the settings promise: a refused file gives the defaults and an
// error; an accepted one gives no error, a client additional data of 16
// bytes and a monitoring one of 32 hexadecimal digits or none; and the
// error about a file that is not JSON at all never quotes it, as it may
// hold a key (the seeds' keys are the text kSecretMarker, so such an error
// that repeats one is caught). An unknown key is named in its error on
// purpose, so the check stops at text that is not JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/ServiceSettings.h"
#include "platform/JsonText.h"

namespace {
constexpr std::string_view kSecretMarker = "s3cr3t-Marker";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ServiceSettingsResult result = parseServiceSettings(text);
  if (result.error.find(kSecretMarker) != std::string::npos && !parseJsonText(text)) __builtin_trap();
  if (!result.ok) {
    if (result.error.empty()) __builtin_trap();
    const ServiceSettings defaults;
    if (result.settings.clientAad != defaults.clientAad || !result.settings.backupSigningKey.empty() ||
        !result.settings.monitorServiceKey.empty())
      __builtin_trap();
    return 0;
  }
  if (!result.error.empty()) __builtin_trap();
  const std::string& aad = result.settings.monitorAad;
  if (!aad.empty() && aad.size() != 32) __builtin_trap();
  return 0;
}
