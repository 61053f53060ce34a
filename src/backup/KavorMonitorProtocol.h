#pragma once

#include <string>

namespace talvo {

// Results of the monitoring link, called on the link's own queue; a receiver
// that touches the user interface moves to the main thread itself.
class KavorMonitorProtocol {
 public:
  virtual ~KavorMonitorProtocol() = default;
  virtual void kavorMonitorTestResult(bool success, int status, const std::string& errorString) = 0;
  virtual void kavorMonitorStatus(bool success, int status, const std::string& errorString) = 0;
  // The server's name as the monitoring service shows it, "" when none.
  virtual std::string kavorGetOurMachineName() = 0;
};

}  // namespace talvo
