/*
 * Records blocks of input to a mono 16-bit PCM WAV file through the RecordFile interface. It also
 * provides the POSIX file behind that interface and a lookup of the documents folder. step is
 * called per tick with input. It opens the file when requested_ turns on, appends while recording_
 * holds, and finishes when the request is withdrawn. The header is written at open, rewritten
 * after each second of audio, and rewritten on finish or stop, so a file cut off midway names a
 * length close to its data. stop is the failure path and also clears requested_.
 */
#include "engine/audio/InputRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine/net/ClientPackets.h"

namespace talvo {

namespace {

// Bytes go out low first whatever the host order: 0x1234 becomes 34 12.
void putLE16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putLE32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes at explicit offsets with pwrite. The header rewrites at 0 and the data appends therefore
// need no shared file position.
class DiskRecordFile final : public RecordFile {
 public:
  ~DiskRecordFile() override { close(); }

  bool open(const std::filesystem::path& path, std::string& error) override {
    close();
    // O_TRUNC empties any existing file at the path, so each open starts a fresh recording.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) error = std::strerror(errno);
    return fd_ >= 0;
  }

  // Retries short writes and EINTR. It stops on any other error, or on a zero-byte write so it
  // cannot spin, and returns how many bytes landed.
  std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? std::strerror(errno) : "nothing written";
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  void truncate(std::uint64_t length) override {
    if (fd_ >= 0) (void)::ftruncate(fd_, static_cast<off_t>(length));
  }

