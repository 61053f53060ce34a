/*
 * Checks port forwarding through an outside HTTPS service. checkPortForwarding sends a request to
 * portCheckUrl on the transport, and the transport's callback judges the reply with
 * checkPortCheckReply and hands it to the delegate under the mutex. stop clears the delegate
 * before shutting the transport down, so a late reply finds no one to tell; the destructor calls
 * stop. portCheckResultAlert separately turns a result into the alert's style and text.
 */
#include "app/core/CheckPortForwarding.h"

#include <nlohmann/json.hpp>

namespace talvo {

std::string portCheckUrl(const std::string& host, int port) {
  return "https://" + host + "/port_open_checker.php?port=" + std::to_string(port);
}

PortCheckOutcome checkPortCheckReply(const HttpsResponse& response) {
  PortCheckOutcome outcome;
  if (!response.transportOk) {
    outcome.errorString = "The port-check service could not be reached: " + response.transportError;
    return outcome;
  }
  const std::string type = response.header("Content-Type").value_or("");
  // The MIME type alone, without parameters such as the character set.
  const std::string mime = type.substr(0, type.find(';'));
  // Only trailing spaces are trimmed, so "application/json ; charset=utf-8" still matches, but a
  // leading space would not.
  std::string trimmed = mime;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (trimmed != "application/json") {
    outcome.errorString = "Bad response type, type is " + trimmed;
    return outcome;
  }
  if (response.body.empty()) {
    outcome.errorString = "Empty JSON data";
    return outcome;
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error& error) {
    outcome.errorString = std::string("JSON parse error, error is ") + error.what();
    return outcome;
  }
  const auto status = reply.is_object() ? reply.find("status") : reply.end();
  if (!reply.is_object() || status == reply.end() || !status->is_number()) {
    outcome.errorString = "JSON general format error";
    return outcome;
  }
  const double value = status->get<double>();
  // The range check keeps the static_cast to int defined. A status such as 3e10 would overflow
  // int, so it is reported as a format error instead of being cast.
  if (value < -2147483648.0 || value > 2147483647.0) {
    outcome.errorString = "JSON general format error";
    return outcome;
  }
  outcome.success = true;
  outcome.status = static_cast<int>(value);
  return outcome;
}

ShellAlert portCheckResultAlert(bool success, int status, const std::string& errorString, bool enableEncryption,
                                bool leaveTCPOpen) {
  ShellAlert alert;
  if (!success) {
    alert.style = AlertStyle::critical;
    alert.message = "Port Forwarding Verify Error";
    alert.informativeText = errorString;
    return alert;
  }
  alert.message = "Port Forwarding Test Results";
  const std::string checkRules = "Please check firewall forwarding rules.";
  auto set = [&](AlertStyle style, std::string text) {
    alert.style = style;
    alert.informativeText = std::move(text);
  };
  // The order of the tests matters. 3 (both bits) and 0 are taken first, and out-of-range values
  // next. Then status 2 (bit 1 alone) is a UDP failure. What remains is status 1, a TCP failure,
  // which is still a success when encryption is on and TCP is not kept open.
  if (status == 3) {
    set(AlertStyle::critical, "Neither UDP or TCP are forwarded properly.\n\n" + checkRules);
  } else if (status == 0) {
    set(AlertStyle::informational, "Congratulations!\n\nBoth UDP and TCP ports are forwarded properly!");
  } else if (status > 3 || status < 0) {
    set(AlertStyle::critical, "Unknown status response while checking port forwarding rules.");
  } else if (status & 2) {
    set(AlertStyle::critical, "TCP is forwarded correctly but UDP is NOT.\n\n" + checkRules);
  } else if (enableEncryption && !leaveTCPOpen) {
    set(AlertStyle::informational,
        "Congratulations!\n\nUDP is forwarded properly. TCP is not required for your current configuration");
  } else {
    set(AlertStyle::critical, "UDP is forwarded correctly but TCP is NOT.\n\n" + checkRules);
  }
  return alert;
}

CheckPortForwarding::CheckPortForwarding(PortForwardingProtocol& delegate, std::string host, std::string caFile,
                                         std::unique_ptr<HttpsTransport> transport)
    : delegate_(&delegate), host_(std::move(host)), transport_(std::move(transport)) {
  if (!transport_) {
    CurlTransportOptions options;
    options.caFile = std::move(caFile);
    // 64u << 10 is 65536 bytes, the limit on the reply's size.
    options.maxReplyBytes = 64u << 10;
    // The service tests the port from outside, which takes up to 20 s.
    options.totalTimeoutSeconds = 60;
    transport_ = std::make_unique<CurlHttpsTransport>(options);
  }
}

CheckPortForwarding::~CheckPortForwarding() { stop(); }

void CheckPortForwarding::checkPortForwarding(int port) {
  HttpsRequest request;
  request.url = portCheckUrl(host_, port);
  transport_->perform(std::move(request), [this](HttpsResponse response) {
    const PortCheckOutcome outcome = checkPortCheckReply(response);
    // The lock is taken after parsing, so the delegate call cannot interleave with stop clearing
    // delegate_. Once stop holds the lock and has cleared it, no result reaches the delegate.
    std::lock_guard lock(mutex_);
    if (delegate_) delegate_->checkPortForwardingResult(outcome.success, outcome.status, outcome.errorString);
  });
}

void CheckPortForwarding::stop() {
  {
    std::lock_guard lock(mutex_);
    delegate_ = nullptr;
  }
  transport_->shutdown();
}

}  // namespace talvo
