#pragma once

// Fixtures of the session tests: GPIO clients that record what they are
// told, and an engine on 127.0.0.1 (free port, manual clock) with its own
// session layer, talked to by protocol clients.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "TestConfiguration.h"
#include "client/TalvoClient.h"
#include "engine/ZRKAudioHandler.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/session/ClientSessions.h"

namespace talvo::testing {

inline constexpr auto kReplyWait = 5s;

class FakeGPIOClient final : public GPIOClient {
 public:
  void addRemoveGPIO(int output, bool increment) override {
    std::lock_guard lock(mutex_);
    counts_[output] += increment ? 1 : -1;
  }
  void addRemoveGPIO(int output, bool increment, const std::string& label) override {
    std::lock_guard lock(mutex_);
    counts_[output] += increment ? 1 : -1;
    labels_[output] = label;
  }
  void setUsedGPIO(const GPIOUsage& inUse) override {
    std::lock_guard lock(mutex_);
    used_ = inUse;
  }
  void setGPIO(int, bool) override {}
  void setGPIOLabel(int output, const std::string& label) override {
    std::lock_guard lock(mutex_);
    labels_[output] = label;
  }
  void setGPIOFeed(int output, int feed) override {
    std::lock_guard lock(mutex_);
    feeds_[output] = feed;
  }

  int count(int output) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(output);
    return it == counts_.end() ? 0 : it->second;
  }
  std::string label(int output) const {
    std::lock_guard lock(mutex_);
    const auto it = labels_.find(output);
    return it == labels_.end() ? std::string("<none>") : it->second;
  }
  int feed(int output) const {
    std::lock_guard lock(mutex_);
    const auto it = feeds_.find(output);
    return it == feeds_.end() ? -99 : it->second;
  }
  GPIOUsage used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, int> counts_;
  std::map<int, std::string> labels_;
  std::map<int, int> feeds_;
  GPIOUsage used_{};
};

inline LoginCredentials credentials(const std::string& name, const std::string& password,
                                    const std::string& token = "") {
  LoginCredentials c;
  c.name = name;
  c.password = password;
  c.deviceToken = token;
  return c;
}

struct SessionOptions {
  bool encryption = false;
  // The AES-256-GCM implementation the engine seals and opens with.
  Aes256GcmBackend aesBackend = Aes256GcmBackend::Automatic;
  bool anonymousListAccess = false;
  bool leaveTCPOpen = false;
  SessionLimits limits{};
  unsigned mixWorkers = 0;  // the engine's default
  bool shareCoding = true;  // listeners who hear the same frame share its coding
  std::optional<ServiceSettings::Announce> announce{};
  std::function<std::unique_ptr<FrameEncoder>(const std::string&)> mixCoderFactory{};
  HttpServiceLimits httpLimits{};
  PushSettings push{};
  std::function<std::unique_ptr<DnsSdPublisher>()> dnssdPublisher{};
  // The tally source and the factory of the tally clients (none by default).
  int tallyType = -1;
  std::string tallyIPAddress{};
  int tallyPort = 20110;
  TallyClientFactory tallyClientFactory{};
  // Real GPIO clients made by the engine at start, with these settings;
  // absent, the harness's recording clients stand in.
  GPIOClientFactory gpioClientFactory{};
  GPIOSettings gpio{};
  // Audio devices (a test's virtual backend, its ticks run by the test).
  AudioBackend* audioBackend = nullptr;
  bool manualDeviceTicks = false;
  std::optional<std::filesystem::path> recordingFolder{};
  ZRKUserPreference preference{};
};

// An engine with its session layer on 127.0.0.1, the standard configuration
// pushed, and recording GPIO clients.
class SessionHarness {
 public:
  explicit SessionHarness(SessionOptions options = {}, TestConfiguration config = TestConfiguration::standard())
      : pool(2), delegate(main), configuration(std::move(config)) {
    ZRKUserPreference preference = options.preference;
    preference.enableEncryption = options.encryption;
    preference.anonymousListAccess = options.anonymousListAccess;
    preference.leaveTCPOpen = options.leaveTCPOpen;
    preference.tallyType = options.tallyType;
    preference.tallyIPAddress = options.tallyIPAddress;
    preference.tallyPort = options.tallyPort;
    preference.gpioIPAddress = options.gpio.address;
    preference.gpioPort = options.gpio.port;
    preference.gpioType = options.gpio.type;
    preference.includeFeed = options.gpio.includeFeed;
    const bool realGPIO = static_cast<bool>(options.gpioClientFactory);
    engine =
        std::make_unique<ZRKAudioHandler>(&delegate, preference,
                                          EngineEnvironment{.mainExecutor = main,
                                                            .ioPool = pool,
                                                            .clock = clock,
                                                            .aesBackend = options.aesBackend,
                                                            .hostName = std::string("test-host"),
                                                            .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                                            .udpPort = std::uint16_t{0},
                                                            .sessionLimits = options.limits,
                                                            .announce = options.announce,
                                                            .mixWorkers = options.mixWorkers,
                                                            .shareCoding = options.shareCoding,
                                                            .mixCoderFactory = options.mixCoderFactory,
                                                            .push = options.push,
                                                            .dnssdPublisher = options.dnssdPublisher,
                                                            .httpLimits = options.httpLimits,
                                                            .tallyClientFactory = options.tallyClientFactory,
                                                            .gpioClientFactory = std::move(options.gpioClientFactory),
                                                            .audioBackend = options.audioBackend,
                                                            .manualDeviceTicks = options.manualDeviceTicks,
                                                            .recordingFolder = options.recordingFolder});
    if (!realGPIO) engine->setGPIOClients(&relay, &display);
    configuration.pushTo(*engine);
    port = waitUntilListening();
  }
  ~SessionHarness() {
    engine.reset();
    main.drain();
  }

