/*
 * Serves every connection on one background thread that accepts with a 50 ms poll, handling one
 * connection at a time. For each, it reads the request head, records it, waits while held, then
 * sends the current canned response and closes. All state sits under one mutex, and one condition
 * variable signals both new requests and changes to hold or stop.
 */
#pragma once

// An HTTP server on 127.0.0.1 and a free port that answers every request
// with the document the test set, or hangs up, or holds its answer until the
// test lets it go. It records each request's head.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPeers.h"

namespace talvo::testing {

class CannedHttpServer {
 public:
  struct Response {
    std::string contentType = "text/xml";
    std::string body;
    bool hangUp = false;  // close without an answer
  };

  // thread_ is declared last, so the listener and every other member exist before serve() starts.
  CannedHttpServer() : thread_([this] { serve(); }) {}
  // Clearing held_ along with setting stopping_ frees a serve loop parked in the hold wait, so
  // join returns.
  ~CannedHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      held_ = false;
    }
    changed_.notify_all();
    thread_.join();
  }

  std::uint16_t port() const { return listener_.port(); }

  void respond(Response response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  void respondXml(std::string body) { respond({"text/xml", std::move(body), false}); }
  // While held, a request is read but not answered.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  static constexpr std::chrono::milliseconds kWait{5000};

  void serve() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      auto connection = listener_.accept(std::chrono::milliseconds(50));
      if (!connection) continue;
      std::string head;
      // Reads one byte at a time so nothing past the blank line is taken, stopping at 16384 bytes
      // or after 2 s of silence; an incomplete head is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        auto bytes = connection->receive(1, std::chrono::milliseconds(2000));
        if (!bytes) break;
        head.push_back(static_cast<char>((*bytes)[0]));
      }
      Response response;
      {
        std::unique_lock lock(mutex_);
        requests_.push_back(head);
        changed_.notify_all();
        // The response is copied only after the hold ends, so a respond() made during the hold is
        // what gets sent.
        changed_.wait(lock, [&] { return !held_ || stopping_; });
        response = response_;
      }
      if (!response.hangUp) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + response.contentType +
                                   "\r\nContent-Length: " + std::to_string(response.body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + response.body;
        connection->send(Bytes(answer.begin(), answer.end()));
      }
      connection->close();
      std::lock_guard lock(mutex_);
      // A hang-up counts as well, and the count rises only after close, so answered() reaching n
      // means n connections are already shut.
      ++answered_;
    }
  }

  LoopbackListener listener_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Response response_;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  int answered_ = 0;
  std::thread thread_;
};

}  // namespace talvo::testing
