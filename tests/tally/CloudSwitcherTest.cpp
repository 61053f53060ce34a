// The cloud switcher client: its state messages and addresses, and whole
// sessions against a secure WebSocket server on 127.0.0.1 whose
// certificate comes from a CA made in the test and given as the CA file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TallyTestSupport.h"
#include "TlsWebSocketServer.h"
#include "tally/CloudSwitcherState.h"
#include "tally/ZRKSonyVirtual.h"

namespace talvo::testing {
namespace {

// Builds a state message whose `a` and `b` bus objects are inserted as raw JSON text, so callers
// can pass bus objects that are deliberately broken. The transition is always a mix.
std::string stateMessage(bool nextIsA, const std::string& a, const std::string& b) {
  return R"({"type":"state","state":{"nextIsA":)" + std::string(nextIsA ? "true" : "false") + R"(,"a":)" + a +
         R"(,"b":)" + b + R"(,"transition":{"type":"mix"}}})";
}

// Starts from a value-initialised tally (every entry 0) and sets only the listed indices. In the
// expected tallies, 1 marks an input on the bus on air and 2 an input on the bus that is next.
CloudSwitcherTally tally20(std::initializer_list<std::pair<int, std::uint8_t>> set) {
  CloudSwitcherTally tally{};
  for (const auto& [index, value] : set) tally[static_cast<std::size_t>(index)] = value;
  return tally;
}

TEST(CloudSwitcherStateTest, BusesInTallyOut) {
  struct Case {
    const char* name;
    std::string message;
    CloudSwitcherTally expected;
  };
  // Trace of the first case: nextIsA is true, so bus b is on air and its input 5 gets 1, while bus
  // a's input 3 gets 2. With patternEnabled, every input of the on-air bus gets 1; without it,
  // only the first input does. An input on both buses keeps 1. Inputs 20 and -1 fall outside the
  // tally and leave it all zero.
  const Case cases[] = {
      {"next is A: B on air", stateMessage(true, R"({"inputs":[3]})", R"({"inputs":[5]})"), tally20({{5, 1}, {3, 2}})},
      {"next is B: A on air", stateMessage(false, R"({"inputs":[3]})", R"({"inputs":[5]})"), tally20({{3, 1}, {5, 2}})},
      {"pattern on the program bus",
       stateMessage(false, R"({"inputs":[2,7],"patternEnabled":true})", R"({"inputs":[4]})"),
       tally20({{2, 1}, {7, 1}, {4, 2}})},
      {"no pattern: only the first input",
       stateMessage(false, R"({"inputs":[2,7],"patternEnabled":false})", R"({"inputs":[4,9]})"),
       tally20({{2, 1}, {4, 2}})},
      {"on both buses counts as program", stateMessage(false, R"({"inputs":[6]})", R"({"inputs":[6]})"),
       tally20({{6, 1}})},
      {"inputs 20 and above or negative set nothing", stateMessage(false, R"({"inputs":[20]})", R"({"inputs":[-1]})"),
       tally20({})},
  };
  for (const auto& c : cases) {
    const auto tally = parseCloudSwitcherState(c.message);
    // ASSERT ends the test at the first case that fails to parse, so the later cases are not
    // checked after such a failure.
    ASSERT_TRUE(tally) << c.name;
    EXPECT_EQ(*tally, c.expected) << c.name;
  }

  // Each of these must give an empty result: text that is not JSON, JSON that is not an object, a
  // missing or non-object state, a missing or non-boolean nextIsA, empty or missing inputs, and
  // inputs that are strings or fractions.
  const std::string malformed[] = {
      "not json",
      "[1,2]",
      R"({"nostate":{}})",
      R"({"state":[]})",
      R"({"state":{"a":{"inputs":[1]},"b":{"inputs":[2]}}})",
      R"({"state":{"nextIsA":"yes","a":{"inputs":[1]},"b":{"inputs":[2]}}})",
      stateMessage(true, R"({"inputs":[]})", R"({"inputs":[2]})"),
      stateMessage(true, R"({"inputs":[1]})", R"({"other":[2]})"),
      stateMessage(true, R"({"inputs":["1"]})", R"({"inputs":[2]})"),
      stateMessage(true, R"({"inputs":[1.5]})", R"({"inputs":[2]})"),
  };
  for (const auto& message : malformed) EXPECT_FALSE(parseCloudSwitcherState(message)) << message;
}

TEST(CloudSwitcherStateTest, AddressesAndTarget) {
  // The address is "host:event". The event may contain spaces. Rejected inputs cover an empty host
  // or event, a missing colon, a second colon, and host characters such as '!' or '/'.
  const auto good = parseCloudSwitcherAddress("switcher.example.net:event 42");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->host, "switcher.example.net");
  EXPECT_EQ(good->event, "event 42");
  for (const char* bad : {"", "no-colon", "host:", ":event", "a:b:c", "bad host!:event", "host/x:event"}) {
    EXPECT_FALSE(parseCloudSwitcherAddress(bad)) << bad;
  }
  // Worked example of the event's percent-encoding: a space becomes %20, '&' becomes %26, '='
  // becomes %3D and '/' becomes %2F, so "ev 1&x=/" becomes "ev%201%26x%3D%2F".
  EXPECT_EQ(cloudSwitcherTarget("XaonnwkoVEJ", "ev 1&x=/"),
            "/socket/server/config::asio?type=control&userID=XaonnwkoVEJ&eventID=ev%201%26x%3D%2F");
}

class CloudSwitcherTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and certificates is declared before server, so the
  // server is handed finished certificates. The CA file's name holds both the process id and the
  // server port, so concurrent runs do not share a file.
  explicit CloudSwitcherTest(bool deafPeer = false)
      : certificates(test::makeTestCertificates()), server(certificates, deafPeer) {
    caFile = std::filesystem::temp_directory_path() /
             ("talvo-tally-ca-" + std::to_string(::getpid()) + "-" + std::to_string(server.port()) + ".pem");
    // The temporary stream closes at the end of this statement, so the PEM is complete on disk
    // before any client reads it.
    std::ofstream(caFile) << certificates.caPem;
  }
  // Stops the client before its CA file is removed and before the server and pool are destroyed
  // with the other members.
  ~CloudSwitcherTest() override {
    if (client) client->stop();
    std::filesystem::remove(caFile);
  }

