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
  // The menu's file commands, carried out once the server has started.
  // --with-computer-settings: the import or the online restore brings this
  // computer's settings too.
  bool importComputerSettings = false;
  std::optional<std::filesystem::path> exportFile;       // --export FILE.talvo
  std::optional<std::filesystem::path> importUsersFile;  // --import-users FILE.csv
  std::optional<std::string> referenceUser;              // --reference-user NAME
  bool enableImportedUsers = false;                      // --enable-imported-users
  std::optional<std::filesystem::path> exportUsersFile;  // --export-users FILE.csv
  bool listOnlineBackups = false;                        // --list-backups
  std::optional<std::string> restoreOnlineBackup;        // --restore-backup NAME
  bool monitoringTest = false;                           // --test-monitoring
  bool noServe = false;                                  // --no-serve: stop once the file commands are done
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

// "SIGINT", "SIGTERM" or "SIGHUP", for the stop line that names what stopped the server.
const char* stopSignalName(int signal);

}  // namespace talvo
