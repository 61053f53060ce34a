#pragma once

// Fixtures shared by the engine tests: a delegate that records every report,
// a session layer stand-in that keeps key links by address and records what
// the dispatch hands it, and an engine bound to 127.0.0.1 on a free port.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ZRKAudioHandler.h"
#include "engine/net/SessionCrypto.h"
#include "engine/session/ClientSessionHandler.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace talvo::testing {

using namespace std::chrono_literals;

class RecordingDelegate final : public ZRKAudioHandlerDelegate {
 public:
  explicit RecordingDelegate(const HeadlessMainExecutor& main) : main_(main) {}

  void userStatus(const std::string& userName, int status) override {
    record([&] { userStatuses.emplace_back(userName, status); });
  }
  void setTally(const TallyArray& tally, int count) override {
    record([&] { tallies.emplace_back(tally, count); });
  }
  void setDeviceInfo(const std::string& userName, const std::string&, int, const std::string&) override {
    record([&] { deviceInfoUsers.push_back(userName); });
  }
  void audioError() override { ++audioErrors; }
  void audioWorkingFine() override { ++audioWorkingFines; }
  void addToLog(const std::string& text) override {
    record([&] { logLines.push_back(text); });
  }
  // Error lines go to the log like the others, and are noted as errors.
  void addErrorToLog(const std::string& text) override {
    record([&] {
      logLines.push_back(text);
      errorLines.push_back(text);
    });
  }
  void toneStopped(int channel) override {
    record([&] { tonesStopped.push_back(channel); });
  }
  void tallyStatus(int status) override {
    record([&] { tallyStatuses.push_back(status); });
  }
  void gpioStatus(int status) override {
    record([&] { gpioStatuses.push_back(status); });
  }

  std::size_t countLogLines(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(logLines.begin(), logLines.end(), text));
  }
  std::vector<std::string> logSnapshot() const {
    std::lock_guard lock(mutex_);
    return logLines;
  }

  // Every report except the two atomic words must arrive on the main thread.
  std::atomic<int> offMainThreadReports{0};
  std::atomic<int> audioErrors{0};
  std::atomic<int> audioWorkingFines{0};

  std::vector<std::pair<std::string, int>> userStatuses;
  std::vector<std::pair<TallyArray, int>> tallies;
  std::vector<std::string> deviceInfoUsers;
  std::vector<std::string> logLines;
  std::vector<std::string> errorLines;
  std::vector<int> tonesStopped;
  std::vector<int> tallyStatuses;
  std::vector<int> gpioStatuses;

 private:
  template <class F>
  void record(F&& f) {
    if (!main_.isMainThread()) ++offMainThreadReports;
    std::lock_guard lock(mutex_);
    f();
  }
  const HeadlessMainExecutor& main_;
  mutable std::mutex mutex_;
};

// Stands in for the session layer: key links by address, and a record of
// every packet the dispatch hands on.
class FakeSessionLayer final : public ClientSessionHandler {
 public:
  struct Call {
    std::string route;
    std::vector<std::uint8_t> packet;
    PeerAddress address;
  };

  std::shared_ptr<SessionCrypto> sessionCrypto(const PeerAddress& address) override {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(address.text());
    return it == sessions_.end() ? nullptr : it->second;
  }
  std::shared_ptr<SessionCrypto> sessionForKeyExchange(const PeerAddress& address, const PublicKey*) override {
    std::lock_guard lock(mutex_);
    ++keyExchanges_;
    auto& session = sessions_[address.text()];
    if (!session) session = std::make_shared<SessionCrypto>();
    return session;
  }
  bool isLoggedInAddress(const PeerAddress&) const override { return false; }
  void handleLogin(ByteSpan packet, const PeerAddress& address) override { add("login", packet, address); }
  void handleKeepalive(ByteSpan packet, const PeerAddress& address) override { add("keepalive", packet, address); }
  void handleAudioPacket(ByteSpan packet, const PeerAddress& address) override { add("audio", packet, address); }
  void handleUserListRequestOverUDP(const PeerAddress& address) override { add("userlist", {}, address); }

  // Waits until at least `count` packets were handed on.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int keyExchanges() const {
    std::lock_guard lock(mutex_);
    return keyExchanges_;
  }
  std::shared_ptr<SessionCrypto> sessionFor(std::uint16_t clientPort) {
    return sessionCrypto(PeerAddress(boost::asio::ip::make_address("127.0.0.1"), clientPort));
  }

 private:
  void add(const char* route, ByteSpan packet, const PeerAddress& address) {
    std::lock_guard lock(mutex_);
    calls_.push_back({route, std::vector<std::uint8_t>(packet.begin(), packet.end()), address});
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<SessionCrypto>> sessions_;
  std::vector<Call> calls_;
  int keyExchanges_ = 0;
};

// An engine on 127.0.0.1, on a free port, with a manual clock.
class EngineHarness {
 public:
  explicit EngineHarness(ZRKUserPreference preference = {}, Aes256GcmBackend backend = Aes256GcmBackend::Automatic,
                         std::optional<std::string> hostName = std::string("test-host"))
      : pool(2), delegate(main) {
    engine =
        std::make_unique<ZRKAudioHandler>(&delegate, preference,
                                          EngineEnvironment{.mainExecutor = main,
                                                            .ioPool = pool,
                                                            .clock = clock,
                                                            .aesBackend = backend,
                                                            .hostName = std::move(hostName),
                                                            .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                                            .udpPort = std::uint16_t{0}});
  }
  ~EngineHarness() {
    engine.reset();
    main.drain();
  }

  // Waits until the socket is open and its log line has reached the main
  // thread; returns the bound port.
  std::uint16_t waitUntilListening() {
    const bool open = main.drainUntil(
        [&] {
          const std::uint16_t port = engine->boundPort();
          return port != 0 &&
                 delegate.countLogLines("Socket is open and listening on UDP port " + std::to_string(port)) > 0;
        },
        // A bound, not a speed check: under ThreadSanitizer on a busy
        // machine the engine's start alone has taken over 5 s.
        30s);
    EXPECT_TRUE(open);
    return engine->boundPort();
  }

  // Lets every queued task of the engine's queues run and delivers the reports.
  void settle() {
    engine->socketDelegateQueue().sync([] {});
    engine->engineQueue().sync([] {});
    main.drain();
  }

  IoContextPool pool;
  HeadlessMainExecutor main;
  ManualClock clock;
  RecordingDelegate delegate;
  std::unique_ptr<ZRKAudioHandler> engine;
};

}  // namespace talvo::testing