  // Points the loopback environment at the test server's port. Without the CA file, the server's
  // certificate cannot be verified, which is the case UntrustedCertificateIsRefused relies on.
  void makeClient(bool trustTheTestCA = true) {
    TallyEnvironment environment = loopbackEnvironment(pool, clock);
    environment.cloudSwitcherPort = server.port();
    if (trustTheTestCA) environment.caFile = caFile.string();
    client = std::make_shared<ZRKSonyVirtual>(delegate, environment);
  }
  // The padding sits inside a JSON string, so the message stays well-formed and only its size
  // differs from a normal state message.
  std::string oversizedStateMessage() {
    // A state message padded beyond any real one (64 KiB and more).
    return stateMessage(true, R"({"inputs":[1],"pad":")" + std::string(70 * 1024, 'x') + R"("})", R"({"inputs":[2]})");
  }
  // The empty task synced on the client's queue returns only after the work queued by start has
  // run.
  void start() {
    client->start({"127.0.0.1:studio A", 0, 6});
    client->queue().sync([] {});
  }
  // Returns true when the server's count stays at or below `messages` for 100 ms. Real time
  // passing does not move the manual clock, so no client timer fires during the wait.
  bool quietFor(std::size_t messages) {
    // Nothing more arrives within a short real-time wait.
    return !server.waitFor([&] { return server.messages_.size() > messages; }, std::chrono::milliseconds(100));
  }

  IoContextPool pool{2};
  ManualClock clock;
  RecordingTally delegate;
  TestCertificates certificates;
  TlsWebSocketServer server;
  std::filesystem::path caFile;
  std::shared_ptr<ZRKSonyVirtual> client;
};

