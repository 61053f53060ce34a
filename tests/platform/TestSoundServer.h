#pragma once

// A user-level sound server for tests: PulseAudio with a null sink (whose
// monitor source plays back what was sent to it) and a null source, in a
// private folder in the temporary folder, with a socket only this process
// is pointed at (in a short folder of its own under /tmp when the temporary
// folder's path is too long for a socket's name).
// PortAudio reaches it through ALSA's PulseAudio plug-in. The server is this
// process's child, stopped by its process id.

#include <sys/types.h>

#include <memory>
#include <string>

namespace talvo::testing {

class TestSoundServer {
 public:
  static constexpr const char* kSinkName = "talvo_test_sink";
  static constexpr const char* kSourceName = "talvo_test_source";

  // The running server, or null with the reason in `why` (no PulseAudio
  // installed, it did not start, it did not answer within 20 s).
  static std::unique_ptr<TestSoundServer> start(std::string& why);
  // Stops the server (SIGTERM, then SIGKILL after 10 s), undoes the
  // environment and removes its folders.
  ~TestSoundServer();
  TestSoundServer(const TestSoundServer&) = delete;
  TestSoundServer& operator=(const TestSoundServer&) = delete;

  pid_t pid() const { return pid_; }

  // Runs one line of the server's command language (as pacmd would, through
  // the server's command socket) and returns the server's answer (empty
  // when it has nothing to say); "(no answer)" when the server could not be
  // reached or did not answer within 10 s.
  std::string command(const std::string& line) const;
  const std::string& socketPath() const { return socket_; }

 private:
  TestSoundServer() = default;
  std::string folder_;   // in the temporary folder: the script, the log, the home
  std::string runtime_;  // the sockets: folder_ itself, or a short folder under /tmp
  std::string socket_;
  std::string commandSocket_;
  pid_t pid_ = -1;
};

}  // namespace talvo::testing
