#pragma once

// HTTPS requests for the backup client: a small interface so that the
// client's checks can be fed by tests, and libcurl behind it. Replies arrive
// on the transport's own thread; several requests may be outstanding.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvo {

struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpsResponse {
  // false: no reply was read (no connection, TLS refused, time-out, reply too
  // large, cancelled); `transportError` says why.
  bool transportOk = false;
  std::string transportError;
  long status = 0;
  // The header fields of the final reply, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpsTransport {
 public:
  using Completion = std::function<void(HttpsResponse)>;
  virtual ~HttpsTransport() = default;
  // Starts the request; `done` is called exactly once, on the transport's
  // thread, also when the transport stops first (as a transport error).
  virtual void perform(HttpsRequest request, Completion done) = 0;
  // Ends every outstanding request (each reports) and waits until no
  // completion runs any more. Later requests report at once.
  virtual void shutdown() = 0;
};

struct CurlTransportOptions {
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string caFile;
  // A reply body longer than this ends the request as a transport error.
  std::size_t maxReplyBytes = 200u << 20;
  long connectTimeoutSeconds = 15;
  // A transfer slower than one byte a second for this long is given up, and
  // none lasts longer than the total, so that every request ends.
  long stallTimeoutSeconds = 60;
  long totalTimeoutSeconds = 600;
};

// libcurl's multi interface on one worker thread. Only HTTPS, certificates
// and host names always verified, no redirects followed.
class CurlHttpsTransport final : public HttpsTransport {
 public:
  explicit CurlHttpsTransport(CurlTransportOptions options);
  ~CurlHttpsTransport() override;
  CurlHttpsTransport(const CurlHttpsTransport&) = delete;
  CurlHttpsTransport& operator=(const CurlHttpsTransport&) = delete;

  void perform(HttpsRequest request, Completion done) override;
  void shutdown() override;

 private:
  struct Transfer;
  void run();

  CurlTransportOptions options_;
  void* multi_ = nullptr;  // CURLM*, touched only by the worker after start
  std::mutex mutex_;       // guards the two fields below
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace talvo
