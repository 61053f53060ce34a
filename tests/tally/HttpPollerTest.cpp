// The two HTTP-polled tally clients: their documents, their URLs and the
// host names allowed into them, and the poll loop against canned servers
// on 127.0.0.1 with the clock moved by hand.

#include <gtest/gtest.h>

#include "CannedHttpServer.h"
#include "TallyTestSupport.h"
#include "tally/TallyDocuments.h"
#include "tally/TallyText.h"
#include "tally/ZRKVmixInterface.h"

namespace talvo::testing {
namespace {

// Builds a vmix status document with one active and one preview element. previewFirst swaps their
// order, for the tests that check which element wins.
std::string vmixDocument(int active, int preview, bool previewFirst = false) {
  const std::string a = "<active>" + std::to_string(active) + "</active>";
  const std::string p = "<preview>" + std::to_string(preview) + "</preview>";
  return "<vmix><version>27.0.0.49</version><edition>HD</edition>\n"
         "<inputs><input key=\"k1\" number=\"1\" type=\"Capture\">Camera 1</input>"
         "<input key=\"k2\" number=\"2\" type=\"Capture\">Camera 2</input></inputs>\n" +
         (previewFirst ? p + "\n" + a : a + "\n" + p) +
         "\n<fadeToBlack>False</fadeToBlack><transitions><transition number=\"1\" effect=\"Fade\" "
         "duration=\"500\"/></transitions></vmix>";
}

std::string tricasterDocument(const std::string& columns) { return "<tally>" + columns + "</tally>"; }

TEST(TallyDocumentsTest, VmixNumbersInDocumentOrder) {
  // Items come back in document order, each holding the number and whether it came from preview.
  const auto items = parseVmixDocument(vmixDocument(3, 7));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_FALSE((*items)[0].preview);
  EXPECT_EQ((*items)[0].number, 3);
  EXPECT_TRUE((*items)[1].preview);
  EXPECT_EQ((*items)[1].number, 7);
  // A document cut off before its end, or an empty string, yields no result at all rather than a
  // partial one.
  EXPECT_FALSE(parseVmixDocument("<vmix><active>3</active><preview>4"));
  EXPECT_FALSE(parseVmixDocument(""));
}

// A column's value is 1 when on_pgm is true, even with on_prev also true, and 2 for preview only.
// A column missing on_prev is left out. An element that is never closed makes the whole document
// fail.
TEST(TallyDocumentsTest, TricasterColumns) {
  const auto columns =
      parseTricasterDocument(tricasterDocument("<column index=\"0\" on_pgm=\"true\" on_prev=\"true\"/>"
                                               "<column index=\"1\" on_pgm=\"false\" on_prev=\"true\"/>"
                                               "<column index=\"2\" on_pgm=\"false\" on_prev=\"false\"/>"
                                               "<column index=\"3\" on_pgm=\"true\"/>"));
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 3u);  // the column without on_prev is skipped
  EXPECT_EQ((*columns)[0].value, 1);
  EXPECT_EQ((*columns)[1].value, 2);
  EXPECT_EQ((*columns)[2].value, 0);
  EXPECT_FALSE(parseTricasterDocument("<tally><column index=\"0\" on_pgm=\"true\" on_prev=\"true\">"));
}

TEST(TallyTextTest, HostNamesEscapesAndNumbers) {
  struct Host {
    const char* text;
    bool valid;
  };
  // A host name has labels of letters, digits and inner hyphens, with no empty label, port, path,
  // query or user part. An IPv6 literal such as "::1" is allowed.
  const Host hosts[] = {{"127.0.0.1", true}, {"studio-vmix.local", true}, {"::1", true},       {"", false},
                        {"a b", false},      {"host/path", false},        {"host?x=1", false}, {"user@host", false},
                        {"-lead", false},    {"trail-", false},           {"a..b", false},     {"host:8088", false}};
  for (const auto& h : hosts) EXPECT_EQ(isValidHostName(h.text), h.valid) << h.text;
  // A 64-character label is refused even though the rest of the name is valid.
  EXPECT_FALSE(isValidHostName(std::string(64, 'a') + ".b"));
  EXPECT_EQ(urlHost("::1"), "[::1]");
  // Space, the URL delimiters and % are escaped, and each byte of a UTF-8 character is escaped
  // separately in upper-case hex.
  EXPECT_EQ(percentEscape("ev 1/&?=#%\xC3\xA9"), "ev%201%2F%26%3F%3D%23%25%C3%A9");
  // Leading whitespace is skipped, an optional sign is taken, and reading stops at the first
  // non-digit. Text with no digits reads as 0, and an overflowing number still reads above 128, so
  // it cannot land on an input.
  EXPECT_EQ(leadingInteger("  12abc"), 12);
  EXPECT_EQ(leadingInteger("\n\t"), 0);
  EXPECT_EQ(leadingInteger("-4"), -4);
  EXPECT_GT(leadingInteger("99999999999999999999999"), 128);
  // Carriage return, line feed and other control bytes each become one space.
  EXPECT_EQ(printableForLog("a\r\nb\x01", 10), "a  b ");
}

// One fixture for both pollers. Both client ports point at the same canned server, and the
// ManualClock means a poll happens only when a test advances it.
template <class Client>
class PollerTest : public ::testing::Test {
 protected:
  PollerTest() {
    TallyEnvironment environment = loopbackEnvironment(pool, clock);
    environment.vmixPort = server.port();
    environment.tricasterPort = server.port();
    client = std::make_shared<Client>(delegate, environment);
  }
  ~PollerTest() override {
    // The server stops holding answers before the client is stopped, so no request is left waiting
    // on the server.
    server.hold(false);
    client->stop();
  }

