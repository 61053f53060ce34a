// The HTTP service: the three answers byte for byte, the access rule of the
// user list, the encryption switches, the limits on heads, connections and
// idle time, and the listener following the port.

#include <gtest/gtest.h>

#include <functional>

#include "HttpTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/services/HttpRequest.h"

namespace talvo::testing {
namespace {

std::string expectedReply(const std::string& body) { return std::string(kHttpJsonHeader) + body; }

// ---- The pure part ----------------------------------------------------------

TEST(HttpRequestTest, RoutesByThePrefixOfTheHead) {
  struct Case {
    std::string head;
    HttpRoute route;
  };
  for (const Case& c : std::vector<Case>{{"GET /userconfig \r\n\r\n", HttpRoute::UserConfig},
                                         {"GET /userconfig HTTP/1.1\r\nHost: x\r\n\r\n", HttpRoute::UserConfig},
                                         {"GET /userconfig anything at all\r\n\r\n", HttpRoute::UserConfig},
                                         {"GET /verify \r\n\r\n", HttpRoute::Verify},
                                         {"GET /verify junk\r\n\r\n", HttpRoute::Verify},
                                         {"GET /notify?user=ann&from=bob HTTP/1.1\r\n\r\n", HttpRoute::Notify},
                                         {"GET /userconfig\r\n\r\n", HttpRoute::Unknown},
                                         {"GET /userconfig?x HTTP/1.1\r\n\r\n", HttpRoute::Unknown},
                                         {"GET /userconfigs \r\n\r\n", HttpRoute::Unknown},
                                         {"GET /verify/ \r\n\r\n", HttpRoute::Unknown},
                                         {"GET  /verify \r\n\r\n", HttpRoute::Unknown},
                                         {" GET /verify \r\n\r\n", HttpRoute::Unknown},
                                         {"get /verify \r\n\r\n", HttpRoute::Unknown},
                                         {"POST /userconfig \r\n\r\n", HttpRoute::Unknown},
                                         {"GET /notify?user\r\n\r\n", HttpRoute::Unknown},
                                         {"GET /\xff\xfe HTTP/1.1\r\n\r\n", HttpRoute::Unknown},
                                         {"GET /verify HTTP/1.1\r\nX-Name: \xc3\r\n\r\n", HttpRoute::Unknown},
                                         {"", HttpRoute::Unknown}}) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(routeHttpRequest(c.head).route, c.route);
  }
  const HttpRequestRoute notify = routeHttpRequest("GET /notify?user=ann%20lee&from=bob HTTP/1.1\r\n\r\n");
  EXPECT_EQ(notify.notifyUser, "ann%20lee");
  EXPECT_EQ(notify.notifySender, "bob");
}

TEST(HttpRequestTest, NotifyTakesTheUserAndASecondParameterNamedFrom) {
  struct Case {
    const char* query;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  using P = std::pair<std::string, std::string>;
  for (const Case& c : std::vector<Case>{{"ann&from=bob", P{"ann", "bob"}},
                                         {"ann&FROM=bob", P{"ann", "bob"}},
                                         {"ann%20lee&from=b%26c&x=1", P{"ann%20lee", "b%26c"}},
                                         {"ann&from=a=b", P{"ann", "a"}},
                                         {"ann&from=bob HTTP/1.1", P{"ann", "bob"}},
                                         {"ann&from=bob\tjunk", P{"ann", "bob"}},
                                         {"ann", std::nullopt},
                                         {"ann&to=bob", std::nullopt},
                                         {"ann&from", std::nullopt},
                                         {"ann&x=1&from=bob", std::nullopt}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parseNotifyQuery(c.query), c.expected);
  }
}

TEST(HttpRequestTest, PercentCodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percentEncodeQueryValue("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percentEncodeQueryValue("a&b=c d/é+%"), "a%26b%3Dc%20d%2F%C3%A9%2B%25");
  EXPECT_EQ(percentDecode("a%26b%3dc%20d%C3%A9+"), "a&b=c d\xC3\xA9+");
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(percentDecode(percentEncodeQueryValue("any &=?# text")), "any &=?# text");
}

// ---- The service ----------------------------------------------------------

TEST(HttpServiceTest, AnswersByteForByteWithTheAccessRuleOfTheList) {
  struct Case {
    const char* name;
    SessionOptions options;
    bool restricted;
  };
  for (const Case& c : std::vector<Case>{
           {"open list", {}, false},
           {"restricted list", {.anonymousListAccess = true}, true},
           {"restricted, encryption and TCP left open",
            {.encryption = true, .anonymousListAccess = true, .leaveTCPOpen = true},
            false},
       }) {
    SCOPED_TRACE(c.name);
    SessionHarness harness(c.options);
    const std::uint16_t port = httpPort(*harness.engine);
    ASSERT_NE(port, 0);
    const std::string json = *harness.sessions().userJSON();

    // Nobody logged in yet.
    auto unknown = httpExchange(port, getRequest("/userconfig"), "127.0.0.2");
    EXPECT_TRUE(unknown.closed);
    EXPECT_EQ(unknown.bytes, c.restricted ? "" : expectedReply(json));
    auto verify = httpExchange(port, getRequest("/verify"), "127.0.0.2");
    EXPECT_EQ(verify.bytes, expectedReply("{\"status\":0}"));

    auto dave = harness.client();
    ASSERT_EQ(dave->login(credentials("dave", "lock4444"), kReplyWait)->status, 0);
    const std::string online = *harness.sessions().userJSON();
    EXPECT_NE(online, json) << "the login shows in the list";
    EXPECT_EQ(httpExchange(port, getRequest("/userconfig")).bytes, expectedReply(online))
        << "the host of a logged-in session";
    EXPECT_EQ(httpExchange(port, getRequest("/userconfig"), "127.0.0.3").bytes,
              c.restricted ? "" : expectedReply(online))
        << "another host";
  }
}

TEST(HttpServiceTest, EncryptionWithoutLeaveTCPOpenKeepsTheServiceShut) {
  SessionHarness harness({.encryption = true});
  EXPECT_EQ(httpPort(*harness.engine), 0);
  EXPECT_EQ(harness.engine->httpServer().portNumber(), -1);

  // Switching TCP open starts it, switching encryption off too; encryption
  // on again shuts it.
  ZRKUserPreference preference;
  preference.enableEncryption = true;
  preference.leaveTCPOpen = true;
  harness.engine->newFeatureSettings(preference);
  std::uint16_t port = httpPort(*harness.engine);
  ASSERT_NE(port, 0);
  EXPECT_EQ(httpExchange(port, getRequest("/verify")).bytes, expectedReply("{\"status\":0}"));

  preference.leaveTCPOpen = false;
  harness.engine->newFeatureSettings(preference);
  EXPECT_EQ(httpPort(*harness.engine), 0);
  HttpTestClient refused(port);
  EXPECT_FALSE(refused.connected());

  preference.enableEncryption = false;
  harness.engine->newFeatureSettings(preference);
  port = httpPort(*harness.engine);
  ASSERT_NE(port, 0);
  EXPECT_EQ(httpExchange(port, getRequest("/verify")).bytes, expectedReply("{\"status\":0}"));
}

// Each text is sent whole on its own connection. A text that gets no answer
// is closed at once: the service's 10 s limit runs on the test's clock,
// which stands still here, so only an immediate close ends the read.
TEST(HttpServiceTest, RequestsAreAnsweredByHowTheyStartAndAnythingElseIsClosedAtOnce) {
  SessionHarness harness;
  const std::uint16_t port = httpPort(*harness.engine);
  ASSERT_NE(port, 0);
  const std::string list = expectedReply(*harness.sessions().userJSON());
  const std::string status = expectedReply("{\"status\":0}");
  const std::string fill(9000, 'a');
  struct Case {
    std::string request;
    std::string reply;  // "" for none
  };
  for (const Case& c : std::vector<Case>{
           // The prefix is all that counts: no version, junk, header lines
           // that are no header lines, any bytes a text may hold.
           {"GET /userconfig \r\n\r\n", list},
           {"GET /userconfig HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", list},
           {"GET /userconfig HTTP/1.1\r\nno colon here\r\n\r\n", list},
           {"GET /verify \r\n\r\n", status},
           {"GET /verify junk, which has the prefix\r\n\r\n", status},
           {"GET /verify HTTP/1.1\r\nHost: " + std::string("\0\x01\x02", 3) + "\r\n\r\n", status},
           // Only the first head is read; what follows it is not looked at.
           {"GET /verify \r\n\r\nGET /userconfig \r\n\r\n\xff", status},
           // A head of just under the limit is still read.
           {"GET /verify HTTP/1.1\r\nX-Fill: " + std::string(7000, 'a') + "\r\n\r\n", status},
           // No prefix: closed unanswered.
           {"GET /userconfig\r\n\r\n", ""},
           {"GET /verify\r\n\r\n", ""},
           {"GET /userconfig?x HTTP/1.1\r\n\r\n", ""},
           {"get /verify \r\n\r\n", ""},
           {"POST /userconfig \r\n\r\n", ""},
           {"BLAH\r\n\r\n", ""},
           // Not UTF-8, anywhere in the head: unknown.
           {"GET /\xff\xfe HTTP/1.1\r\n\r\n", ""},
           {"GET /verify \xc3\r\n\r\n", ""},
           // Longer than the head limit before its blank line.
           {"GET /verify HTTP/1.1\r\nX-Fill: " + fill + "\r\n\r\n", ""},
       }) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const auto result = httpExchange(port, c.request);
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.bytes, c.reply);
  }
  // The service goes on as before, with nothing left open.
  EXPECT_EQ(httpExchange(port, getRequest("/userconfig")).bytes, list);
  harness.engine->httpServer().queue().sync([] {});
  EXPECT_EQ(harness.engine->httpServer().connectionCount(), 0u);
}

TEST(HttpServiceTest, ASlowRequestIsDroppedAfterTenSeconds) {
  SessionHarness harness;
  const std::uint16_t port = httpPort(*harness.engine);
  HttpTestClient slow(port);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /verify HTTP/1.1\r\nHost: x\r\n"));  // never the blank line
  ASSERT_TRUE(pollUntil(
      harness.main, [&] { return harness.engine->httpServer().connectionCount() == 1; }, 5s));

  harness.clock.advance(9s);
  harness.engine->httpServer().queue().sync([] {});
  EXPECT_EQ(harness.engine->httpServer().connectionCount(), 1u);
  harness.clock.advance(1s);
  const auto result = slow.readUntilClosed();
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.bytes, "");
  harness.engine->httpServer().queue().sync([] {});
  EXPECT_EQ(harness.engine->httpServer().connectionCount(), 0u);
}