  // Safe to call twice: the descriptor is -1 after the first close.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Strips one pair of enclosing double quotes, as values in user-dirs.dirs carry.
std::string unquote(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

// The RIFF size is dataLength + 36, the header bytes after that field. One channel of 16-bit
// samples gives a block align of 2 and a byte rate of sampleRate * 2, so 48000 Hz gives 96000.
std::array<std::uint8_t, kWavHeaderLength> wavHeader(std::uint32_t dataLength, std::uint32_t sampleRate) {
  std::array<std::uint8_t, kWavHeaderLength> header{};
  std::memcpy(header.data(), "RIFF", 4);
  putLE32(header.data() + 4, dataLength + 36);
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  putLE32(header.data() + 16, 16);
  putLE16(header.data() + 20, 1);
  putLE16(header.data() + 22, 1);
  putLE32(header.data() + 24, sampleRate);
  putLE32(header.data() + 28, sampleRate * 2);
  putLE16(header.data() + 32, 2);
  putLE16(header.data() + 34, 16);
  std::memcpy(header.data() + 36, "data", 4);
  putLE32(header.data() + 40, dataLength);
  return header;
}

std::unique_ptr<RecordFile> makeDiskRecordFile() { return std::make_unique<DiskRecordFile>(); }

// The search order is the XDG_DOCUMENTS_DIR variable (returned unchecked), then the first
// user-dirs.dirs entry that names an existing directory, then HOME, then ".". The file is read
// from XDG_CONFIG_HOME or ~/.config.
std::filesystem::path documentsFolder() {
  const char* home = std::getenv("HOME");
  const std::string homeText = home != nullptr ? home : "";
  auto expand = [&](std::string value) {
    value = unquote(std::move(value));
    // Only a leading $HOME is replaced: with HOME=/home/u, "$HOME/Docs" becomes /home/u/Docs.
    if (value.rfind("$HOME", 0) == 0) value = homeText + value.substr(5);
    return value;
  };
  if (const char* direct = std::getenv("XDG_DOCUMENTS_DIR"); direct != nullptr && *direct != '\0') {
    return expand(direct);
  }
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path config = configHome != nullptr && *configHome != '\0'
                                           ? std::filesystem::path(configHome)
                                           : std::filesystem::path(homeText) / ".config";
  std::ifstream dirs(config / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    const std::string value = expand(line.substr(key.size()));
    std::error_code error;
    if (!value.empty() && std::filesystem::is_directory(value, error)) return value;
  }
  return homeText.empty() ? std::filesystem::path(".") : std::filesystem::path(homeText);
}

// The cap is kept even, so the file ends on a whole sample: 1001 becomes 1000.
InputRecorder::InputRecorder(std::filesystem::path path, std::unique_ptr<RecordFile> file, Report report,
                             std::uint64_t maxDataLength)
    : path_(std::move(path)),
      file_(std::move(file)),
      report_(std::move(report)),
      maxDataLength_(std::min(maxDataLength, kMaxWavDataLength) & ~std::uint64_t{1}) {}

InputRecorder::~InputRecorder() { finish(); }

void InputRecorder::step(std::span<const float> input, int sampleRate) {
  const bool requested = requested_.load();
  // A failed open leaves recording_ false, so the next call tries again.
  if (requested && !recording_.load()) open(sampleRate);
  if (requested && recording_.load()) {
    append(input);
  } else if (!requested && recording_.load()) {
    finish();
  }
}

void InputRecorder::open(int sampleRate) {
  recordLength_.store(0);
  sampleRate_ = static_cast<std::uint32_t>(sampleRate);
  std::string error;
  if (!file_->open(path_, error)) {
    // Tried again at every tick with input; said once.
    if (!openFailed_ && report_) report_("The recording file " + path_.string() + " cannot be created: " + error);
    openFailed_ = true;
    return;
  }
  openFailed_ = false;
  recording_.store(true);
  lastHeaderAt_ = 0;
  // The header goes in before any data, so the file is a valid WAV of length 0 from the start.
  if (writeHeader() && report_) report_("Recording device input 1 to " + path_.string());
}

void InputRecorder::append(std::span<const float> input) {
  // At most half the block buffer's bytes in samples, two bytes each; input beyond that is
  // dropped.
  const std::size_t samples = std::min(input.size(), block_.size() / 2);
  const std::uint64_t length = recordLength_.load();
  // The limit is checked before writing. With a cap of 1000, a length of 996 and 4 samples, 1004
  // stops the recording with nothing written.
  if (length + 2 * samples > maxDataLength_) {
    stop("The recording " + path_.string() + " stopped: a WAV file holds no more than 4 GiB");
    return;
  }
  for (std::size_t i = 0; i < samples; ++i) {
    putLE16(block_.data() + 2 * i, static_cast<std::uint16_t>(pcm16FromFloat(input[i])));
  }
  std::string error;
  const std::size_t bytes = 2 * samples;
  const std::size_t written = file_->writeAt(kWavHeaderLength + length, std::span(block_.data(), bytes), error);
  // Only whole samples count: 7 bytes written add 6, and the truncate below drops the odd byte.
  recordLength_.store(static_cast<std::uint32_t>(length + (written & ~std::size_t{1})));
  if (written < bytes) {
    file_->truncate(kWavHeaderLength + recordLength_.load());
    stop("The recording " + path_.string() + " stopped: writing failed (" + error + "); what was written is kept");
    return;
  }
  // The header is refreshed each 2 * sampleRate bytes, one second of audio: every 96000 bytes at
  // 48000 Hz.
  if (recordLength_.load() - lastHeaderAt_ >= 2ull * sampleRate_) writeHeader();
}

bool InputRecorder::writeHeader() {
  const std::uint32_t length = recordLength_.load();
  const auto header = wavHeader(length, sampleRate_);
  std::string error;
  if (file_->writeAt(0, header, error) != header.size()) {
    stop("The recording " + path_.string() + " stopped: writing failed (" + error + ")");
    return false;
  }
  lastHeaderAt_ = length;
  return true;
}

// The header write's result is ignored because the file closes anyway. Clearing requested_ keeps
// step from reopening until asked again.
void InputRecorder::stop(const std::string& report) {
  // The header is brought up to date with what the file holds, if it can be.
  const auto header = wavHeader(recordLength_.load(), sampleRate_);
  std::string ignored;
  file_->writeAt(0, header, ignored);
  file_->close();
  recording_.store(false);
  requested_.store(false);
  if (report_) report_(report);
}

// Does nothing when not recording, and leaves requested_ as it is.
void InputRecorder::finish() {
  if (!recording_.load()) return;
  writeHeader();
  file_->close();
  recording_.store(false);
}

}  // namespace talvo
