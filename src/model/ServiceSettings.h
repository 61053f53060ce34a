#pragma once

// The hosts and keys of outside services, kept in services.json beside the
// preferences store (mode 0600). Every key is optional. Only the client
// protocol's additional data has a default (clients must share it); every
// other host or key defaults to empty, which turns its feature off.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo {

struct ServiceSettings {
  // "client": { "aad": "<32 hex digits>" }
  std::array<std::uint8_t, 16> clientAad = defaultClientAad();

  // "announce": the local host-name announcement
  struct Announce {
    bool enabled = true;
    std::string address = "239.192.0.9";
    std::uint16_t port = 20118;
  } announce;

  // "dnssd": service advertisement
  bool dnssdEnabled = true;

  std::string pushHost;          // "push":   { "host" }
  std::string backupHost;        // "backup": { "host", "signing_key" }
  std::string backupSigningKey;  // secret
  std::vector<std::string> monitorHosts;  // "monitor": { "hosts", "aad", "service_key" }
  std::string monitorAad;                 // 32 hex digits or ""
  std::string monitorServiceKey;          // secret
  std::string makerHost;   // "maker": { "host" }
  std::string tlsCaFile;   // "tls":   { "ca_file" }
  std::string machineSerial;  // "machine": { "serial" }

  static std::array<std::uint8_t, 16> defaultClientAad();
};

struct ServiceSettingsResult {
  bool ok = false;
  ServiceSettings settings;  // defaults when the file is absent
  std::string error;         // names the key at fault; never holds a secret
};

// Parses the JSON text; unknown keys and wrong types are refused.
ServiceSettingsResult parseServiceSettings(std::string_view text);
// Reads `path`; an absent file gives the defaults (ok).
ServiceSettingsResult loadServiceSettings(const std::filesystem::path& path);

}  // namespace talvo
