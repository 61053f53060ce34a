#pragma once

// What the engine reports to the application. The engine delivers every
// report on the main thread through MainExecutor::runOnMainThread, except
// audioError and audioWorkingFine: those arrive on the engine's own threads
// and must do no more than set an atomic word that the application reads
// later.

#include <array>
#include <cstdint>
#include <string>

namespace talvo {

inline constexpr int kTallyCount = 128;
using TallyArray = std::array<std::uint8_t, kTallyCount>;  // 0 off, 1 program, 2 preview

class ZRKAudioHandlerDelegate {
 public:
  virtual ~ZRKAudioHandlerDelegate() = default;

  // status: 0 offline, 1 online, 2 not responding.
  virtual void userStatus(const std::string& userName, int status) = 0;
  virtual void setTally(const TallyArray& tally, int count) = 0;
  virtual void setDeviceInfo(const std::string& userName, const std::string& pushNotificationToken, int deviceType,
                             const std::string& locale) = 0;
  // Engine threads; set an atomic word only.
  virtual void audioError() = 0;
  // Engine threads; set an atomic word only.
  virtual void audioWorkingFine() = 0;
  virtual void addToLog(const std::string& text) = 0;
  // A log line about a failure that keeps the server from serving (the UDP
  // port cannot be bound); a delegate that keeps no levels logs it like any
  // other line.
  virtual void addErrorToLog(const std::string& text) { addToLog(text); }
  virtual void toneStopped(int channel) = 0;
  // status: 0 new configuration, 1 working, 2 failing.
  virtual void tallyStatus(int status) = 0;
  virtual void gpioStatus(int status) = 0;
};

}  // namespace talvo