TEST(HttpServiceTest, ConnectionsBeyondTheCapAreRefusedAndTheServiceRecovers) {
  SessionHarness harness({.httpLimits = {.maxConnections = 4}});
  const std::uint16_t port = httpPort(*harness.engine);
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HttpTestClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(pollUntil(
      harness.main, [&] { return harness.engine->httpServer().connectionCount() == 4; }, 5s));

  for (int i = 0; i < 3; ++i) {
    const auto extra = httpExchange(port, getRequest("/verify"));
    EXPECT_TRUE(extra.closed);
    EXPECT_EQ(extra.bytes, "") << "refused while four are open";
  }
  EXPECT_EQ(harness.engine->httpServer().refusedConnections(), 3u);

  // The idle ones time out; then requests are answered again.
  harness.clock.advance(10s);
  for (auto& client : idle) EXPECT_TRUE(client->readUntilClosed().closed);
  ASSERT_TRUE(pollUntil(
      harness.main, [&] { return harness.engine->httpServer().connectionCount() == 0; }, 5s));
  EXPECT_EQ(httpExchange(port, getRequest("/verify")).bytes, expectedReply("{\"status\":0}"));
}

TEST(HttpServiceTest, AHostHoldingItsShareOfConnectionsDoesNotKeepAnotherHostOut) {
  // The hog asks for as many connections as the service takes in all.
  SessionHarness harness({.httpLimits = {.maxConnections = 12, .maxConnectionsPerHost = 3}});
  const std::uint16_t port = httpPort(*harness.engine);
  std::vector<std::unique_ptr<HttpTestClient>> hog;
  for (int i = 0; i < 12; ++i) {
    hog.push_back(std::make_unique<HttpTestClient>(port, "127.0.0.2"));
    ASSERT_TRUE(hog.back()->connected());
  }
  // The three it may hold stay open and idle; the rest are closed unanswered.
  ASSERT_TRUE(pollUntil(
      harness.main, [&] { return harness.engine->httpServer().refusedConnections() == 9; }, 5s));
  EXPECT_EQ(harness.engine->httpServer().connectionCount(), 3u);
  std::size_t closed = 0;
  for (auto& client : hog) {
    const auto result = client->readUntilClosed(std::chrono::milliseconds(200));
    if (result.closed) {
      ++closed;
      EXPECT_EQ(result.bytes, "");
    }
  }
  EXPECT_EQ(closed, 9u);

  // Another host is served while the hog holds its share, and so is a third.
  EXPECT_EQ(httpExchange(port, getRequest("/verify")).bytes, expectedReply("{\"status\":0}"));
  EXPECT_EQ(httpExchange(port, getRequest("/verify"), "127.0.0.3").bytes, expectedReply("{\"status\":0}"));
  // The hog's next connection is still refused; one of its own closing
  // makes room for it again.
  EXPECT_EQ(httpExchange(port, getRequest("/verify"), "127.0.0.2").bytes, "");
  EXPECT_EQ(harness.engine->httpServer().refusedConnections(), 10u);
  std::size_t dropped = 0;
  for (auto& client : hog) {
    if (dropped == 0 && client->connected() && !client->readUntilClosed(std::chrono::milliseconds(1)).closed) {
      client.reset();
      ++dropped;
    }
  }
  ASSERT_EQ(dropped, 1u);
  ASSERT_TRUE(pollUntil(
      harness.main, [&] { return harness.engine->httpServer().connectionCount() == 2; }, 5s));
  EXPECT_EQ(httpExchange(port, getRequest("/verify"), "127.0.0.2").bytes, expectedReply("{\"status\":0}"));
}

