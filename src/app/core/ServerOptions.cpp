/*
 * Provides the server's command-line surface: the usage text, the name of a stop signal for log
 * lines, and parseServerOptions. parseServerOptions walks the arguments once, recording options or
 * returning the first error. After the walk it checks the options that depend on others, then
 * fills in the default configuration folder from XDG_CONFIG_HOME or HOME. The caller passes both
 * values in, so the parse does not read the environment itself.
 */
#include "app/core/ServerOptions.h"

#include <csignal>

namespace talvo {

const char* serverUsage() {
  return "usage: talvo-server [--headless] [--config-dir DIR] [--audio-backend auto|portaudio|virtual]\n"
         "                    [--import FILE.talvo [--with-computer-settings]] [--export FILE.talvo]\n"
         "                    [--import-users FILE.csv [--reference-user NAME] [--enable-imported-users]]\n"
         "                    [--export-users FILE.csv] [--list-backups]\n"
         "                    [--restore-backup NAME [--with-computer-settings]] [--test-monitoring]\n"
         "                    [--no-serve]\n"
         "       talvo-server --help\n"
         "\n"
         "Runs the Talvo intercom server until it receives SIGINT, SIGTERM or SIGHUP, or Quit in\n"
         "its menu. With a display (DISPLAY or WAYLAND_DISPLAY set) it shows its menu in the\n"
         "desktop's tray and the settings window; without one it runs headless.\n"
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
         "  --import FILE.talvo    once started, replace the users, channels, groups, program\n"
         "                         feeds and shared settings (server name, schedule, encryption,\n"
         "                         backup and monitoring switches, alert texts and contacts)\n"
         "                         with those of a configuration file, keeping this computer's\n"
         "                         audio, network, tally and GPIO settings; the configuration it\n"
         "                         replaces is kept beside the store as\n"
         "                         preferences.json.before-import-DATE-TIME\n"
         "  --with-computer-settings\n"
         "                         with --import or --restore-backup: take this computer's\n"
         "                         settings (port, interface, devices, tally, GPIO) from the\n"
         "                         file or the stored copy too\n"
         "  --export FILE.talvo    once started, write the whole configuration to a file\n"
         "  --import-users FILE.csv\n"
         "                         once started, add or update users from a CSV user list;\n"
         "                         new users start disabled. Without a Password column (as\n"
         "                         --export-users writes it) existing users keep their\n"
         "                         passwords, and a line that adds a user stops the import\n"
         "                         unless --reference-user is given\n"
         "  --reference-user NAME  with --import-users: new users copy this user's groups,\n"
         "                         settings and, without a Password column, password (default:\n"
         "                         a new user's defaults); NAME in any letter case\n"
         "  --enable-imported-users\n"
         "                         with --import-users: enable the users the import added\n"
         "  --export-users FILE.csv\n"
         "                         once started, write the user list as CSV and print the\n"
         "                         written file's path\n"
         "  --list-backups         once started, print the configurations stored in the online\n"
         "                         backup (file name and date), one a line\n"
         "  --restore-backup NAME  once started, restore the stored configuration of that file\n"
         "                         name or date text from the online backup, keeping this\n"
         "                         computer's settings unless --with-computer-settings is given\n"
         "  --test-monitoring      once started, ask the monitoring service to send the current\n"
         "                         alert text to the alert contacts, and print the result\n"
         "  --no-serve             stop once the file commands are done, without opening the\n"
         "                         client port\n"
         "  -h, --help             show this text and exit\n"
         "\n"
         "Exit codes: 0 normal stop, 1 start-up failure, or a command that failed or was stopped\n"
         "by a signal while it still waited for its service (with or without --no-serve; a\n"
         "failed command also stops a serving server), 2 no audio device where one is required.\n";
}

// Any signal other than SIGINT, SIGHUP and SIGTERM gets the generic name "a signal".
const char* stopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

ServerOptionsResult parseServerOptions(const std::vector<std::string>& args, const char* xdgConfigHome,
                                       const char* home) {
  ServerOptionsResult r;
  // Reads an option's value in either of two forms. "--name=value" takes the text after the "=",
  // and otherwise the next argument is consumed by advancing i. So "--export=a.talvo" and
  // "--export a.talvo" both give "a.talvo", and the second also moves i past it. A missing next
  // argument sets r.error and returns false.
  auto value = [&](std::size_t& i, const std::string& name, std::string& out) {
    const std::string& arg = args[i];
    // A bare "--name=" yields an empty value. --config-dir, --restore-backup and --audio-backend
    // reject it below, while the file options accept it.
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
  // The first error returns at once, with ok still false and the options parsed so far left in r.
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
      // Only the three names pass, and the comparison is exact and case-sensitive, so "PortAudio"
      // is rejected.
      r.options.audioBackend = v;
    } else if (arg == "--with-computer-settings") {
      // Flags are only recorded here. Whether each has the option it goes with is checked after
      // the loop, so their order on the command line does not matter.
      r.options.importComputerSettings = true;
    } else if (arg == "--enable-imported-users") {
      r.options.enableImportedUsers = true;
    } else if (arg == "--no-serve") {
      r.options.noServe = true;
    } else if (arg == "--list-backups") {
      r.options.listOnlineBackups = true;
    } else if (arg == "--test-monitoring") {
      r.options.monitoringTest = true;
    } else if (arg.rfind("--restore-backup", 0) == 0) {
      if (!value(i, "--restore-backup", v)) return r;
      if (v.empty()) {
        r.error = "--restore-backup needs the name of a stored configuration";
        return r;
      }
      r.options.restoreOnlineBackup = v;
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
      // This branch must follow --export-users, just as --import follows --import-users, because
      // each shorter name is a prefix of the longer one. Otherwise "--export-users x.csv" would be
      // read as --export with the value "x.csv".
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
  // Help needs no folder.
  if (r.options.showHelp) {
    // Help also skips the pairing checks, so "--help --reference-user NAME" still succeeds.
    r.ok = true;
    return r;
  }
  // --with-computer-settings needs at least one of --import or --restore-backup. With both present
  // it applies to each, as startCommandsOf splits it.
  if (r.options.importComputerSettings && !r.options.importFile && !r.options.restoreOnlineBackup) {
    r.error = "--with-computer-settings goes with --import or --restore-backup";
    return r;
  }
  // Either dependent option alone is an error, so "--reference-user NAME" without --import-users
  // fails here.
  if ((r.options.referenceUser || r.options.enableImportedUsers) && !r.options.importUsersFile) {
    r.error = "--reference-user and --enable-imported-users go with --import-users";
    return r;
  }
  // The default folder is computed only when --config-dir was not given. XDG_CONFIG_HOME wins over
  // HOME, and an empty variable counts as unset. With XDG_CONFIG_HOME=/x the folder is
  // /x/talvo-server, and with only HOME=/h it is /h/.config/talvo-server.
  if (r.options.configDir.empty()) {
    if (xdgConfigHome && *xdgConfigHome) {
      r.options.configDir = std::filesystem::path(xdgConfigHome) / "talvo-server";
    } else if (home && *home) {
      r.options.configDir = std::filesystem::path(home) / ".config" / "talvo-server";
    } else {
      // With neither variable set there is no folder to fall back on, so the parse fails rather
      // than guess one.
      r.error = "no configuration folder: set --config-dir, XDG_CONFIG_HOME or HOME";
      return r;
    }
  }
  // Reaching this point means every dependent option has its partner and configDir is set.
  r.ok = true;
  return r;
}

}  // namespace talvo
