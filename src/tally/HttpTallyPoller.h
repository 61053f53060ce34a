#pragma once

// The shared loop of the two tally clients that poll a production system
// over plain HTTP about four times a second: one GET at a time, the next
// one at least the poll period after the previous one started and only
// once its answer is in, and nothing at all while the client is idle.
//
// The loop is one chain of "timer, then request": there is never a second
// chain, and a request whose address was replaced is abandoned and its
// answer ignored.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "tally/TallyClientFrame.h"

namespace talvo {

class HttpTallyPoller : public TallyClientFrame {
 public:
  // For tests: how many requests have been started, and how many of them
  // have been answered or failed and handled.
  int requestsStarted();
  int requestsFinished();

 protected:
  struct Answer {
    unsigned status = 0;
    std::string contentType;
    std::string body;
  };

  HttpTallyPoller(ZRKTallyProtocol& delegate, const TallyEnvironment& environment, std::string queueLabel,
                  int tallyType, std::uint16_t port, std::string target);

  void initialise(const TallySettings& initial) override;
  void applySettings(const TallySettings& settings) override;
  void shutdown() override;

  // The request failed before an answer: connection, time-out or protocol
  // error (`description` says which, fit for a log line).
  virtual void transportFailed(const std::string& description) = 0;
  virtual void answered(const Answer& answer) = 0;
  // Called with every run-state change (the TriCaster client's log gate).
  virtual void runStateApplied() {}

  bool tallyChanged_ = false;

 private:
  class Exchange;

  void newIPInfo(const std::string& address, int type);
  void setRunState(int type);
  void setPollTimer();
  void poll();
  void abandonRequest();
  void requestFinished(std::uint64_t generation, const boost::system::error_code& error, Answer answer);

  const std::uint16_t port_;
  const std::string target_;

  // Owned by queue_.
  std::string address_;
  Clock::Duration lastPollTime_{};
  bool loopRunning_ = false;
  std::uint64_t requestGeneration_ = 0;
  std::shared_ptr<Exchange> exchange_;
  std::unique_ptr<Timer> pollTimer_;
  std::unique_ptr<Timer> requestTimer_;
  int requestsStarted_ = 0;
  int requestsFinished_ = 0;
};

}  // namespace talvo