  void start(const std::string& address = "127.0.0.1") {
    client->start({address, 0, Client::kTallyType});
    // An empty task run through the client's queue returns only after the work start queued ahead
    // of it, so the loop is in place before the clock moves.
    client->queue().sync([] {});
  }
  // Moves the clock to the next poll and waits until its answer was handled.
  void pollOnce(std::chrono::milliseconds step = 250ms) {
    const int before = client->requestsFinished();
    clock.advance(step);
    ASSERT_TRUE(waitFinished(before + 1));
  }
  // Polls the counter against the real clock, because the manual clock does not move while the
  // answer travels.
  bool waitFinished(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWait;
    while (client->requestsFinished() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  IoContextPool pool{2};
  ManualClock clock;
  RecordingTally delegate;
  CannedHttpServer server;
  std::shared_ptr<Client> client;
};

using VmixTest = PollerTest<ZRKVmixInterface>;
using TricasterTest = PollerTest<ZRKTricasterInterface>;

TEST_F(VmixTest, DocumentInArrayOutReportOnlyOnChange) {
  server.respondXml(vmixDocument(3, 7));
  start();
  pollOnce();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /api HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  ASSERT_EQ(delegate.tallyCount(), 1u);
  // vmix numbers inputs from 1 while entries count from 0. Active 3 becomes entry 2 with value 1
  // (program), and preview 7 becomes entry 6 with value 2. Status 1 follows the first good answer.
  EXPECT_EQ(delegate.lastTally(), entries({{2, 1}, {6, 2}}));
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));

  // The same numbers again: the array is rebuilt, nothing reported.
  pollOnce();
  EXPECT_EQ(delegate.tallyCount(), 1u);

  // Active and preview on the same input: the later element wins.
  server.respondXml(vmixDocument(5, 5));
  pollOnce();
  // Both elements name input 5, and the later one, preview, decides its value.
  EXPECT_EQ(delegate.lastTally(), entries({{4, 2}}));
  server.respondXml(vmixDocument(4, 4, true));
  pollOnce();
  EXPECT_EQ(delegate.lastTally(), entries({{3, 1}}));