TEST(HttpServiceTest, APortChangeMovesTheListener) {
  SessionHarness harness;
  const std::uint16_t before = httpPort(*harness.engine);
  ASSERT_NE(before, 0);
  const std::uint16_t target = freeTcpAndUdpPort();
  harness.engine->newPort(target);
  EXPECT_EQ(httpPort(*harness.engine), target);
  EXPECT_EQ(harness.engine->httpServer().portNumber(), target);
  EXPECT_EQ(httpExchange(target, getRequest("/verify")).bytes, expectedReply("{\"status\":0}"));
  HttpTestClient old(before);
  EXPECT_FALSE(old.connected()) << "the old port no longer listens";

  // The same port again changes nothing.
  harness.engine->newPort(target);
  EXPECT_EQ(httpPort(*harness.engine), target);
  // The UDP socket follows a second later.
  ASSERT_TRUE(harness.waitForReopen(target));
}

// The lines saying that the service cannot listen on `port`, once every
// start asked of it has run and its reports have reached the log.
std::size_t listenFailureLines(SessionHarness& harness, std::uint16_t port) {
  harness.engine->httpServer().queue().sync([] {});
  harness.main.drain();
  const std::string failure = "HTTP service cannot listen on TCP port " + std::to_string(port) + " ('";
  std::size_t count = 0;
  for (const auto& line : harness.delegate.logSnapshot()) count += line.starts_with(failure) ? 1 : 0;
  return count;
}

