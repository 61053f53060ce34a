/*
 * Runs HTTPS requests on one worker thread through libcurl's multi interface. perform() queues a
 * Transfer under the mutex and wakes the worker. run() takes the queued transfers, sets up an easy
 * handle for each, drives them together, and hands each finished response to its completion on the
 * worker thread. shutdown() sets the stopping flag, wakes the worker and joins it; the worker then
 * cancels every queued and active transfer with a transport error, so each completion still runs
 * once. The header and body callbacks fill the response as data arrives, and each has a size cap.
 */
#include "backup/HttpsTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace talvo {

namespace {

// Compares byte by byte after lowering each byte as unsigned char, so header names match in any
// ASCII case; strings of different lengths never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips whitespace at both ends, including the CR LF that libcurl leaves on each header line it
// passes to the callback.
std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// curl_global_init must run before any handle is made and is not thread-safe, so call_once runs it
// a single time for every transport in the process.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Cap on all header bytes of one transfer: 64 << 10 = 65536. Past it the header callback returns
// 0, and libcurl ends the transfer.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;

}  // namespace

// Searches in arrival order, so when a field is repeated the first one wins.
std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Holds everything one request owns while it is in flight. Its address is given to libcurl as
// callback data, so it stays at one heap place, held by a unique_ptr, until it is finished.
struct CurlHttpsTransport::Transfer {
  HttpsRequest request;
  Completion done;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpsResponse response;
  std::size_t headerBytes = 0;
  std::size_t maxReplyBytes = 0;
  bool tooLarge = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }

  // Appends each chunk unless that would pass maxReplyBytes. With a limit of 100, 90 bytes held
  // and 20 arriving, 110 > 100, so it sets tooLarge and returns 0; libcurl takes that as a write
  // error and aborts. run() then reports the size instead of libcurl's message.
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (self->response.body.size() + bytes > self->maxReplyBytes) {
      self->tooLarge = true;
      return 0;  // ends the transfer
    }
    self->response.body.append(data, bytes);
    return bytes;
  }

  // Called once per header line, including the status line and the blank line that ends the block;
  // a line without a colon, such as the blank one, adds no field.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    self->headerBytes += bytes;
    if (self->headerBytes > kMaxHeaderBytes) return 0;
    const std::string_view line(data, bytes);
    // A status line starts the fields of a new reply (after a 100 Continue).
    if (line.starts_with("HTTP/")) {
      self->response.headers.clear();
      return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->response.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return bytes;
  }
};

// The worker starts last, after multi_ exists, because run() uses it at once.
CurlHttpsTransport::CurlHttpsTransport(CurlTransportOptions options) : options_(std::move(options)) {
  initialiseCurlOnce();
  multi_ = curl_multi_init();
  worker_ = std::thread([this] { run(); });
}

// shutdown() first joins the worker (unless it is called on the worker), so the worker is done
// with the multi handle before it is cleaned up.
CurlHttpsTransport::~CurlHttpsTransport() {
  shutdown();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// A transfer is queued only while the transport is not stopping. curl_multi_wakeup ends the
// worker's poll, so a new request does not wait out the 1000 ms poll. After shutdown the
// completion runs at once, on the caller's thread.
void CurlHttpsTransport::perform(HttpsRequest request, Completion done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  transfer->maxReplyBytes = options_.maxReplyBytes;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(transfer));
      curl_multi_wakeup(static_cast<CURLM*>(multi_));
      return;
    }
  }
  transfer->response.transportError = "The request was cancelled: the server is stopping";
  transfer->done(std::move(transfer->response));
}

// A second call after the worker was joined returns at once. The thread-id check lets a completion
// running on the worker call this without joining its own thread.
void CurlHttpsTransport::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// `active` owns every transfer whose easy handle is in the multi handle, keyed by that handle;
// only this thread touches it.
void CurlHttpsTransport::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::map<CURL*, std::unique_ptr<Transfer>> active;

  // The completion and the response are moved out and the transfer is destroyed first, so the
  // completion runs after the easy handle and header list are freed.
  auto finish = [](std::unique_ptr<Transfer> transfer) {
    Completion done = std::move(transfer->done);
    HttpsResponse response = std::move(transfer->response);
    transfer.reset();
    done(std::move(response));
  };

  auto start = [&](std::unique_ptr<Transfer> transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      transfer->response.transportError = "The request could not be prepared";
      finish(std::move(transfer));
      return;
    }
    transfer->easy = easy;
    const HttpsRequest& request = transfer->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile.c_str());
    // libcurl must not use signals for time-outs when it runs off the main thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.stallTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, options_.totalTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    for (const auto& [name, value] : request.headers) {
      // curl_slist_append copies the string, so the temporary built here may end at once.
      transfer->headerList = curl_slist_append(transfer->headerList, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before the body.
    transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // libcurl does not copy POSTFIELDS: the body stays in transfer->request, which lives until
      // the transfer is finished.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    // Moving the unique_ptr into `active` does not move the Transfer, so the pointers given to
    // libcurl stay valid.
    curl_multi_add_handle(multi, easy);
    active.emplace(easy, std::move(transfer));
  };

  for (;;) {
    // The queue is swapped out under the lock, so transfers start without holding it and perform()
    // can keep queuing.
    std::deque<std::unique_ptr<Transfer>> taken;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      taken.swap(incoming_);
      stopping = stopping_;
    }
    // When stopping, queued and active transfers all report a cancellation. Active responses are
    // reset first, so partial headers or body are not passed on.
    if (stopping) {
      for (auto& transfer : taken) {
        transfer->response.transportError = "The request was cancelled: the server is stopping";
        finish(std::move(transfer));
      }
      for (auto& [easy, transfer] : active) {
        curl_multi_remove_handle(multi, easy);
        transfer->response = HttpsResponse{};
        transfer->response.transportError = "The request was cancelled: the server is stopping";
        finish(std::move(transfer));
      }
      return;
    }
    for (auto& transfer : taken) start(std::move(transfer));

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Each done message names a handle; it is removed from the multi handle before finish()
    // destroys the transfer and cleans up that handle.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = active.find(easy);
      if (it == active.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      active.erase(it);
      // HTTP error statuses still end with CURLE_OK here, so they count as transportOk; the reply
      // checks judge the status.
      if (code == CURLE_OK) {
        transfer->response.transportOk = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
      } else {
        // On failure any partial headers and body are dropped, so the caller sees only the error.
        transfer->response.headers.clear();
        transfer->response.body.clear();
        // tooLarge marks the body cap apart from other write errors. With the default 200 << 20
        // the text reads "larger than 209715200 bytes".
        if (transfer->tooLarge) {
          transfer->response.transportError =
              "The reply is larger than " + std::to_string(options_.maxReplyBytes) + " bytes";
        } else {
          // The error buffer names hosts and causes, never the request's URL.
          transfer->response.transportError =
              transfer->errorBuffer[0] ? std::string(transfer->errorBuffer) : curl_easy_strerror(code);
        }
      }
      finish(std::move(transfer));
    }
    // Waits up to 1000 ms for socket activity; curl_multi_wakeup from perform() or shutdown() ends
    // the wait early, and the next pass also lets libcurl apply its time-outs.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace talvo