TEST_F(CloudSwitcherTest, SessionRequestsAndTally) {
  makeClient();
  start();
  ASSERT_TRUE(server.waitForMessages(1));
  EXPECT_EQ(server.target(), "/socket/server/config::asio?type=control&userID=XaonnwkoVEJ&eventID=studio%20A");
  EXPECT_EQ(server.subprotocol(), "appProtocol");
  EXPECT_EQ(server.messages()[0], "1063,Talvo");
  EXPECT_TRUE(client->connectedSnapshot());
  // No status yet: status 1 arrives only with the first good answer.
  EXPECT_TRUE(delegate.statuses().empty());

  server.send(stateMessage(true, R"({"inputs":[3]})", R"({"inputs":[5]})"));
  ASSERT_TRUE(delegate.waitForTallies(1));
  // The tally is reported before the next request is timed: the clock moves
  // only once the client has finished with the answer.
  client->queue().sync([] {});
  EXPECT_EQ(delegate.lastTally(), entries({{5, 1}, {3, 2}}));
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));

  // The answer came at once: the next request waits for the second to end.
  clock.advance(999ms);
  EXPECT_TRUE(quietFor(1));
  clock.advance(1ms);
  ASSERT_TRUE(server.waitForMessages(2));

  // An answer 0.3 s after the request: the next one 0.7 s later.
  clock.advance(300ms);
  server.send(stateMessage(false, R"({"inputs":[3]})", R"({"inputs":[5]})"));
  ASSERT_TRUE(delegate.waitForTallies(2));
  client->queue().sync([] {});
  EXPECT_EQ(delegate.lastTally(), entries({{3, 1}, {5, 2}}));
  // The 300 ms already elapsed plus 699 ms is 999 ms, still quiet; 1 ms more completes the second
  // since the last request.
  clock.advance(699ms);
  EXPECT_TRUE(quietFor(2));
  clock.advance(1ms);
  ASSERT_TRUE(server.waitForMessages(3));

  // A malformed message changes nothing and still brings the next request.
  // The clock moves first: no request is then waiting on a timer, and the
  // answer's arrival cannot race the clock.
  clock.advance(1s);
  EXPECT_TRUE(quietFor(3));  // no answer, no request
  // This state has no buses, so parsing fails. Because a full second has already passed since the
  // last request, the answer alone brings the next request at once.
  server.send("{\"state\":{\"nextIsA\":true}}");
  ASSERT_TRUE(server.waitForMessages(4));
  // The malformed answer produced no tally report, so the count stays at the two earlier good
  // states.
  EXPECT_EQ(delegate.tallyCount(), 2u);
  EXPECT_EQ(client->tallySnapshot(), entries({{3, 1}, {5, 2}}));
}

TEST_F(CloudSwitcherTest, LossReportsFailureAndReconnectsAfterTwoSeconds) {
  makeClient();
  start();
  ASSERT_TRUE(server.waitForMessages(1));
  server.send(stateMessage(false, R"({"inputs":[1]})", R"({"inputs":[2]})"));
  ASSERT_TRUE(delegate.waitForStatus(1));

  // The loss is reported as status 2. Reconnection is timed on the manual clock: 1999 ms gives no
  // new connection, and the 2000th millisecond starts one.
  server.dropConnection();
  ASSERT_TRUE(delegate.waitForStatus(2));
  EXPECT_FALSE(client->connectedSnapshot());
  clock.advance(1999ms);
  EXPECT_EQ(server.connections(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(server.waitForConnections(2));
  ASSERT_TRUE(server.waitForMessages(2));  // the new link asks at once
  // The tally kept its values meanwhile; the next answer brings status 1.
  EXPECT_EQ(client->tallySnapshot(), entries({{1, 1}, {2, 2}}));
  server.send(stateMessage(false, R"({"inputs":[1]})", R"({"inputs":[2]})"));
  ASSERT_TRUE(delegate.waitForStatus(1));
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 2, 1}));
}

TEST_F(CloudSwitcherTest, MessagesSentBackToBackAllArrive) {
  makeClient();
  start();
  ASSERT_TRUE(server.waitForMessages(1));
  server.send(stateMessage(false, R"({"inputs":[1]})", R"({"inputs":[2]})"));
  // Both messages may reach the client in one read; each must still be parsed, and in order.
  server.send(stateMessage(false, R"({"inputs":[3]})", R"({"inputs":[4]})"));
  ASSERT_TRUE(delegate.waitForTallies(2));
  EXPECT_EQ(delegate.tallies()[0], entries({{1, 1}, {2, 2}}));
  EXPECT_EQ(delegate.lastTally(), entries({{3, 1}, {4, 2}}));
}

TEST_F(CloudSwitcherTest, OversizedMessageEndsTheLinkAndChangesNothing) {
  makeClient();
  start();
  ASSERT_TRUE(server.waitForMessages(1));
  server.send(stateMessage(false, R"({"inputs":[4]})", R"({"inputs":[8]})"));
  ASSERT_TRUE(delegate.waitForTallies(1));

  server.send(oversizedStateMessage());
  // The oversized message ends the link with status 2 and no tally. The reconnection follows after
  // the same 2 s as any other loss.
  ASSERT_TRUE(delegate.waitForStatus(2));
  EXPECT_EQ(client->tallySnapshot(), entries({{4, 1}, {8, 2}}));
  EXPECT_EQ(delegate.tallyCount(), 1u);
  clock.advance(2s);
  ASSERT_TRUE(server.waitForConnections(2));
}

