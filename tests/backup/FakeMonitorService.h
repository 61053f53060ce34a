#pragma once

// A fake monitoring service on 127.0.0.1 and an ephemeral port. It answers
// the client's key with its own and acknowledges configuration, status and
// test messages, sealed or (when told) plain; it records every frame the
// client sends and every acknowledgement it sends back. One link at a time;
// the test can drop the current link or write bytes of its own on it.

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/MonitorServiceSide.h"

namespace talvo::backup_test {

struct ServiceFrame {
  int link = 0;  // 1 for the first link, 2 for the second, ...
  ClientFrame frame;
  std::string type() const { return frame.message ? frame.message->value("type", "") : ""; }
};

class FakeMonitorService {
 public:
  FakeMonitorService() : acceptor_(io_) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeMonitorService() {
    stopping_ = true;
    dropLink();
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket poke(io);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string publicKeyBase64() {
    std::lock_guard lock(mutex_);
    return base64Encode(Bytes(side_.publicKey.begin(), side_.publicKey.end()));
  }

  // Ends the current link from the service's side.
  void dropLink() {
    std::lock_guard lock(mutex_);
    if (linkFd_ >= 0) ::shutdown(linkFd_, SHUT_RDWR);
  }

  std::vector<ServiceFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  int links() {
    std::lock_guard lock(mutex_);
    return links_;
  }
  // Waits for the client's I/O, not for a time rule of the server.
  bool waitFor(const std::function<bool(const std::vector<ServiceFrame>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(frames_); });
  }
  bool waitForLinkEnd(int link) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return endedLinks_ >= link; });
  }

  // Whether the service acknowledges test messages ("to").
  void setAnswerTests(bool answer) {
    std::lock_guard lock(mutex_);
    answerTests_ = answer;
  }
  // Whether the service acknowledges anything at all (it always answers keys).
  void setAcknowledging(bool acknowledging) {
    std::lock_guard lock(mutex_);
    acknowledging_ = acknowledging;
  }
  // Whether acknowledgements go out plain instead of sealed.
  void setPlainReplies(bool plain) {
    std::lock_guard lock(mutex_);
    plainReplies_ = plain;
  }
  // The acknowledgements written to the link so far, by type, as they went
  // on the wire.
  std::vector<std::pair<std::string, std::string>> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  // Waits until `count` acknowledgements were written to the link.
  bool waitForReplies(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return replies_.size() >= count; });
  }
  // Writes `bytes` on the current link, as a recording played back would,
  // followed by `fresh` sealed now (with the next nonce) when given.
  bool inject(const std::string& bytes, const std::optional<nlohmann::json>& fresh = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (linkFd_ < 0) return false;
    const std::string all = fresh ? bytes + side_.sealedFrame(*fresh) : bytes;
    return ::send(linkFd_, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
  }

 private:
  void serve() {
    while (true) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (stopping_) return;
      if (error) continue;
      int link;
      {
        std::lock_guard lock(mutex_);
        link = ++links_;
        linkFd_ = socket.native_handle();
        // Every link starts a fresh exchange on the service's side too.
        side_.keyed = false;
      }
      runLink(socket, link);
      std::lock_guard lock(mutex_);
      linkFd_ = -1;
      ++endedLinks_;
      changed_.notify_all();
    }
  }

  void runLink(boost::asio::ip::tcp::socket& socket, int link) {
    std::array<char, 4096> buffer{};
    while (true) {
      boost::system::error_code error;
      const std::size_t bytes = socket.read_some(boost::asio::buffer(buffer), error);
      if (error) return;
      std::string reply;
      std::vector<std::pair<std::string, std::string>> acknowledgements;
      {
        std::lock_guard lock(mutex_);
        for (ClientFrame& frame : side_.feed(std::string_view(buffer.data(), bytes))) {
          const std::string type = frame.message ? frame.message->value("type", "") : "";
          if (frame.kind == 'A' && type == "pk") reply += side_.publicKeyFrame();
          if (acknowledging_ && frame.kind == 'B' && type == "cf") reply += acknowledge("co", acknowledgements);
          if (acknowledging_ && frame.kind == 'B' && type == "st") reply += acknowledge("so", acknowledgements);
          if (acknowledging_ && frame.kind == 'B' && type == "ts" && answerTests_) {
            reply += acknowledge("to", acknowledgements);
          }
          frames_.push_back({link, std::move(frame)});
        }
        changed_.notify_all();
      }
      if (reply.empty()) continue;
      boost::asio::write(socket, boost::asio::buffer(reply), error);
      if (error) return;
      // Only once written: a link dropped after this still delivers them.
      std::lock_guard lock(mutex_);
      replies_.insert(replies_.end(), acknowledgements.begin(), acknowledgements.end());
      changed_.notify_all();
    }
  }

  // Under mutex_.
  std::string acknowledge(const std::string& type, std::vector<std::pair<std::string, std::string>>& sent) {
    const nlohmann::json message = {{"type", type}};
    std::string frame = plainReplies_ ? side_.plainFrame(message) : side_.sealedFrame(message);
    sent.emplace_back(type, frame);
    return frame;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  MonitorServiceSide side_;
  std::vector<ServiceFrame> frames_;
  int links_ = 0;
  int endedLinks_ = 0;
  int linkFd_ = -1;
  bool answerTests_ = true;
  bool plainReplies_ = false;
  bool acknowledging_ = true;
  std::vector<std::pair<std::string, std::string>> replies_;
};

}  // namespace talvo::backup_test
