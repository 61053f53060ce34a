#pragma once

// A program started with pipes on its standard output and error, for the
// tests that run the programs themselves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace talvo::testing {

struct ProcessResult {
  bool exited = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A program started with pipes on its standard output and error.
class ChildProcess {
 public:
  // `environment`: the child's whole environment ("NAME=value" each); none:
  // this process's. `outputFile`: standard output goes to this file (made
  // or emptied) instead of a pipe, as when a service manager or a shell
  // sends it to one; nothing of it is then read here.
  explicit ChildProcess(std::vector<std::string> args,
                        std::optional<std::vector<std::string>> environment = std::nullopt,
                        std::optional<std::string> outputFile = std::nullopt) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFile) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    } else {
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
      for (std::string& entry : *environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (outputFile) {
      ::close(outPipe[0]);
    } else {
      out_ = outPipe[0];
    }
    err_ = errPipe[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads both pipes until standard error holds `text` or the time is up.
  bool waitForError(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (result_.err.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Standard error as read so far.
  const std::string& errorSoFar() const { return result_.err; }

  // Reads everything until both pipes close, then reaps the process.
  ProcessResult finish(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0 || err_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) break;
    }
    int status = 0;
    if (out_ < 0 && err_ < 0 && ::waitpid(pid_, &status, 0) == pid_) {
      reaped_ = true;
      result_.exited = WIFEXITED(status);
      result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result_;
  }

 private:
  // One poll round; false when nothing arrived in time.
  bool readSome(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      int& fd = i == 0 ? out_ : err_;
      if (got <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(got));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  ProcessResult result_;
};

}  // namespace talvo::testing
