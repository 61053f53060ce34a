// The TSL 3.1 listener: the byte walk, and a sender on 127.0.0.1 that
// connects, splits messages, is replaced by a second sender and goes away.

#include <gtest/gtest.h>

#include "LoopbackPeers.h"
#include "TallyTestSupport.h"
#include "tally/Tsl31Parser.h"
#include "tally/ZRKTSL31.h"

namespace talvo::testing {
namespace {

// One TSL 3.1 message: address byte, control byte, 16 bytes of text.
Bytes message(int address, std::uint8_t control, const char* text = "CAMERA ONE      ") {
  // Setting the high bit marks the address byte, so address 5 becomes 0x85; the byte is 0xFF for
  // address 127.
  Bytes bytes = {static_cast<std::uint8_t>(0x80 | address), control};
  // Exactly 16 characters are read from text; the default string is 16 long.
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(text[i]));
  return bytes;
}

// Each case uses a new parser and a zeroed array, and it feeds its reads in order so that messages
// split across reads are covered.
TEST(Tsl31ParserTest, MessagesInAndEntriesOut) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    TallyEntries expected;
  };
  const Bytes twoMessages = [] {
    Bytes b = message(5, 0x02);
    const Bytes second = message(9, 0x01);
    b.insert(b.end(), second.begin(), second.end());
    return b;
  }();
  // Control bit 0x02 gives value 1 and bit 0x01 gives value 2, and 0x03 gives 1. A byte below 0x80
  // with no pending address is ignored as text. In 0x85 0x86 0x02 the later address replaces the
  // earlier one, so entry 6 is set.
  const Case cases[] = {
      {"tally 2 is program", {{0x85, 0x02}}, entries({{5, 1}})},
      {"tally 1 is preview", {{0x85, 0x01}}, entries({{5, 2}})},
      {"both is program", {{0x85, 0x03}}, entries({{5, 1}})},
      {"split after the address byte", {{0x85}, {0x02}}, entries({{5, 1}})},
      {"address 127 is skipped", {{0xFF, 0x02}}, {}},
      {"address 0", {{0x80, 0x01}}, entries({{0, 2}})},
      {"whole messages with text, one read", {twoMessages}, entries({{5, 1}, {9, 2}})},
      {"whole messages split inside the text",
       {Bytes(twoMessages.begin(), twoMessages.begin() + 7), Bytes(twoMessages.begin() + 7, twoMessages.end())},
       entries({{5, 1}, {9, 2}})},
      {"a control byte without an address is text", {{0x02, 0x01, 0x41}}, {}},
      {"a cut message: the newer address counts", {{0x85, 0x86, 0x02}}, entries({{6, 1}})},
  };
  for (const auto& c : cases) {
    Tsl31Parser parser;
    TallyEntries tally{};
    for (const auto& read : c.reads) parser.feed(read, tally);
    EXPECT_EQ(tally, c.expected) << c.name;
  }

  // feed() returns true only when the array changed: a repeat returns false, and control 0x00 puts
  // entry 5 back to 0.
  Tsl31Parser parser;
  TallyEntries tally{};
  EXPECT_TRUE(parser.feed(Bytes{0x85, 0x02}, tally));
  EXPECT_FALSE(parser.feed(Bytes{0x85, 0x02}, tally));  // no change
  EXPECT_TRUE(parser.feed(Bytes{0x85, 0x00}, tally));
  EXPECT_EQ(tally, TallyEntries{});
}

class Tsl31ListenerTest : public ::testing::Test {
 protected:
  // Type 5 is the type that makes this listener run; the port is read right after start and
  // checked to be non-zero.
  Tsl31ListenerTest() : client(std::make_shared<ZRKTSL31>(delegate, loopbackEnvironment(pool, clock))) {
    client->start({"", 0, 5});
    port = client->listeningPort();
  }
  ~Tsl31ListenerTest() override { client->stop(); }

  IoContextPool pool{2};
  ManualClock clock;
  RecordingTally delegate;
  std::shared_ptr<ZRKTSL31> client;
  std::uint16_t port = 0;
};

