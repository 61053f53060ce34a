// Push requests: a local HTTPS relay, made with a test certificate authority
// handed over as services.json would, receives exactly the expected request,
// one per notify request; a relay that is down, slow or answers an error
// costs a log line that never holds the device token, at most one a minute
// with the count of the rest; a full queue drops requests, logged the same
// way with the count dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "HttpTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/services/ZRKSendPushNotify.h"
#include "platform/SystemLog.h"
#include "support/TestCertificates.h"

namespace talvo::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// ---- The relay ----

class TestRelay {
 public:
  enum class Mode { Ok, Error, Silent };

  TestRelay(const test::TestCertificates& pki, Mode mode)
      : mode_(mode), tls_(ssl::context::tls_server), acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(pki.serverCertPem));
    tls_.use_private_key(asio::buffer(pki.serverKeyPem), ssl::context::pem);
    accept();
    thread_ = std::thread([this] { context_.run(); });
  }
  ~TestRelay() {
    context_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // How the requests that arrive from now on are answered.
  void setMode(Mode mode) { mode_ = mode; }
  bool waitForRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReplyWait, [&] { return requests_.size() >= count; });
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Exchange {
    explicit Exchange(asio::ip::tcp::socket socket, ssl::context& tls) : stream(std::move(socket), tls) {}
    ssl::stream<asio::ip::tcp::socket> stream;
    asio::streambuf buffer;
    std::string reply;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code error, asio::ip::tcp::socket socket) {
      if (error) return;
      auto exchange = std::make_shared<Exchange>(std::move(socket), tls_);
      exchange->stream.async_handshake(ssl::stream_base::server, [this, exchange](boost::system::error_code e) {
        if (!e) read(exchange);
      });
      accept();
    });
  }

  void read(const std::shared_ptr<Exchange>& exchange) {
    asio::async_read_until(
        exchange->stream, exchange->buffer, "\r\n\r\n", [this, exchange](boost::system::error_code e, std::size_t) {
          if (e) return;
          std::istream in(&exchange->buffer);
          std::string line;
          std::getline(in, line);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
            changed_.notify_all();
          }
          const Mode mode = mode_;
          if (mode == Mode::Silent) {
            held_.push_back(exchange);  // never answered
            return;
          }
          exchange->reply = mode == Mode::Ok ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                             : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: "
                                               "0\r\nConnection: close\r\n\r\n";
          asio::async_write(exchange->stream, asio::buffer(exchange->reply),
                            [exchange](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              exchange->stream.lowest_layer().close(ignored);
                            });
        });
  }

  std::atomic<Mode> mode_;
  asio::io_context context_;
  ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Exchange>> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// ---- Log lines ----

