#include "TestSoundServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace talvo::testing {

namespace {

constexpr const char* kPulseAudio = "/usr/bin/pulseaudio";
// Names of the client-side variables the test process sets while a server
// runs; they point the PulseAudio client library (inside ALSA's plug-in) at
// our socket, its default sink at the null sink and its default source at
// that sink's monitor, and keep it from spawning a server of its own.
constexpr const char* kClientVariables[] = {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_SINK", "PULSE_SOURCE",
                                            "PULSE_COOKIE"};

// A connected stream socket on `path`, or -1.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool socketAnswers(const std::string& path) {
  const int fd = connectTo(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Reads from `fd` until the server closes its end; false when `deadline`
// passed first.
bool readToEnd(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 600 ? all.substr(all.size() - 600) : all;
}

// Waits at most `limit` for the child to end; true when it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<TestSoundServer> TestSoundServer::start(std::string& why) {
  if (::access(kPulseAudio, X_OK) != 0) {
    why = std::string(kPulseAudio) + " is not installed (scripts/setup installs pulseaudio)";
    return nullptr;
  }
  // Everything the server writes goes in a folder in the temporary folder
  // ($TMPDIR), where the run that gave it looks for what tests leave. Its
  // sockets (and the runtime folder, where the server may make one of its
  // own) go there too unless that path is too long for a socket's name;
  // then they get a short folder of their own under /tmp, removed with the
  // rest.
  std::error_code noTemporaryFolder;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(noTemporaryFolder);
  std::string folderTemplate = (noTemporaryFolder ? std::filesystem::path("/tmp") : temporary).string();
  folderTemplate += "/talvo-sound-XXXXXX";
  if (::mkdtemp(folderTemplate.data()) == nullptr) {
    why = std::string("cannot make a folder for the sound server: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TestSoundServer> server(new TestSoundServer);
  server->folder_ = folderTemplate;
  server->runtime_ = server->folder_;
  constexpr std::string_view kLongestSocket = "/pulse/native";
  if (server->runtime_.size() + kLongestSocket.size() >= sizeof(sockaddr_un::sun_path)) {
    std::string shortTemplate = "/tmp/talvo-sound-XXXXXX";
    if (::mkdtemp(shortTemplate.data()) == nullptr) {
      why = std::string("cannot make a short folder for the sound server's sockets: ") + std::strerror(errno);
      return nullptr;  // the destructor removes the folder made above
    }
    server->runtime_ = shortTemplate;
  }
  server->socket_ = server->runtime_ + "/native";
  server->commandSocket_ = server->runtime_ + "/cli";
  const std::string script = server->folder_ + "/server.pa";
  const std::string log = server->folder_ + "/pulseaudio.log";
  {
    std::ofstream out(script);
    // The command socket first: the native one answering means both are there.
    out << "load-module module-cli-protocol-unix socket=" << server->commandSocket_ << "\n"
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << server->socket_ << "\n"
        << "load-module module-null-sink sink_name=" << kSinkName << " rate=48000\n"
        << "load-module module-null-source source_name=" << kSourceName << " rate=48000\n"
        << "set-default-sink " << kSinkName << "\n"
        << "set-default-source " << kSourceName << "\n";
    std::ofstream client(server->folder_ + "/client.conf");
    client << "autospawn = no\n";
  }

  // The server's own environment: everything it writes stays in the folder.
  const std::string f = server->folder_;
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                          "HOME=" + f,
                                          "XDG_RUNTIME_DIR=" + server->runtime_,
                                          "XDG_CONFIG_HOME=" + f + "/config",
                                          "XDG_STATE_HOME=" + f + "/state",
                                          "LANG=C"};
  std::vector<std::string> arguments = {kPulseAudio,
                                        "-n",
                                        "-F",
                                        script,
                                        "--daemonize=no",
                                        "--system=no",
                                        "--exit-idle-time=-1",
                                        "--realtime=yes",
                                        "--high-priority=yes",
                                        "--disable-shm=yes",
                                        "--use-pid-file=no",
                                        "--log-target=file:" + log};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Forked by hand rather than spawned: the child asks to be killed with its
  // parent, so a test process that aborts (a sanitizer report, a time-out)
  // leaves no server behind. Only async-signal-safe calls before exec.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("cannot start pulseaudio: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execve(kPulseAudio, argv.data(), envp.data());
    ::_exit(127);
  }
  server->pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!socketAnswers(server->socket_)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      why = "pulseaudio ended at start (status " + std::to_string(status) + "): " + tail(log);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "pulseaudio did not answer on its socket within 20 s: " + tail(log);
      return nullptr;  // the destructor stops it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ::setenv("PULSE_SERVER", ("unix:" + server->socket_).c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (f + "/client.conf").c_str(), 1);
  ::setenv("PULSE_SINK", kSinkName, 1);
  ::setenv("PULSE_SOURCE", (std::string(kSinkName) + ".monitor").c_str(), 1);
  ::setenv("PULSE_COOKIE", (f + "/cookie").c_str(), 1);
  return server;
}

std::string TestSoundServer::command(const std::string& line) const {
  const int fd = connectTo(commandSocket_);
  if (fd < 0) return "(no answer)";
  // Not interactive: the server answers the command, and once our end is
  // shut, ends its own.
  const std::string sent = line + "\n";
  std::string answer;
  const bool answered = ::write(fd, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()) &&
                        ::shutdown(fd, SHUT_WR) == 0 &&
                        readToEnd(fd, answer, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ::close(fd);
  return answered ? answer : std::string("(no answer)");
}

TestSoundServer::~TestSoundServer() {
  for (const char* name : kClientVariables) ::unsetenv(name);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      reap(pid_, std::chrono::seconds(10));
    }
  }
  std::error_code ignored;
  if (runtime_ != folder_) std::filesystem::remove_all(runtime_, ignored);
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace talvo::testing