  ClientSessions& sessions() { return engine->sessions(); }

  // After the socket was closed (port or interface change): lets the close
  // callback arm the one-second re-open, moves the clock on and waits for
  // the socket to listen on `port` (any port when 0). Returns whether it did.
  bool waitForReopen(std::uint16_t port = 0) {
    for (int round = 0; round < 20; ++round) {
      settle();
      clock.advance(1s);
      const bool open = main.drainUntil(
          [&] {
            const std::uint16_t bound = engine->boundPort();
            return bound != 0 && (port == 0 || bound == port);
          },
          250ms);
      if (open) return true;
    }
    return false;
  }

  // Lets every queued task of the engine's queues run and delivers the reports.
  void settle() {
    engine->socketDelegateQueue().sync([] {});
    engine->engineQueue().sync([] {});
    main.drain();
  }

  std::unique_ptr<TalvoClient> client() {
    TalvoClient::Options options;
    options.port = port;
    auto c = std::make_unique<TalvoClient>(options);
    if (engine->enableEncryption()) {
      EXPECT_TRUE(c->exchangeKeys(kReplyWait));
    }
    return c;
  }

  PeerAddress addressOf(const TalvoClient& c) const {
    return PeerAddress(boost::asio::ip::make_address("127.0.0.1"), c.localPort());
  }
  std::shared_ptr<ZRKUser> sessionOf(const TalvoClient& c) { return sessions().getUserLockedByAddress(addressOf(c)); }

  // Waits until the server has handled everything `c` sent (its loss probe
  // comes back after the earlier datagrams were handled) and the reports
  // reached the main thread. Returns the server packets that came first.
  std::vector<Bytes> barrier(TalvoClient& c) {
    static std::uint8_t marker = 0;
    const Bytes probe = {'l', 'o', 's', 's', ++marker, 0xA5};
    EXPECT_TRUE(c.sendRaw(probe));
    std::vector<Bytes> before;
    for (;;) {
      auto received = c.receive(kReplyWait);
      if (!received) {
        ADD_FAILURE() << "the loss probe did not come back";
        break;
      }
      if (received->kind == ClientReceived::Kind::Other && received->bytes == probe) break;
      before.push_back(std::move(received->bytes));
    }
    main.drain();
    return before;
  }

  std::vector<std::pair<std::string, int>> statuses() {
    main.drain();
    return delegate.userStatuses;
  }

  // A client logged in, which has told the server with a keepalive which
  // slots of `group` it hears; returns once the server handled both.
  std::unique_ptr<TalvoClient> listener(const std::string& name, const std::string& password, int group,
                                        std::uint8_t receiveMask) {
    auto c = client();
    const auto reply = c->login(credentials(name, password), kReplyWait);
    EXPECT_TRUE(reply && reply->status == 0) << name;
    ClientHeaderFields fields;
    fields.receiveMask = receiveMask;
    EXPECT_TRUE(c->sendKeepalive(fields, {.activeGroup = static_cast<std::uint8_t>(group)}));
    barrier(*c);
    return c;
  }

  // Waits until the receive path has decoded `count` packets in all (the
  // packets are decoded on the users' queues, off the test thread); false
  // when that did not happen within kReplyWait.
  bool waitForDecoded(std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (engine->audioReceivePath().packetsProcessed() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  IoContextPool pool;
  HeadlessMainExecutor main;
  ManualClock clock;
  RecordingDelegate delegate;
  FakeGPIOClient relay;
  FakeGPIOClient display;
  TestConfiguration configuration;
  std::unique_ptr<ZRKAudioHandler> engine;
  std::uint16_t port = 0;

 private:
  std::uint16_t waitUntilListening() {
    const bool open = main.drainUntil(
        [&] {
          const std::uint16_t bound = engine->boundPort();
          return bound != 0 &&
                 delegate.countLogLines("Socket is open and listening on UDP port " + std::to_string(bound)) > 0;
        },
        5s);
    EXPECT_TRUE(open);
    return engine->boundPort();
  }
};

// Clients of one engine, each at an address the engine has never seen, for a
// test that needs a stranger again and again. The engine keeps a closed
// client's session and keys by its address until they age out, and the
// kernel may hand a new socket the port of a closed one; so every client
// stays open until the test ends, and each is checked to be new to the
// engine when it is made.
class FreshClients {
 public:
  explicit FreshClients(SessionHarness& harness) : harness_(harness) {}

  // A client without keys (no key exchange yet).
  TalvoClient& next() {
    TalvoClient::Options options;
    options.port = harness_.port;
    TalvoClient& client = *clients_.emplace_back(std::make_unique<TalvoClient>(options));
    const std::uint16_t port = client.localPort();
    EXPECT_TRUE(ports_.insert(port).second) << "port " << port << " was an earlier client's";
    EXPECT_FALSE(harness_.sessionOf(client)) << "the engine has a session for port " << port;
    return client;
  }

 private:
  SessionHarness& harness_;
  std::vector<std::unique_ptr<TalvoClient>> clients_;
  std::set<std::uint16_t> ports_;
};

// A client logged in through real packets, with the session the server made.
struct Online {
  std::unique_ptr<TalvoClient> client;
  std::shared_ptr<ZRKUser> session;
};

inline Online logIn(SessionHarness& harness, const std::string& name, const std::string& password) {
  Online online{harness.client(), nullptr};
  const auto reply = online.client->login(credentials(name, password), kReplyWait);
  EXPECT_TRUE(reply && reply->status == 0) << name;
  online.session = harness.sessionOf(*online.client);
  return online;
}

}  // namespace talvo::testing
