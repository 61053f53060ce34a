#pragma once

// The port-forwarding check: asks the maker's port-check service whether a
// port reaches this server from outside, over UDP and TCP. The reply is
// judged by a plain function; the alert that shows a result is another.

#include <memory>
#include <mutex>
#include <string>

#include "app/core/ShellInterfaces.h"
#include "backup/HttpsTransport.h"

namespace talvo {

struct PortCheckOutcome {
  bool success = false;
  int status = 0;
  std::string errorString;
};

// "https://<host>/port_open_checker.php?port=<port>".
std::string portCheckUrl(const std::string& host, int port);

// The reply rules: a transport error, a type other than
// "application/json", an empty body, a body that is not JSON, and an object
// without a number under "status" are failures with their texts.
PortCheckOutcome checkPortCheckReply(const HttpsResponse& response);

// The alert for a result, by the reply's status bits (bit 0: TCP does not
// reach the server, bit 1: UDP does not). Encryption on without TCP kept
// open needs no TCP.
ShellAlert portCheckResultAlert(bool success, int status, const std::string& errorString, bool enableEncryption,
                                bool leaveTCPOpen);

class CheckPortForwarding final : public PortCheckClient {
 public:
  // `transport` null: libcurl with the given certificate authorities.
  CheckPortForwarding(PortForwardingProtocol& delegate, std::string host, std::string caFile,
                      std::unique_ptr<HttpsTransport> transport = nullptr);
  ~CheckPortForwarding() override;

  void checkPortForwarding(int port) override;
  // No result reaches the delegate once this returns.
  void stop() override;

 private:
  std::mutex mutex_;  // guards delegate_; held while it is called
  PortForwardingProtocol* delegate_;
  std::string host_;
  std::unique_ptr<HttpsTransport> transport_;
};

}  // namespace talvo