// A peer that stops reading and never answers a closing handshake: the
// link still ends at once, its loss is reported and the reconnection armed.
enum class PeerEnding { oversizedMessage, closeFrame };

class CloudSwitcherDeafPeerTest : public CloudSwitcherTest, public ::testing::WithParamInterface<PeerEnding> {
 protected:
  // Passes deafPeer as true, so the server neither reads nor answers a closing handshake.
  CloudSwitcherDeafPeerTest() : CloudSwitcherTest(true) {}
};

TEST_P(CloudSwitcherDeafPeerTest, LinkEndsWithoutThePeersHelp) {
  makeClient();
  start();
  ASSERT_TRUE(server.waitForConnections(1));
  server.send(stateMessage(false, R"({"inputs":[4]})", R"({"inputs":[8]})"));
  ASSERT_TRUE(delegate.waitForTallies(1));

  if (GetParam() == PeerEnding::oversizedMessage) {
    server.send(oversizedStateMessage());
  } else {
    server.sendCloseFrame();
  }
  ASSERT_TRUE(delegate.waitForStatus(2));
  EXPECT_FALSE(client->connectedSnapshot());
  EXPECT_EQ(client->tallySnapshot(), entries({{4, 1}, {8, 2}}));
  EXPECT_EQ(delegate.tallyCount(), 1u);
  // Exactly one loss report follows the single good state.
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 2}));
  clock.advance(1999ms);
  EXPECT_EQ(server.connections(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(server.waitForConnections(2));
}

INSTANTIATE_TEST_SUITE_P(Endings, CloudSwitcherDeafPeerTest,
                         ::testing::Values(PeerEnding::oversizedMessage, PeerEnding::closeFrame),
                         [](const ::testing::TestParamInfo<PeerEnding>& info) {
                           // Gives each instantiation a readable test name instead of a parameter
                           // index.
                           return info.param == PeerEnding::oversizedMessage ? "OversizedMessage" : "CloseFrame";
                         });

TEST_F(CloudSwitcherTest, UntrustedCertificateIsRefused) {
  makeClient(false);
  start();
  // The refused certificate fails the TLS handshake, so status 2 is reported while the server
  // counts no connection and no message.
  ASSERT_TRUE(delegate.waitForStatus(2));
  EXPECT_TRUE(server.waitFor([&] { return server.failedHandshakes_ >= 1; }));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(server.messages().empty());
  // Retried every 2 s, refused each time.
  clock.advance(2s);
  EXPECT_TRUE(server.waitFor([&] { return server.failedHandshakes_ >= 2; }));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CloudSwitcherTest, BadAddressesAreIgnoredAndIdleCloses) {
  makeClient();
  start();
  ASSERT_TRUE(server.waitForMessages(1));
  server.send(stateMessage(false, R"({"inputs":[1]})", R"({"inputs":[2]})"));
  ASSERT_TRUE(delegate.waitForStatus(1));

  // Each address fails parseCloudSwitcherAddress. The settings are dropped entirely: no status 0,
  // and the running link stays open.
  for (const char* bad : {"no-colon", "127.0.0.1:", "bad host!:studio A"}) {
    client->newTallySettings({bad, 0, 6});
  }
  client->queue().sync([] {});
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));  // no status 0: ignored
  EXPECT_TRUE(client->connectedSnapshot());
  EXPECT_EQ(server.connections(), 1);

  // A good address while active: a fresh connection to it.
  client->newTallySettings({"127.0.0.1:studio B", 0, 6});
  ASSERT_TRUE(server.waitForConnections(2));
  EXPECT_EQ(server.target(), "/socket/server/config::asio?type=control&userID=XaonnwkoVEJ&eventID=studio%20B");
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 0}));

  // Another type: closed, and no reconnection.
  client->newTallySettings({"127.0.0.1:studio B", 0, 1});
  client->queue().sync([] {});
  EXPECT_FALSE(client->connectedSnapshot());
  clock.advance(5s);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 0}));
}

}  // namespace
}  // namespace talvo::testing
