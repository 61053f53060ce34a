#include "app/core/ServerOptions.h"

namespace talvo {

const char* serverUsage() {
  return "usage: talvo-server [--headless] [--config-dir DIR] [--audio-backend auto|portaudio|virtual]\n"
         "                    [--import FILE.talvo]\n"
         "       talvo-server --help\n"
         "\n"
         "Runs the Talvo intercom server until it receives SIGINT, SIGTERM or SIGHUP.\n"
         "\n"
         "Options:\n"
         "  --headless             run without the tray menu and windows, even where a display\n"
         "                         is present; the log goes to the system log and, with the\n"
         "                         time, to standard error\n"
         "  --config-dir DIR       the folder of preferences.json (the configuration, mode 0600)\n"
         "                         and services.json (hosts and keys of outside services);\n"
         "                         default $XDG_CONFIG_HOME/talvo-server, else\n"
         "                         ~/.config/talvo-server. A missing folder is created with mode\n"
         "                         0700; an existing one keeps its mode. One server per folder.\n"
         "  --audio-backend KIND   auto (default): the sound card through PortAudio, or virtual\n"
         "                         devices with a warning when there is none; portaudio: the\n"
         "                         sound card or exit code 2; virtual: in-process devices only\n"
         "  --import FILE.talvo    at start, replace the users, channels, groups, program feeds\n"
         "                         and shared settings with those of a configuration file,\n"
         "                         keeping this computer's audio, network, tally and GPIO\n"
         "                         settings; the configuration it replaces is kept beside the\n"
         "                         store as preferences.json.before-import-DATE-TIME\n"
         "  -h, --help             show this text and exit\n"
         "\n"
         "Exit codes: 0 normal stop, 1 start-up failure, 2 no audio device where one is required.\n";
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
      // An empty value would quietly fall back to the default folder and
      // start on another configuration than the one asked for.
      if (v.empty()) {
        r.error = "--config-dir needs a folder name";
        return r;
      }
      r.options.configDir = v;
    } else if (arg.rfind("--audio-backend", 0) == 0) {
      if (!value(i, "--audio-backend", v)) return r;
      if (v != "auto" && v != "portaudio" && v != "virtual") {
        r.error = "--audio-backend must be auto, portaudio or virtual";
        return r;
      }
      r.options.audioBackend = v;
    } else if (arg.rfind("--import", 0) == 0) {
      if (!value(i, "--import", v)) return r;
      r.options.importFile = v;
    } else {
      r.error = "unknown option " + arg;
      return r;
    }
  }
  // Help needs no folder.
  if (r.options.showHelp) {
    r.ok = true;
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
