// The DNS-SD advertisement through a fake publisher: nothing is ever
// published on the network here.

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/services/ZRKBonjour.h"

namespace talvo::testing {
namespace {

// Shared by the test and every publisher the factory makes; the mutex guards both the call list
// and the absent flag, and snapshot returns a copy taken under that lock.
struct PublisherLog {
  std::mutex mutex;
  std::vector<std::string> calls;  // "publish <type> <port>", "withdraw"
  bool absent = false;
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakePublisher final : public DnsSdPublisher {
 public:
  explicit FakePublisher(std::shared_ptr<PublisherLog> log) : log_(std::move(log)) {}
  // When absent is set, the error text is returned and nothing is recorded, so a failing publish
  // leaves the call list untouched; nullopt means success.
  std::optional<std::string> publish(const std::string& type, std::uint16_t port) override {
    std::lock_guard lock(log_->mutex);
    if (log_->absent) return std::string("Daemon not running");
    log_->calls.push_back("publish " + type + " " + std::to_string(port));
    return std::nullopt;
  }
  void withdraw() override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("withdraw");
  }

 private:
  std::shared_ptr<PublisherLog> log_;
};

// Each publisher the engine builds captures the same log, so calls from successive publishers land
// in one ordered list.
std::function<std::unique_ptr<DnsSdPublisher>()> fakeFactory(const std::shared_ptr<PublisherLog>& log) {
  return [log] { return std::make_unique<FakePublisher>(log); };
}

TEST(DiscoveryTest, PublishedWithThePortAndMovedWithIt) {
  auto log = std::make_shared<PublisherLog>();
  SessionHarness harness({.dnssdPublisher = fakeFactory(log)});
  harness.settle();
  EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"publish _zorcommaster._udp. " + std::to_string(harness.port)}));
  EXPECT_EQ(harness.engine->bonjour().publishedPort(), harness.port);

  // A different port must withdraw the old advertisement before publishing the new one, in that
  // order.
  harness.engine->newPort(freeTcpAndUdpPort());
  const std::uint16_t moved = harness.engine->udpPort();
  EXPECT_EQ(log->snapshot(),
            (std::vector<std::string>{"publish _zorcommaster._udp. " + std::to_string(harness.port), "withdraw",
                                      "publish _zorcommaster._udp. " + std::to_string(moved)}));
  EXPECT_EQ(harness.engine->bonjour().publishedPort(), moved);

  // An unchanged port publishes nothing again.
  harness.engine->newPort(moved);
  // Still three calls: republishing the same port adds neither a withdraw nor a publish.
  EXPECT_EQ(log->snapshot().size(), 3u);
  harness.engine.reset();
  EXPECT_EQ(log->snapshot().back(), "withdraw") << "withdrawn when the server stops";
}

TEST(DiscoveryTest, WithoutTheDaemonOneLogLineAndTheServerGoesOn) {
  auto log = std::make_shared<PublisherLog>();
  log->absent = true;
  // Publishing is tried at start and again after the port change below, yet only one log line is
  // expected.
  SessionHarness harness({.dnssdPublisher = fakeFactory(log)});
  harness.settle();
  harness.engine->newPort(freeTcpAndUdpPort());
  harness.main.drain();
  std::size_t lines = 0;
  for (const auto& line : harness.delegate.logSnapshot()) {
    if (line.starts_with("Service advertisement (DNS-SD) is off: Daemon not running")) ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(harness.engine->bonjour().published());
  EXPECT_TRUE(log->snapshot().empty());
  // Clients are served all the same.
  ASSERT_TRUE(harness.waitForReopen(harness.engine->udpPort()));
  TalvoClient::Options options;
  options.port = harness.engine->boundPort();
  TalvoClient client(options);
  EXPECT_TRUE(client.discover(kReplyWait));
}

TEST(DiscoveryTest, SwitchedOffMeansNoPublisherAtAll) {
  SessionHarness harness;
  harness.settle();
  EXPECT_FALSE(harness.engine->bonjour().published());
  // A null publisher factory means nothing to publish, and the log callback fails the test if
  // startService writes any line.
  ZRKBonjour off(nullptr, [](const std::string&) { ADD_FAILURE() << "no line when switched off"; });
  off.startService(1234);
  EXPECT_FALSE(off.published());
}

}  // namespace
}  // namespace talvo::testing
