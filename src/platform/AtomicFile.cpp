#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace talvo {

namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::system_category().message(error);
}

// Closes a descriptor on every path out, unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error, which for a written file can be the
  // first sign that the data did not reach the disk.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

FileResult writeAll(int fd, std::string_view contents, const std::filesystem::path& shownPath) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return FileResult::failure(describe("Could not write", shownPath, errno));
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

FileResult syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return FileResult::failure(describe("Could not open the folder", folder, errno));
  // Some file systems cannot sync a folder at all (EINVAL); the rename is as
  // durable there as it can be made.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return FileResult::failure(describe("Could not sync the folder", folder, errno));
  }
  return {};
}

// Writes, syncs and closes the temporary file.
FileResult fillTemporary(FileDescriptor& fd, std::string_view contents, mode_t mode,
                         const std::filesystem::path& target) {
  // fchmod, unlike open, is not narrowed by the umask, so the mode is exact.
  if (::fchmod(fd.get(), mode) != 0) return FileResult::failure(describe("Could not set the mode of", target, errno));
  if (FileResult written = writeAll(fd.get(), contents, target); !written) return written;
  if (::fsync(fd.get()) != 0) return FileResult::failure(describe("Could not sync", target, errno));
  if (const int error = fd.close(); error != 0) return FileResult::failure(describe("Could not write", target, error));
  return {};
}

// The temporary file's name beside `target`; mkostemp fills the six X.
constexpr std::string_view kTemporaryMiddle = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;

std::string temporaryPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + std::string(kTemporaryMiddle);
}

bool isTemporaryNameOf(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTemporaryRandomLength || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) return false;
  }
  return true;
}

}  // namespace

FileResult createFolderIfMissing(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return FileResult::failure(describe("Not a folder:", folder, ENOTDIR));
  }
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::stat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return FileResult::failure(describe("Not a folder:", current, ENOTDIR));
    }
    if (::mkdir(current.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return FileResult::failure(describe("Could not create the folder", current, errno));
    }
    // mkdir's mode is narrowed by the umask; the folder must be exactly
    // private, whatever the umask.
    if (::chmod(current.c_str(), 0700) != 0) {
      return FileResult::failure(describe("Could not set the mode of", current, errno));
    }
  }
  return {};
}

std::vector<std::filesystem::path> removeLeftoverTemporaryFiles(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> removed;
  if (path.filename().empty()) return removed;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = temporaryPrefix(path);
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return removed;
  for (const auto& entry : entries) {
    const std::filesystem::path candidate = entry.path();
    if (!isTemporaryNameOf(candidate.filename().string(), prefix)) continue;
    // Only a plain file of ours: never a link someone put there, never
    // another user's file.
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlink(candidate.c_str()) == 0) removed.push_back(candidate);
  }
  return removed;
}

FileResult writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                               const std::function<bool()>& beforeRename) {
  if (path.filename().empty()) return FileResult::failure("Not a file path: " + path.string());
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (FileResult made = createFolderIfMissing(folder); !made) return made;

  // Same folder as the target, so that the rename stays on one file system.
  std::string temporary = (folder / (temporaryPrefix(path) + std::string(kTemporaryRandomLength, 'X'))).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return FileResult::failure(describe("Could not create a temporary file for", path, errno));

  // Until the rename succeeds, every way out removes the temporary file.
  struct TemporaryRemover {
    const std::string& name;
    bool armed = true;
    ~TemporaryRemover() {
      if (armed) ::unlink(name.c_str());
    }
  } remover{temporary};

  if (FileResult filled = fillTemporary(fd, contents, mode, path); !filled) return filled;
  if (beforeRename && !beforeRename()) {
    return FileResult::failure("The write of " + path.string() + " was abandoned before it replaced the file");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return FileResult::failure(describe("Could not replace", path, errno));
  }
  remover.armed = false;
  return syncFolder(folder);
}

NewFileResult writeNewFile(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  NewFileResult result;
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    result.existed = errno == EEXIST;
    result.file = FileResult::failure(describe("Could not create", path, errno));
    return result;
  }
  result.file = fillTemporary(fd, contents, mode, path);
  if (!result.file) ::unlink(path.c_str());
  return result;
}

FileContents readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileContents result;
  // Without O_NONBLOCK, opening a FIFO put where a file was expected would
  // wait for a writer for ever; it is refused below as not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      result.ok = true;
      return result;
    }
    result.exists = errno != ENOTDIR;
    result.error = describe("Could not open", path, errno);
    return result;
  }
  result.exists = true;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    result.error = describe("Could not examine", path, errno);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = "Not a regular file: " + path.string();
    return result;
  }
  const std::string tooLarge = "The file " + path.string() + " is larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    result.error = tooLarge;
    result.tooLarge = true;
    return result;
  }
  // The size may change while we read; the cap holds for what is read.
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      result.error = describe("Could not read", path, errno);
      return result;
    }
    if (got == 0) break;
    if (data.size() + static_cast<std::size_t>(got) > maxBytes) {
      result.error = tooLarge;
      result.tooLarge = true;
      return result;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  result.ok = true;
  result.data = std::move(data);
  return result;
}

}  // namespace talvo