// Feature settings that keep the service open (encryption off).
void openFeatureSettings(ZRKAudioHandler& engine) {
  ZRKUserPreference preference;
  preference.enableEncryption = false;
  preference.leaveTCPOpen = false;
  engine.newFeatureSettings(preference);
}

// A failed listen is logged and leaves the service stopped: no timer tries
// the port again, however long the clock runs after the port is free; the
// next start (here a change of the feature settings) listens.
TEST(HttpServiceTest, AFailedListenLeavesTheServiceStoppedUntilItIsStartedAgain) {
  boost::asio::io_context context;
  const std::uint16_t port = freeTcpAndUdpPort();
  auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), false);
  SessionHarness harness;
  ZRKHttpServer& service = harness.engine->httpServer();
  auto failures = [&] { return listenFailureLines(harness, port); };
  harness.engine->newPort(port);
  EXPECT_EQ(httpPort(*harness.engine), 0);
  EXPECT_EQ(service.portNumber(), -1);
  EXPECT_EQ(failures(), 1u);

  blocker.reset();
  for (int i = 0; i < 12; ++i) harness.clock.advance(5s);
  EXPECT_EQ(httpPort(*harness.engine), 0);
  EXPECT_EQ(service.portNumber(), -1);
  EXPECT_FALSE(HttpTestClient(port).connected()) << "nothing listens until the service is started again";
  EXPECT_EQ(failures(), 1u);

  openFeatureSettings(*harness.engine);
  EXPECT_EQ(httpPort(*harness.engine), port);
  EXPECT_EQ(service.portNumber(), port);
  EXPECT_EQ(httpExchange(port, getRequest("/verify")).bytes, expectedReply("{\"status\":0}"));
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(pollUntil(harness.main, [&] {
    return harness.delegate.countLogLines("HTTP service is listening on TCP port " + std::to_string(port)) == 1;
  }));
}

