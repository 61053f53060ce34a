// The TSL 3.1 display client against a receiver on 127.0.0.1: the messages
// of output changes and of the round robin, labels and program feeds, a
// lost or refused link with a manual clock, a reconnect whose old link's
// close must not end the new one, and a receiver that talks back.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "GPIOTestSupport.h"
#include "platform/Clock.h"
#include "tally/ZRKTSL31GPIO.h"

namespace talvo::testing {
namespace {

class DisplayGPIOTest : public ::testing::Test {
 protected:
  ~DisplayGPIOTest() override {
    if (display) display->stop();
  }

  void start(bool includeFeed = false, std::uint16_t port = 0, int type = 1) {
    display = std::make_shared<ZRKTSL31GPIO>(reporter, environment);
    display->start({"127.0.0.1", port ? port : receiver.port(), type, includeFeed});
    display->flush();
  }
  void run(int runs = 1) {
    for (int i = 0; i < runs; ++i) clock.advance(200ms);
  }
  // Waits (real time, for the link's I/O) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kGPIOPeerWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Runs until the link is up (state 2) and the receiver took it.
  void connect() {
    run();  // state 0: connect
    ASSERT_TRUE(eventually([&] { return display->stateSnapshot() == 2; }));
    ASSERT_TRUE(receiver.waitForConnections(++links));
  }
  int links = 0;
  void use(std::initializer_list<int> outputs) {
    GPIOUsage used{};
    for (int output : outputs) used[static_cast<std::size_t>(output - 1)] = 1;
    display->setUsedGPIO(used);
  }
  // The next message the receiver got (tests that read messages this way
  // do not run the round robin in between).
  DisplayPeer::Message next() {
    if (!receiver.waitForCount(seen + 1)) return {};
    return receiver.messages()[seen++];
  }
  std::size_t seen = 0;