  // Inputs 0 and 129 set nothing (the array is still rebuilt empty).
  server.respondXml(vmixDocument(0, 129));
  pollOnce();
  EXPECT_EQ(client->tallySnapshot(), TallyEntries{});
  EXPECT_EQ(delegate.tallyCount(), 4u);  // the numbers did change
}

TEST_F(VmixTest, BadAnswersFailAndChangeNothing) {
  server.respondXml(vmixDocument(1, 2));
  start();
  pollOnce();
  ASSERT_EQ(delegate.lastTally(), entries({{0, 1}, {1, 2}}));

  struct Case {
    const char* name;
    CannedHttpServer::Response response;
  };
  // Each answer must count as a failure: a content type other than XML, a document that cannot be
  // read, a body of about 1.1 MB that is too large, and a connection closed without an answer.
  const Case cases[] = {
      {"wrong content type", {"text/html", vmixDocument(9, 8), false}},
      {"not a document", {"text/xml", "<vmix><active>9</active><preview>8", false}},
      {"oversized document", {"text/xml", "<vmix>" + std::string(1100 * 1024, ' ') + "</vmix>", false}},
      {"hang-up", {"text/xml", "", true}},
  };
  for (const auto& c : cases) {
    server.respond(c.response);
    pollOnce();
    // A failure sets status 2 and keeps the last array without reporting it again. The good answer
    // that follows must bring status 1 back.
    EXPECT_EQ(delegate.statuses().back(), 2) << c.name;
    EXPECT_EQ(client->tallySnapshot(), entries({{0, 1}, {1, 2}})) << c.name;
    EXPECT_EQ(delegate.tallyCount(), 1u) << c.name;
    server.respondXml(vmixDocument(1, 2));
    pollOnce();
    EXPECT_EQ(delegate.statuses().back(), 1) << c.name;
  }
}

// The first request comes 250 ms after start, not before.
TEST_F(VmixTest, PollPeriodAndASlowAnswer) {
  server.respondXml(vmixDocument(1, 2));
  start();
  clock.advance(249ms);
  EXPECT_TRUE(server.requests().empty());
  pollOnce(1ms);

  // A slow answer: no second request meanwhile, the next 250 ms after it.
  server.hold(true);
  clock.advance(250ms);
  ASSERT_TRUE(server.waitForRequests(2));
  clock.advance(2s);
  EXPECT_EQ(client->requestsStarted(), 2);
  server.hold(false);
  ASSERT_TRUE(waitFinished(2));
  clock.advance(249ms);
  EXPECT_EQ(client->requestsStarted(), 2);
  pollOnce(1ms);
  EXPECT_EQ(client->requestsStarted(), 3);
}

TEST_F(VmixTest, IdleMeansNoPollsAndOneLoopOnly) {
  server.respondXml(vmixDocument(1, 2));
  start();
  pollOnce();
  // Off, on, off, on before the next poll: still one loop.
  client->newTallySettings({"127.0.0.1", 0, 1});
  client->newTallySettings({"127.0.0.1", 0, 4});
  client->newTallySettings({"127.0.0.1", 0, 1});
  client->newTallySettings({"127.0.0.1", 0, 4});
  for (int poll = 2; poll <= 6; ++poll) {
    pollOnce();
    EXPECT_EQ(client->requestsStarted(), poll);  // one every 250 ms, never two
  }

  client->newTallySettings({"127.0.0.1", 0, 3});
  client->queue().sync([] {});
  clock.advance(5s);
  EXPECT_EQ(client->requestsStarted(), 6);
  // After going idle no request is started even after 5 s, and the client reports itself inactive.
  EXPECT_FALSE(client->activeSnapshot());
}

TEST_F(VmixTest, AnswerAfterGoingIdleOrChangingAddressIsIgnored) {
  server.respondXml(vmixDocument(1, 2));
  start();
  pollOnce();
  const auto reports = delegate.tallyCount();

  // Idle while a request is out: its answer changes nothing.
  server.respondXml(vmixDocument(5, 6));
  server.hold(true);
  clock.advance(250ms);
  ASSERT_TRUE(server.waitForRequests(2));
  // The request is already out when the client goes idle. Its answer must not change the array or
  // report anything.
  client->newTallySettings({"127.0.0.1", 0, 1});
  client->queue().sync([] {});
  server.hold(false);
  ASSERT_TRUE(waitFinished(2));
  EXPECT_EQ(client->tallySnapshot(), entries({{0, 1}, {1, 2}}));
  EXPECT_EQ(delegate.tallyCount(), reports);

  // Active again; an address change while a request is out abandons it.
  client->newTallySettings({"127.0.0.1", 0, 4});
  server.hold(true);
  clock.advance(250ms);
  ASSERT_TRUE(server.waitForRequests(3));
  // Changing the address while a request is out abandons that request and reports an empty tally
  // at once.
  client->newTallySettings({"bad host!", 0, 4});
  client->queue().sync([] {});
  EXPECT_EQ(delegate.lastTally(), TallyEntries{});  // the old source's lamps are out
  server.hold(false);
  // The invalid name never reaches a URL: the next polls fail at once.
  const int started = client->requestsStarted();
  clock.advance(250ms);
  EXPECT_EQ(client->requestsStarted(), started + 1);
  EXPECT_EQ(delegate.statuses().back(), 2);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(client->tallySnapshot(), TallyEntries{});
}

TEST_F(TricasterTest, ColumnsInArrayOut) {
  // Column 5 has no on_prev and is skipped. Indexes 128 and -1 are outside the range and set
  // nothing.
  server.respondXml(
      tricasterDocument("<column index=\"0\" on_pgm=\"true\" on_prev=\"true\"/>"
                        "<column index=\"4\" on_pgm=\"false\" on_prev=\"true\"/>"
                        "<column index=\"5\" on_pgm=\"true\"/>"
                        "<column index=\"128\" on_pgm=\"true\" on_prev=\"false\"/>"
                        "<column index=\"-1\" on_pgm=\"true\" on_prev=\"false\"/>"));
  start();
  pollOnce();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /v1/dictionary?key=tally HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(delegate.lastTally(), entries({{0, 1}, {4, 2}}));

  // The array is not cleared between answers: only listed columns change.
  server.respondXml(tricasterDocument("<column index=\"4\" on_pgm=\"false\" on_prev=\"false\"/>"));
  pollOnce();
  EXPECT_EQ(delegate.lastTally(), entries({{0, 1}}));
  // The same answer again leaves the array unchanged, so nothing new is reported.
  pollOnce();
  EXPECT_EQ(delegate.tallyCount(), 2u);
}

TEST_F(TricasterTest, OneLogLinePerRunOfFailures) {
  server.respond({"text/xml", "", true});
  start();
  // Two failed polls in a row give one log line, and the status is reported once because it did
  // not change.
  pollOnce();
  pollOnce();
  ASSERT_EQ(delegate.messages().size(), 1u);
  EXPECT_EQ(delegate.messages()[0].rfind("Error communicating with Tricaster, error '", 0), 0u)
      << delegate.messages()[0];
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{2}));

  // A good answer, then a new failure: logged again.
  server.respondXml(tricasterDocument("<column index=\"1\" on_pgm=\"true\" on_prev=\"false\"/>"));
  pollOnce();
  // The log line quotes the content type exactly as the server sent it.
  server.respond({"text/html; charset=utf-8", "<html/>", false});
  pollOnce();
  pollOnce();
  const auto messages = delegate.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Bad response type from Tricaster, got 'text/html; charset=utf-8'");
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(client->tallySnapshot(), entries({{1, 1}}));

  // New settings start a new run: the next failure is logged once more.
  client->newTallySettings({"127.0.0.1", 0, 3});
  pollOnce();
  EXPECT_EQ(delegate.messages().size(), 3u);
}

