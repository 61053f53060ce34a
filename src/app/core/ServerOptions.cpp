#include "app/core/ServerOptions.h"

namespace talvo {

const char* serverUsage() {
  return "usage: talvo-server [--headless] [--config-dir DIR] [--audio-backend auto|portaudio|virtual]\n"
         "                    [--import FILE.talvo [--with-computer-settings]] [--export FILE.talvo]\n"
         "                    [--import-users FILE.csv [--reference-user NAME] [--enable-imported-users]]\n"
         "                    [--export-users FILE.csv]\n"
         "                    [--no-serve]\n";
}

ServerOptionsResult parseServerOptions(const std::vector<std::string>& args, const char* xdgConfigHome,
                                       const char* home) {
  ServerOptionsResult r;
  auto value = [&](std::size_t& i, const std::string& name, std::string& out) {
    const std::string& arg = args[i];
    if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) {
      out = arg.substr(name.size() + 1);
      return true;
    }
    if (i + 1 >= args.size()) {
      r.error = name + " needs a value";
      return false;
    }
    out = args[++i];
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string v;
    if (arg == "--headless") {
      r.options.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      r.options.showHelp = true;
    } else if (arg.rfind("--config-dir", 0) == 0) {
      if (!value(i, "--config-dir", v)) return r;
      r.options.configDir = v;
    } else if (arg.rfind("--audio-backend", 0) == 0) {
      if (!value(i, "--audio-backend", v)) return r;
      if (v != "auto" && v != "portaudio" && v != "virtual") {
        r.error = "--audio-backend must be auto, portaudio or virtual";
        return r;
      }
      r.options.audioBackend = v;
    } else if (arg == "--with-computer-settings") {
      r.options.importComputerSettings = true;
    } else if (arg == "--enable-imported-users") {
      r.options.enableImportedUsers = true;
    } else if (arg == "--no-serve") {
      r.options.noServe = true;
    } else if (arg.rfind("--import-users", 0) == 0) {
      if (!value(i, "--import-users", v)) return r;
      r.options.importUsersFile = v;
    } else if (arg.rfind("--reference-user", 0) == 0) {
      if (!value(i, "--reference-user", v)) return r;
      r.options.referenceUser = v;
    } else if (arg.rfind("--export-users", 0) == 0) {
      if (!value(i, "--export-users", v)) return r;
      r.options.exportUsersFile = v;
    } else if (arg.rfind("--export", 0) == 0) {
      if (!value(i, "--export", v)) return r;
      r.options.exportFile = v;
    } else if (arg.rfind("--import", 0) == 0) {
      if (!value(i, "--import", v)) return r;
      r.options.importFile = v;
    } else {
      r.error = "unknown option " + arg;
      return r;
    }
  }
  if (r.options.importComputerSettings && !r.options.importFile) {
    r.error = "--with-computer-settings goes with --import";
    return r;
  }
  if ((r.options.referenceUser || r.options.enableImportedUsers) && !r.options.importUsersFile) {
    r.error = "--reference-user and --enable-imported-users go with --import-users";
    return r;
  }
  if (r.options.configDir.empty()) {
    if (xdgConfigHome && *xdgConfigHome) {
      r.options.configDir = std::filesystem::path(xdgConfigHome) / "talvo-server";
    } else if (home && *home) {
      r.options.configDir = std::filesystem::path(home) / ".config" / "talvo-server";
    } else {
      r.error = "no configuration folder: set --config-dir, XDG_CONFIG_HOME or HOME";
      return r;
    }
  }
  r.ok = true;
  return r;
}

}  // namespace talvo
