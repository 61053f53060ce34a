#pragma once

// Command-line options of talvo-server.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo {

struct ServerOptions {
  std::filesystem::path configDir;  // holds preferences.json and services.json
  bool headless = false;
  std::string audioBackend = "auto";  // auto | portaudio | virtual
  std::optional<std::filesystem::path> importFile;
  bool showHelp = false;
};

struct ServerOptionsResult {
  bool ok = false;
  ServerOptions options;
  std::string error;
};

// `env` supplies XDG_CONFIG_HOME and HOME for the default folder.
ServerOptionsResult parseServerOptions(const std::vector<std::string>& args, const char* xdgConfigHome,
                                       const char* home);

const char* serverUsage();

}  // namespace talvo