void featureSettings(ZRKAudioHandler& engine, bool encryption, bool leaveTCPOpen) {
  ZRKUserPreference preference;
  preference.enableEncryption = encryption;
  preference.leaveTCPOpen = leaveTCPOpen;
  engine.newFeatureSettings(preference);
}

// A failed listen is logged once for each port and settings tried: a start
// asked again with both unchanged (the shell asks several times while it
// starts) that fails again adds no line; a change of the port or of the
// settings that open the service, or a stop between two starts, makes the
// next failure a line of its own. The service stays stopped throughout.
TEST(HttpServiceTest, AFailedListenIsLoggedOnceForEachPortAndSettingsTried) {
  boost::asio::io_context context;
  const std::uint16_t first = freeTcpAndUdpPort();
  const boost::asio::ip::tcp::acceptor firstBlocker(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), first), false);
  const std::uint16_t second = freeTcpAndUdpPort();
  const boost::asio::ip::tcp::acceptor secondBlocker(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), second), false);
  SessionHarness harness;  // encryption and leave-TCP-open off: the service is asked to listen
  ZRKAudioHandler& engine = *harness.engine;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::size_t linesOnFirst;  // in all, after the step
    std::size_t linesOnSecond;
  };
  const Step steps[] = {
      {"a new port", [&] { engine.newPort(first); }, 1, 0},
      {"the same settings again", [&] { featureSettings(engine, false, false); }, 1, 0},
      {"and again", [&] { featureSettings(engine, false, false); }, 1, 0},
      {"TCP left open: changed settings", [&] { featureSettings(engine, false, true); }, 2, 0},
      {"those settings again", [&] { featureSettings(engine, false, true); }, 2, 0},
      {"another port", [&] { engine.newPort(second); }, 2, 1},
      {"the first port again", [&] { engine.newPort(first); }, 3, 1},
      {"the same settings again", [&] { featureSettings(engine, false, true); }, 3, 1},
      {"encryption and TCP open: changed settings", [&] { featureSettings(engine, true, true); }, 4, 1},
      {"stopped, then started as before",
       [&] {
         featureSettings(engine, true, false);
         featureSettings(engine, true, true);
       },
       5, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(httpPort(engine), 0);
    EXPECT_EQ(engine.httpServer().portNumber(), -1);
    EXPECT_EQ(listenFailureLines(harness, first), step.linesOnFirst);
    EXPECT_EQ(listenFailureLines(harness, second), step.linesOnSecond);
  }
}

}  // namespace
}  // namespace talvo::testing