  IoContextPool pool{2};
  ManualClock clock;
  RecordingGPIO reporter;
  DisplayPeer receiver;
  GPIOEnvironment environment{pool, clock};
  std::shared_ptr<ZRKTSL31GPIO> display;
};

TEST_F(DisplayGPIOTest, OutputChangesAreSentAtOnceWithTheirLabels) {
  start();
  connect();
  ASSERT_TRUE(reporter.waitForStatus(1));
  display->setGPIOLabel(3, "Director");
  display->addRemoveGPIO(3, true);
  EXPECT_EQ(next(), displayFrame(3, true, "Director"));
  display->addRemoveGPIO(4, true, "A\tlabel of twenty ch");
  EXPECT_EQ(next(), displayFrame(4, true, "A label of twent"));
  display->addRemoveGPIO(3, false);
  EXPECT_EQ(next(), displayFrame(3, false, "Director"));
  // Talk: on, then off with the label blanked.
  display->setGPIO(3, true);
  EXPECT_EQ(next(), displayFrame(3, true, "Director"));
  display->setGPIO(3, false);
  EXPECT_EQ(next(), displayFrame(3, false, ""));
  // Talk on an output two logins hold changes nothing; 0 and 128 neither.
  display->addRemoveGPIO(5, true, "Two");
  display->addRemoveGPIO(5, true, "Two");
  ASSERT_TRUE(receiver.waitForCount(7));
  display->setGPIO(5, true);
  display->setGPIO(5, false);
  display->setGPIO(0, true);
  display->addRemoveGPIO(128, true, "None");
  display->flush();
  const auto outputs = display->outputsSnapshot();
  EXPECT_EQ(outputs.count(4), 2);
  EXPECT_EQ(receiver.count(), 7u);
}

TEST_F(DisplayGPIOTest, FeedNumbersPrefixTheLabelAndLeaveWithTheLastLogin) {
  start(true);
  connect();
  display->addRemoveGPIO(2, true, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(next(), displayFrame(2, true, "ABCDEFGHIJKLMNOP"));
  display->setGPIOFeed(2, 0);
  EXPECT_EQ(next(), displayFrame(2, true, "1 ABCDEFGHIJKLMN"));
  display->setGPIOFeed(2, 0);  // unchanged: nothing sent
  display->setGPIOFeed(2, 11);
  EXPECT_EQ(next(), displayFrame(2, true, "12 ABCDEFGHIJKLM"));
  display->addRemoveGPIO(2, true, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(next(), displayFrame(2, true, "12 ABCDEFGHIJKLM"));
  display->addRemoveGPIO(2, false);
  EXPECT_EQ(next(), displayFrame(2, true, "12 ABCDEFGHIJKLM")) << "one login still holds it and its feed";
  display->addRemoveGPIO(2, false);
  EXPECT_EQ(next(), displayFrame(2, false, "ABCDEFGHIJKLMNOP")) << "the last login took its feed along";
  EXPECT_EQ(display->feedSnapshot(2), -1);
  display->setGPIOFeed(2, 99);  // no feed index: shows none, as it already does
  display->flush();
  EXPECT_EQ(receiver.count(), 6u);
}

TEST_F(DisplayGPIOTest, UsedOutputsAreSentInTurnOneEveryRun) {
  start();
  display->setGPIOLabel(2, "two");
  display->setGPIOLabel(5, "five");
  display->setGPIOLabel(9, "nine");
  use({2, 5, 9});
  connect();
  for (const auto& [output, label] :
       std::vector<std::pair<int, std::string>>{{2, "two"}, {5, "five"}, {9, "nine"}, {2, "two"}, {5, "five"}}) {
    const auto before = receiver.count();
    run();
    ASSERT_TRUE(receiver.waitForCount(before + 1));
    display->flush();
    EXPECT_EQ(receiver.messages().back(), displayFrame(output, false, label));
  }
}

TEST_F(DisplayGPIOTest, ALostLinkFailsOnceAndTheNextRunConnectsAgain) {
  start();
  use({1});
  display->addRemoveGPIO(1, true, "Kept");
  connect();
  ASSERT_TRUE(reporter.waitForStatus(1));
  receiver.dropLink();
  ASSERT_TRUE(reporter.waitForStatus(2));
  EXPECT_EQ(display->stateSnapshot(), 0);
  // Changes while the link is down are not lost: the counts stay and the
  // round robin shows them once the link is back.
  display->addRemoveGPIO(1, false);
  connect();
  ASSERT_TRUE(reporter.waitForStatus(1));
  EXPECT_EQ(receiver.connections(), 2);
  const auto before = receiver.count();
  run();
  ASSERT_TRUE(receiver.waitForCount(before + 1));
  EXPECT_EQ(receiver.messages().back(), displayFrame(1, false, "Kept"));
  EXPECT_EQ(reporter.statuses(), (std::vector<int>{1, 2, 1}));
}

TEST_F(DisplayGPIOTest, ARefusingReceiverIsRetriedEveryRunAndReportedEachTime) {
  start(false, refusingPort());
  for (std::size_t k = 0; k < 5; ++k) {
    run();
    ASSERT_TRUE(reporter.waitForCount(k + 1)) << "attempt " << k;
    ASSERT_TRUE(eventually([&] { return display->stateSnapshot() == 0; })) << "attempt " << k;
  }
  EXPECT_EQ(reporter.statuses(), std::vector<int>(5, 2));
}

TEST_F(DisplayGPIOTest, AnAttemptThatCannotStartIsStartedAgainAfterTenSeconds) {
  start(false, refusingPort());
  run();
  ASSERT_TRUE(reporter.waitForStatus(2));
  // An address that is not IPv4 cannot start an attempt; the machine
  // waits in state 1 and starts again 10 s after the attempt began.
  display->newGPIOSettings({"not-an-address", 9800, 1, false});
  run();
  EXPECT_EQ(display->stateSnapshot(), 1);
  run(49);
  EXPECT_EQ(display->stateSnapshot(), 1);
  run();
  EXPECT_EQ(display->stateSnapshot(), 0);
  run();
  EXPECT_EQ(display->stateSnapshot(), 1);
}

// A listener whose accept queue is full drops further connection requests,
// so an attempt to it stays pending.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 0);
    port_ = boundPort(listener_);
    const sockaddr_in to = loopback(port_);
    for (int k = 0; k < 4; ++k) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      fillers_.push_back(filler);
    }
    // The queue is full once the fillers' handshakes are through (the
    // system completes them without an accept).
    for (int filler : fillers_) {
      pollfd done{filler, POLLOUT, 0};
      ::poll(&done, 1, 1000);
    }
  }
  ~FullListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(DisplayGPIOTest, AnAttemptStillPendingAfterThreeSecondsIsGivenUp) {
  FullListener full;
  start(false, full.port());
  run();  // the attempt starts
  EXPECT_EQ(display->stateSnapshot(), 1);
  run(14);  // 2.8 s: still pending
  EXPECT_EQ(display->stateSnapshot(), 1);
  EXPECT_TRUE(reporter.statuses().empty());
  run();  // 3 s: closed and reported
  ASSERT_TRUE(reporter.waitForStatus(2));
  // A new attempt starts with the run that finds state 0 (the same run,
  // when the failure came first, or the next).
  run();
  EXPECT_EQ(display->stateSnapshot(), 1);
  EXPECT_EQ(reporter.statuses(), (std::vector<int>{2}));
}

TEST_F(DisplayGPIOTest, ReconnectingOnNewSettingsIsNotEndedByTheOldLinksClose) {
  start();
  use({6});
  display->addRemoveGPIO(6, true, "Six");
  connect();
  ASSERT_TRUE(reporter.waitForStatus(1));
  // Type 1 again while running: the next run closes the link and connects
  // anew; the close of the old link arrives while the new one is up.
  display->newGPIOSettings({"127.0.0.1", receiver.port(), 1, false});
  run();
  ASSERT_TRUE(receiver.waitForConnections(2));
  ASSERT_TRUE(eventually([&] { return display->stateSnapshot() == 2; }));
  for (int k = 0; k < 5; ++k) {
    const auto before = receiver.count();
    run();
    ASSERT_TRUE(receiver.waitForCount(before + 1));
    EXPECT_EQ(display->stateSnapshot(), 2);
  }
  EXPECT_EQ(receiver.messages().back(), displayFrame(6, true, "Six"));
  EXPECT_EQ(reporter.statuses(), (std::vector<int>{1, 1}));
}

TEST_F(DisplayGPIOTest, WhatTheReceiverSendsIsIgnored) {
  start();
  use({1});
  connect();
  receiver.sendToClient(std::string(10000, '\xFF'));
  receiver.sendToClient("\x80\x02garbage that looks like TSL");
  for (int k = 0; k < 5; ++k) {
    const auto before = receiver.count();
    run();
    ASSERT_TRUE(receiver.waitForCount(before + 1));
  }
  EXPECT_EQ(display->stateSnapshot(), 2);
  EXPECT_EQ(receiver.connections(), 1);
  EXPECT_EQ(reporter.statuses(), (std::vector<int>{1}));
  EXPECT_EQ(display->outputsSnapshot().count(0), 0);
}

TEST_F(DisplayGPIOTest, AnIdleClientClosesItsLinkAndSendsNothing) {
  start();
  use({1});
  connect();
  display->newGPIOSettings({"127.0.0.1", receiver.port(), 0, false});
  display->flush();
  EXPECT_FALSE(display->activeSnapshot());
  const auto before = receiver.count();
  display->addRemoveGPIO(1, true, "Idle");
  run(30);
  display->flush();
  EXPECT_EQ(receiver.count(), before);
  EXPECT_EQ(display->outputsSnapshot().count(0), 1) << "the counts go on while idle";
}

}  // namespace
}  // namespace talvo::testing
