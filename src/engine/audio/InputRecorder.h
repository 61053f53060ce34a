#pragma once

// Recording of device input 1 into a mono 16-bit WAV file while the user asks
// for it. The tick calls step() in every tick with device input; the file
// opens at the first such tick after the request and closes (header
// completed) at the first one after the request ends.
//
// The file is a valid WAV from its first block on: its header is written at
// open and its sizes are brought up to date every second of audio and at the
// close, so a recording cut off by a crash still plays up to its last whole
// second. A recording stops by itself, with a report, before its data would
// pass what a WAV header can state (4 GiB), and when a write fails (a full
// disk), keeping what was written. After such a stop the request is dropped,
// so the next tick does not replace the file; a new request starts a new
// recording.
//
// Threads: request() from any thread; step() and finish() on the tick's
// thread only. step() allocates nothing while recording.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace talvo {

inline constexpr std::uint32_t kWavHeaderLength = 44;
// The largest data length the header's 32-bit sizes can state (the RIFF
// size is the data length plus 36), whole samples only.
inline constexpr std::uint64_t kMaxWavDataLength = (0xFFFFFFFFull - 36) & ~std::uint64_t{1};

// The 44-byte header of a mono 16-bit PCM WAV file.
std::array<std::uint8_t, kWavHeaderLength> wavHeader(std::uint32_t dataLength, std::uint32_t sampleRate);

// Where the recording goes; a test gives its own.
class RecordFile {
 public:
  virtual ~RecordFile() = default;
  // Creates the file empty (replacing one) and opens it for writing.
  virtual bool open(const std::filesystem::path& path, std::string& error) = 0;
  // Writes at the position; returns the bytes written (less on failure).
  virtual std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error) = 0;
  // Cuts the file to the length (what a failed write may have left beyond).
  virtual void truncate(std::uint64_t length) = 0;
  virtual void close() = 0;
};

// The file on disk.
std::unique_ptr<RecordFile> makeDiskRecordFile();

// The documents folder of the user: $XDG_DOCUMENTS_DIR, else the
// XDG_DOCUMENTS_DIR line of the user-dirs file in the configuration
// folder, else the home folder.
std::filesystem::path documentsFolder();

class InputRecorder {
 public:
  using Report = std::function<void(const std::string&)>;

  InputRecorder(std::filesystem::path path, std::unique_ptr<RecordFile> file, Report report,
                std::uint64_t maxDataLength = kMaxWavDataLength);
  ~InputRecorder();

  void request(bool on) { requested_.store(on); }
  bool requested() const { return requested_.load(); }
  bool recording() const { return recording_.load(); }
  std::uint32_t recordLength() const { return recordLength_.load(); }
  const std::filesystem::path& path() const { return path_; }

  // One tick with device input: `input` holds this tick's samples of device
  // input 1.
  void step(std::span<const float> input, int sampleRate);
  // Completes and closes an open recording (at shutdown).
  void finish();

 private:
  void open(int sampleRate);
  void append(std::span<const float> input);
  bool writeHeader();
  void stop(const std::string& report);

  std::filesystem::path path_;
  std::unique_ptr<RecordFile> file_;
  Report report_;
  std::uint64_t maxDataLength_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> recording_{false};
  std::atomic<std::uint32_t> recordLength_{0};
  std::uint32_t sampleRate_ = 48000;
  std::uint64_t lastHeaderAt_ = 0;  // data length when the header was last written
  bool openFailed_ = false;         // the failure is already reported
  std::array<std::uint8_t, 2 * 960> block_{};
};

}  // namespace talvo
