#pragma once

// Sends push requests to the push relay: one HTTPS GET per request, on a
// thread of its own so that a slow relay never holds up the engine. The
// relay's answer is not examined beyond its status. Every request is sent:
// the queue below already bounds what a client can cost.
//
// Any client can ask for pushes, so the two kinds of line a request can
// cost are rate-limited (one a minute each), and the lines left out are
// counted in a line of their own, written before the next line that gets
// through, after a later request once the minute has passed, or at
// shut-down: a failed transfer ("Push Notify Error (...)", never with the
// device token nor the request's address, which holds it), and a request
// dropped because `maxQueued` requests already wait (with the count of
// requests dropped so far).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/net/RateLimitedLine.h"
#include "platform/Clock.h"

namespace talvo {

struct PushRequest {
  std::string token;
  int deviceType = 0;
  std::string sender;
  std::string locale;
  std::string serverName;
};

// "/push/rizurorov.php?device=..&devicetype=..&from=..[&locale=..]&servername=.."
// with every value percent-encoded; the locale is left out when empty.
std::string pushRequestTarget(const PushRequest& request);

// A relay host as services.json names it: a host name or address with an
// optional ":port", nothing else (no scheme, path, user or query).
bool isValidPushHost(const std::string& host);

struct PushSettings {
  std::string host;    // services.json "push.host"; empty: push is off
  std::string caFile;  // services.json "tls.ca_file"; empty: the system's
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{20000};
  std::size_t maxQueued = 32;
};

class ZRKSendPushNotify {
 public:
  // `clock` must outlive this object.
  ZRKSendPushNotify(PushSettings settings, Clock& clock, std::function<void(const std::string&)> log);
  // Waits for the request in progress (at most its time-out); drops queued ones.
  ~ZRKSendPushNotify();
  ZRKSendPushNotify(const ZRKSendPushNotify&) = delete;
  ZRKSendPushNotify& operator=(const ZRKSendPushNotify&) = delete;

  bool enabled() const { return enabled_; }
  // Queues one request; false when push is off or the queue is full.
  bool sendPushNotification(const std::string& token, int deviceType, const std::string& sender,
                            const std::string& locale, const std::string& serverName);

  // Requests whose transfer ended (sent, answered or failed), and those
  // dropped because the queue was full.
  std::uint64_t finished() const;
  std::uint64_t dropped() const;

 private:
  void run();
  void perform(const PushRequest& request);
  void failed(const std::string& line);
  // Writes what a rate-limited line gave, one log line per line of text.
  void write(const std::optional<std::string>& text) const;

  const PushSettings settings_;
  Clock& clock_;
  const std::function<void(const std::string&)> log_;
  RateLimitedLine failureLines_{"Push Notify Error", 60.0};
  RateLimitedLine droppedLines_{"Push requests dropped", 60.0};
  bool enabled_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PushRequest> queue_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::uint64_t finished_ = 0;     // guarded by mutex_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  std::thread thread_;
};

}  // namespace talvo