// An answer of the right type whose document cannot be read is a failure
// like the others: status 2, the array as it was, and one line for the run,
// however many polls it lasts; a good answer ends the run.
TEST_F(TricasterTest, ADocumentThatCannotBeReadIsOneLinePerRunAndChangesNothing) {
  const std::string good = tricasterDocument("<column index=\"1\" on_pgm=\"true\" on_prev=\"false\"/>");
  server.respondXml(good);
  start();
  pollOnce();
  ASSERT_EQ(client->tallySnapshot(), entries({{1, 1}}));
  ASSERT_EQ(delegate.tallyCount(), 1u);

  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"cut off", "<tally><column index=\"2\" on_pgm=\"true\" on_prev=\"false\">"},
      {"mismatched end", "<tally><column index=\"2\" on_pgm=\"true\" on_prev=\"false\"></tally>"},
      {"empty", ""},
  };
  std::size_t lines = 0;
  // Each case runs two failing polls and then a good answer, which ends its run. So exactly one
  // more line is expected per case, and the array and report count must stay as the first good
  // answer left them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.respondXml(c.body);
    pollOnce();
    pollOnce();
    const auto messages = delegate.messages();
    ASSERT_EQ(messages.size(), ++lines);
    EXPECT_EQ(messages.back(), "Bad response from Tricaster, the tally document could not be read");
    EXPECT_EQ(delegate.statuses().back(), 2);
    EXPECT_EQ(client->tallySnapshot(), entries({{1, 1}}));
    EXPECT_EQ(delegate.tallyCount(), 1u);
    server.respondXml(good);
    pollOnce();
    EXPECT_EQ(delegate.statuses().back(), 1);
  }
}

}  // namespace
}  // namespace talvo::testing