TEST_F(Tsl31ListenerTest, SenderMessagesReachTheArray) {
  ASSERT_NE(port, 0);
  LoopbackTcp sender(port);
  ASSERT_TRUE(sender.connected());
  ASSERT_TRUE(sender.send(message(5, 0x02)));
  // The first report of a run carries the whole array, 128 entries, with status 1 reported once.
  ASSERT_TRUE(delegate.waitForTallies(1));
  EXPECT_EQ(delegate.lastTally(), entries({{5, 1}}));
  EXPECT_EQ(delegate.counts().back(), 128);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));

  // Split across writes: the first half changes nothing.
  const Bytes preview = message(3, 0x01);
  ASSERT_TRUE(sender.send(Bytes(preview.begin(), preview.begin() + 1)));
  ASSERT_TRUE(sender.send(Bytes(preview.begin() + 1, preview.end())));
  // The address byte alone reports nothing, so the second report comes only after the rest
  // arrives.
  ASSERT_TRUE(delegate.waitForTallies(2));
  EXPECT_EQ(delegate.lastTally(), entries({{5, 1}, {3, 2}}));

  // A message that changes nothing is not reported.
  ASSERT_TRUE(sender.send(message(5, 0x02)));
  ASSERT_TRUE(sender.send(message(3, 0x00)));
  // Repeating 5 as program changes nothing, so the third report comes from clearing entry 3, which
  // leaves only entry 5.
  ASSERT_TRUE(delegate.waitForTallies(3));
  EXPECT_EQ(delegate.lastTally(), entries({{5, 1}}));
}

TEST_F(Tsl31ListenerTest, NewestSenderReplacesTheOlderQuietly) {
  LoopbackTcp first(port);
  ASSERT_TRUE(first.send(message(1, 0x02)));
  ASSERT_TRUE(delegate.waitForTallies(1));

  LoopbackTcp second(port);
  ASSERT_TRUE(second.connected());
  // Accepting the second sender closes the first, and that close does not change the status.
  EXPECT_TRUE(first.closedByPeer());
  ASSERT_TRUE(second.send(message(2, 0x02)));
  ASSERT_TRUE(delegate.waitForTallies(2));
  EXPECT_EQ(delegate.lastTally(), entries({{1, 1}, {2, 1}}));
  // The older sender's closing was not a failure.
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));

  // The current sender going away is: status 2; the entries stay.
  second.close();
  // Only the current sender going away reports status 2, and the array keeps its entries.
  ASSERT_TRUE(delegate.waitForStatus(2));
  EXPECT_EQ(client->tallySnapshot(), entries({{1, 1}, {2, 1}}));

  // The next sender's data brings it back to 1.
  LoopbackTcp third(port);
  // Control 0x00 clears entry 1, which leaves entry 2, and the data brings status back to 1.
  ASSERT_TRUE(third.send(message(1, 0x00)));
  ASSERT_TRUE(delegate.waitForStatus(1));
  ASSERT_TRUE(delegate.waitForTallies(3));
  EXPECT_EQ(delegate.lastTally(), entries({{2, 1}}));
}

TEST_F(Tsl31ListenerTest, GoingIdleClearsAndStopsListening) {
  LoopbackTcp sender(port);
  ASSERT_TRUE(sender.send(message(7, 0x01)));
  ASSERT_TRUE(delegate.waitForTallies(1));

  // Type 1 is not this client's type, so it goes idle: the reported array is cleared, status goes
  // to 0, the sender is closed and the port is released.
  client->newTallySettings({"", 0, 1});
  client->queue().sync([] {});
  EXPECT_EQ(delegate.lastTally(), TallyEntries{});
  EXPECT_EQ(delegate.statuses().back(), 0);
  EXPECT_TRUE(sender.closedByPeer());
  EXPECT_EQ(client->listeningPort(), 0);
  LoopbackTcp refused(port);
  EXPECT_FALSE(refused.connected());

  // Active again, on a new port: listening again with a clean array.
  client->newTallySettings({"", 0, 5});
  const std::uint16_t again = client->listeningPort();
  ASSERT_NE(again, 0);
  LoopbackTcp next(again);
  ASSERT_TRUE(next.send(message(7, 0x01)));
  // The predicate reads tallies_ directly while waitFor holds the lock.
  ASSERT_TRUE(delegate.waitFor([&] {
    return !delegate.tallies_.empty() && delegate.tallies_.back() == entries({{7, 2}});
  }));
}

TEST_F(Tsl31ListenerTest, OversizedFloodIsReadInPiecesWithoutHarm) {
  LoopbackTcp sender(port);
  // 64 KiB of text with one message at the very end.
  Bytes flood(65536, 0x41);
  const Bytes last = message(42, 0x02);
  flood.insert(flood.end(), last.begin(), last.end());
  ASSERT_TRUE(sender.send(flood));
  ASSERT_TRUE(delegate.waitFor([&] { return !delegate.tallies_.empty() && delegate.tallies_.back()[42] == 1; }));
  // The exact match shows that the flood set no entry; only the final message did.
  EXPECT_EQ(client->tallySnapshot(), entries({{42, 1}}));
}

}  // namespace
}  // namespace talvo::testing