class LogCapture {
 public:
  LogCapture() {
    SystemLog::shared().setObserver([this](SystemLog::Level, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SystemLog::shared().setObserver(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> startingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr const char* kToken = "tok&en=1 secret";

class PushFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = test::makeTestCertificates();
    caFile_ = std::filesystem::temp_directory_path() /
              ("talvo-push-ca-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pem");
    std::ofstream(caFile_) << pki_.caPem;
  }
  void TearDown() override { std::filesystem::remove(caFile_); }

  PushSettings settingsFor(std::uint16_t relayPort) const {
    PushSettings settings;
    settings.host = "127.0.0.1:" + std::to_string(relayPort);
    settings.caFile = caFile_.string();
    settings.connectTimeout = 2s;
    settings.totalTimeout = 1s;
    return settings;
  }

  // Alice logs in from her phone: the engine keeps its token, type and locale.
  std::unique_ptr<TalvoClient> aliceOnline(SessionHarness& harness) {
    auto client = harness.client();
    LoginCredentials alice = credentials("alice", "secret1", kToken);
    alice.deviceType = 1;
    alice.locale = "de_CH";
    const auto reply = client->login(alice, kReplyWait);
    EXPECT_TRUE(reply && reply->status == 0);
    return client;
  }

  void notify(SessionHarness& harness, const std::string& query, const std::string& from = "127.0.0.1") {
    const auto result = httpExchange(httpPort(*harness.engine), getRequest("/notify?user=" + query), from);
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.bytes, "") << "nothing is written back";
  }

  bool waitFinished(SessionHarness& harness, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (harness.engine->pushNotifyServer().finished() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  test::TestCertificates pki_;
  std::filesystem::path caFile_;
};

const std::string kExpected =
    "GET /push/rizurorov.php?device=tok%26en%3D1%20secret&devicetype=1&from=b%2526ob%2520x&locale=de_CH"
    "&servername=Studio%20%26%20%22Stage%22 HTTP/1.1";

TEST_F(PushFixture, TheRelayReceivesExactlyTheExpectedRequest) {
  TestRelay relay(pki_, TestRelay::Mode::Ok);
  LogCapture log;
  SessionHarness harness({.push = settingsFor(relay.port())});
  auto alice = aliceOnline(harness);

  // Dropped: no logged-in session on the requesting host, unknown user, a
  // user without a token, no sender.
  notify(harness, "alice&from=x", "127.0.0.2");
  notify(harness, "nobody&from=x");
  notify(harness, "dave&from=x");
  notify(harness, "alice");
  // Sent: the name in any case, the sender percent-coded as it came.
  notify(harness, "ALICE&from=b%26ob%20x");
  ASSERT_TRUE(relay.waitForRequests(1));
  ASSERT_TRUE(waitFinished(harness, 1));
  EXPECT_EQ(relay.requests(), (std::vector<std::string>{kExpected}));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("tok"), std::string::npos) << line;
    EXPECT_EQ(line.find("rizurorov"), std::string::npos) << line;
  }
}

TEST_F(PushFixture, WithoutALocaleTheParameterIsLeftOut) {
  PushRequest request{"t", 2, "me", "", "S"};
  EXPECT_EQ(pushRequestTarget(request), "/push/rizurorov.php?device=t&devicetype=2&from=me&servername=S");
  request.locale = "fr";
  EXPECT_EQ(pushRequestTarget(request), "/push/rizurorov.php?device=t&devicetype=2&from=me&locale=fr&servername=S");
  for (const char* host : {"relay.example.org", "relay:8443", "127.0.0.1:1", "[::1]:443"}) {
    EXPECT_TRUE(isValidPushHost(host)) << host;
  }
  for (const char* host : {"", "https://relay", "relay/path", "user@relay", "relay:", "relay:123456", "a b", "[::1"}) {
    EXPECT_FALSE(isValidPushHost(host)) << host;
  }
}

// Nothing limits the requests to one user: each notify request is one
// relay request, however quickly they come.
TEST_F(PushFixture, EveryNotifyRequestIsOneRelayRequest) {
  TestRelay relay(pki_, TestRelay::Mode::Ok);
  SessionHarness harness({.push = settingsFor(relay.port())});
  auto alice = aliceOnline(harness);
  for (int i = 0; i < 6; ++i) notify(harness, "alice&from=bob");
  ASSERT_TRUE(waitFinished(harness, 6));
  EXPECT_EQ(relay.requests(), std::vector<std::string>(6, relay.requests().front()));
  EXPECT_EQ(harness.engine->pushNotifyServer().dropped(), 0u);
}

// One request is held by a relay that never answers; 32 more wait; every
// one beyond those is dropped. The first drop is logged at once with the
// count so far, the next ones within the minute are left out and counted,
// and the count comes out with the next line, or at shut-down.
TEST_F(PushFixture, AFullQueueDropsRequestsAndLogsThemWithTheirCount) {
  auto relay = std::make_unique<TestRelay>(pki_, TestRelay::Mode::Silent);
  ManualClock clock;
  std::mutex mutex;
  std::vector<std::string> lines;
  auto dropLines = [&] {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.starts_with("Push request")) found.push_back(line);
    }
    return found;
  };
  PushSettings settings = settingsFor(relay->port());
  settings.totalTimeout = 20s;  // the relay's silence, not the time-out, holds the first request
  auto sender = std::make_unique<ZRKSendPushNotify>(settings, clock, [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  auto send = [&] { return sender->sendPushNotification(kToken, 1, "bob", "", "S"); };
  ASSERT_TRUE(send());
  ASSERT_TRUE(relay->waitForRequests(1));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(send()) << i;
  const std::string dropped = "Push request dropped: 32 requests already wait for the relay (";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(send());
  EXPECT_EQ(sender->dropped(), 3u);
  EXPECT_EQ(dropLines(), (std::vector<std::string>{dropped + "1 dropped since start)"}));

  clock.advance(61s);
  EXPECT_FALSE(send());
  EXPECT_FALSE(send());
  EXPECT_EQ(dropLines(),
            (std::vector<std::string>{dropped + "1 dropped since start)", "Push requests dropped: 2 lines left out",
                                      dropped + "4 dropped since start)"}));
  // The relay goes away, which ends the request it held; the last drop's
  // count is written when the sender stops.
  relay.reset();
  sender.reset();
  EXPECT_EQ(dropLines(),
            (std::vector<std::string>{dropped + "1 dropped since start)", "Push requests dropped: 2 lines left out",
                                      dropped + "4 dropped since start)", "Push requests dropped: 1 line left out"}));
  for (const auto& line : lines) EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

TEST_F(PushFixture, RelayDownSlowOrFailingCostsOneLogLineWithoutTheToken) {
  struct Case {
    const char* name;
    std::optional<TestRelay::Mode> mode;  // none: nothing listens
    const char* expectedStart;
  };
  for (const Case& c : std::vector<Case>{
           {"error", TestRelay::Mode::Error, "Push Notify Error (the relay answered HTTP 500)"},
           {"slow", TestRelay::Mode::Silent, "Push Notify Error ("},
           {"down", std::nullopt, "Push Notify Error ("},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<TestRelay> relay;
    std::uint16_t port = 0;
    if (c.mode) {
      relay.emplace(pki_, *c.mode);
      port = relay->port();
    } else {
      port = freeTcpAndUdpPort();
    }
    LogCapture log;
    SessionHarness harness({.push = settingsFor(port)});
    auto alice = aliceOnline(harness);
    notify(harness, "alice&from=bob");
    ASSERT_TRUE(waitFinished(harness, 1));
    const auto errors = log.startingWith("Push Notify Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.expectedStart)) << errors[0];
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("tok"), std::string::npos) << line;
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    // The service goes on.
    EXPECT_NE(httpExchange(httpPort(*harness.engine), getRequest("/verify")).bytes, "");
  }
}

// Any client can ask for pushes: a relay that keeps failing costs at most
// one line a minute, and the failures left out are counted, in a line of
// their own before the next failure that is written, after the next request
// once the minute has passed (a success included), or at shut-down.
TEST_F(PushFixture, ARelayThatKeepsFailingIsLoggedOnceAMinuteWithTheCountOfTheRest) {
  const std::string failure = "Push Notify Error (the relay answered HTTP 500)";
  struct Step {
    TestRelay::Mode relay;
    std::chrono::seconds before;     // the clock moves on this much first
    std::vector<std::string> lines;  // the failure lines this request adds
  };
  const std::vector<Step> steps = {
      {TestRelay::Mode::Error, 0s, {failure}},
      {TestRelay::Mode::Error, 0s, {}},
      {TestRelay::Mode::Error, 10s, {}},
      {TestRelay::Mode::Error, 10s, {}},
      {TestRelay::Mode::Error, 41s, {"Push Notify Error: 3 lines left out", failure}},
      {TestRelay::Mode::Error, 0s, {}},
      {TestRelay::Mode::Ok, 0s, {}},
      {TestRelay::Mode::Ok, 61s, {"Push Notify Error: 1 line left out"}},
      {TestRelay::Mode::Error, 0s, {}},
      {TestRelay::Mode::Error, 61s, {"Push Notify Error: 1 line left out", failure}},
      {TestRelay::Mode::Error, 0s, {}},
  };
  TestRelay relay(pki_, TestRelay::Mode::Ok);
  LogCapture log;
  std::vector<std::string> expected;
  {
    SessionHarness harness({.push = settingsFor(relay.port())});
    auto alice = aliceOnline(harness);
    for (std::size_t s = 0; s < steps.size(); ++s) {
      SCOPED_TRACE("request " + std::to_string(s + 1));
      harness.clock.advance(steps[s].before);
      relay.setMode(steps[s].relay);
      notify(harness, "alice&from=bob");
      ASSERT_TRUE(waitFinished(harness, s + 1));
      expected.insert(expected.end(), steps[s].lines.begin(), steps[s].lines.end());
      EXPECT_EQ(log.startingWith("Push Notify Error"), expected);
    }
    EXPECT_EQ(relay.requests().size(), steps.size());
  }
  // The last failure, left out, is counted when the server stops.
  expected.push_back("Push Notify Error: 1 line left out");
  EXPECT_EQ(log.startingWith("Push Notify Error"), expected);
}

TEST_F(PushFixture, NoHostMeansNoPushAndOneLine) {
  LogCapture log;
  SessionHarness harness;
  auto alice = aliceOnline(harness);
  notify(harness, "alice&from=bob");
  EXPECT_FALSE(harness.engine->pushNotifyServer().enabled());
  EXPECT_EQ(log.startingWith("Push requests are off").size(), 1u);
  EXPECT_EQ(harness.engine->pushNotifyServer().finished(), 0u);
}

}  // namespace
}  // namespace talvo::testing
