/*
 * Turns push requests into HTTPS GETs to the configured relay, one at a time on a worker thread.
 * sendPushNotification appends to queue_ under mutex_ and wakes run, which takes the oldest
 * request and transfers it through perform without the lock held. It then writes any due
 * rate-limited lines and counts the request finished. The thread starts only for a host that
 * passes isValidPushHost; otherwise every send returns false.
 */
#include "engine/services/ZRKSendPushNotify.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "engine/services/HttpRequest.h"

namespace talvo {

namespace {

// curl_global_init must run once before any easy handle is made; call_once covers every instance
// and thread.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Taking size times count bytes tells libcurl the whole chunk was consumed; anything less would
// end the transfer as a write error.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// An error text never carries the token, whatever the library put in it.
std::string withoutSecret(std::string text, const std::string& secret) {
  // An empty secret would match at every position, so the search below would never end.
  if (secret.empty()) return text;
  // The URL quoted in an error text carries the percent-encoded token, so that form is replaced
  // too.
  for (const std::string& form : {secret, percentEncodeQueryValue(secret)}) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), "<token>");
    }
  }
  return text;
}

}  // namespace

// Example: token x, deviceType 2, sender S, an empty locale and server name N give the fixed path
// followed by ?device=x&devicetype=2&from=S&servername=N.
std::string pushRequestTarget(const PushRequest& request) {
  std::string target = "/push/rizurorov.php?device=" + percentEncodeQueryValue(request.token) +
                       "&devicetype=" + std::to_string(request.deviceType) +
                       "&from=" + percentEncodeQueryValue(request.sender);
  if (!request.locale.empty()) target += "&locale=" + percentEncodeQueryValue(request.locale);
  target += "&servername=" + percentEncodeQueryValue(request.serverName);
  return target;
}

// Examples: relay:8443 and [::1]:443 pass; relay/path, a:b and :443 fail. A port is only checked
// to be one to five digits.
bool isValidPushHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  std::string_view name = host;
  if (name.front() == '[') {
    // A bracketed IPv6 literal, with an optional port after it.
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    for (const char c : name.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    name = name.substr(close + 1);
    if (name.empty()) return true;
    if (name.front() != ':') return false;
    name = name.substr(1);
    if (name.empty() || name.size() > 5) return false;
    for (const char c : name) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  // Without brackets the first colon ends the host part, so a bare IPv6 address fails the port
  // check.
  const std::size_t colon = name.find(':');
  const std::string_view hostPart = name.substr(0, colon);
  if (hostPart.empty()) return false;
  for (const char c : hostPart) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = name.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

ZRKSendPushNotify::ZRKSendPushNotify(PushSettings settings, Clock& clock, std::function<void(const std::string&)> log)
    : settings_(std::move(settings)), clock_(clock), log_(std::move(log)) {
  if (settings_.host.empty()) {
    log_("Push requests are off: services.json names no push host");
    return;
  }
  if (!isValidPushHost(settings_.host)) {
    log_("Push requests are off: the push host in services.json is not a host name with an optional port");
    return;
  }
  // enabled_ is written only here, before the thread exists, so sendPushNotification reads it
  // without the lock.
  initialiseCurlOnce();
  enabled_ = true;
  thread_ = std::thread([this] { run(); });
}

ZRKSendPushNotify::~ZRKSendPushNotify() {
  {
    std::lock_guard lock(mutex_);
    // Clearing the queue under the lock makes the worker's wait return and leave without sending
    // what was still waiting; a transfer already running finishes first.
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // What was left out since the last line, so that no count is lost.
  write(failureLines_.flushAll());
  write(droppedLines_.flushAll());
}

bool ZRKSendPushNotify::sendPushNotification(const std::string& token, int deviceType, const std::string& sender,
                                             const std::string& locale, const std::string& serverName) {
  if (!enabled_) return false;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() < settings_.maxQueued) {
      queue_.push_back(PushRequest{token, deviceType, sender, locale, serverName});
    } else {
      // The count is copied under the lock so the line carries the number at this drop; the wake
      // and the log call run after the lock is released.
      dropped = ++dropped_;
    }
  }
  if (dropped == 0) {
    wake_.notify_one();
    return true;
  }
  write(droppedLines_.offer("Push request dropped: " + std::to_string(settings_.maxQueued) +
                                " requests already wait for the relay (" + std::to_string(dropped) +
                                " dropped since start)",
                            clock_.nowSeconds()));
  return false;
}

std::uint64_t ZRKSendPushNotify::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::uint64_t ZRKSendPushNotify::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void ZRKSendPushNotify::run() {
  for (;;) {
    PushRequest request;
    {
      std::unique_lock lock(mutex_);
      // stopping_ is checked before the queue, so shut-down wins even with requests still waiting.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    perform(request);
    // Counts held back come out once due, even when no further line does.
    const double now = clock_.nowSeconds();
    write(failureLines_.flush(now));
    write(droppedLines_.flush(now));
    std::lock_guard lock(mutex_);
    // Counted after the transfer whatever its outcome, so finished() does not include a request
    // still in flight.
    ++finished_;
  }
}

void ZRKSendPushNotify::perform(const PushRequest& request) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    failed("Push Notify Error (cannot start a transfer)");
    return;
  }
  const std::string url = "https://" + settings_.host + pushRequestTarget(request);
  // Zeroed so that an empty first byte shows libcurl left no detail, and curl_easy_strerror is
  // used instead.
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed and a redirect is not followed, so a 3xx answer ends the transfer and
  // counts as done below; NOSIGNAL keeps libcurl's time-outs from relying on signals in this
  // threaded program.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.totalTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // Without a CA file libcurl keeps its default certificate store.
  if (!settings_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());

  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    std::string text = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
    failed("Push Notify Error (" + withoutSecret(text, request.token) + ")");
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The body was discarded; only the status is judged, 400 and above logging a failure.
    if (status >= 400) failed("Push Notify Error (the relay answered HTTP " + std::to_string(status) + ")");
  }
  curl_easy_cleanup(curl);
}

void ZRKSendPushNotify::failed(const std::string& line) { write(failureLines_.offer(line, clock_.nowSeconds())); }

void ZRKSendPushNotify::write(const std::optional<std::string>& text) const {
  if (!text) return;
  std::size_t start = 0;
  while (start < text->size()) {
    // A missing newline becomes the text's size, so the last piece needs none; empty pieces
    // between two newlines are skipped rather than logged.
    const std::size_t end = std::min(text->find('\n', start), text->size());
    if (end > start) log_(text->substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace talvo
