// The monitoring link's core fed by hand: the service's side is the test's
// own (OpenSSL and libsodium), so frames are checked from the outside.

#include <gtest/gtest.h>

#include <functional>

#include "backup/MonitorLinkCore.h"
#include "backup/MonitorServiceSide.h"
#include "platform/SystemLog.h"

namespace talvo {
namespace {

using namespace backup_test;
using json = nlohmann::json;

class RecordingOutput final : public MonitorLinkOutput {
 public:
  void sendFrame(std::string frame) override {
    wire += frame;
    if (onSend) onSend();
  }
  void closeLink(const std::string& reason) override { closes.push_back(reason); }
  void frameRefused(const std::string& why) override { refused.push_back(why); }
  void reportStatus(bool success, const std::string& text) override { statuses.emplace_back(success, text); }
  void reportTestResult(bool success, const std::string& text) override { tests.emplace_back(success, text); }
  std::optional<json> configurationMessage() override {
    if (!configuration) return std::nullopt;
    return configuration;
  }
  std::string take() { return std::exchange(wire, {}); }

  std::string wire;
  std::vector<std::string> closes;
  std::vector<std::string> refused;
  std::vector<std::pair<bool, std::string>> statuses;
  std::vector<std::pair<bool, std::string>> tests;
  std::optional<json> configuration = json{{"type", "cf"}, {"licensekey", "k"}};
  // Called as each frame leaves.
  std::function<void()> onSend;
};

class MonitorLinkCoreTest : public ::testing::TestWithParam<Aes256GcmBackend> {
 protected:
  void SetUp() override {
    SystemLog::shared().setEchoToStderr(false);
    if (!aes256Gcm(GetParam())) GTEST_SKIP() << "this processor lacks the AES instructions";
  }
  MonitorLinkKeys keys(std::optional<MonitorKey> pinned = std::nullopt) {
    MonitorLinkKeys k;
    k.additionalAuthenticatedData = kTestMonitorAad;
    k.cipher = aes256Gcm(GetParam());
    k.pinnedServiceKey = pinned;
    return k;
  }
  // Connects and completes the key exchange; returns what the client sent once keyed.
  std::vector<ClientFrame> keyExchange(MonitorLinkCore& core) {
    EXPECT_EQ(core.startExchange(true), MonitorLinkCore::Exchange::connect);
    core.linkUp();
    auto first = service_.feed(output_.take());
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, 'A');
    EXPECT_EQ(first[0].message->at("type"), "pk");
    EXPECT_TRUE(service_.keyed);
    core.received(service_.publicKeyFrame());
    EXPECT_EQ(core.connectionState(), 1);
    return service_.feed(output_.take());
  }

  RecordingOutput output_;
  MonitorServiceSide service_;
};

TEST_P(MonitorLinkCoreTest, KeyExchangeThenSealedConfigurationAndStatus) {
  MonitorLinkCore core(keys(), output_);
  core.setSavedStatusCode(1);
  const auto frames = keyExchange(core);
  // The client's key arrived whole.
  EXPECT_EQ(service_.clientKey, core.publicKey());
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.kind, 'B');
    ASSERT_TRUE(frame.message) << "the service opens what the client sealed";
  }
  EXPECT_EQ(frames[0].message->at("type"), "cf");
  EXPECT_EQ(*frames[1].message, (json{{"type", "st"}, {"status", 1}}));
  // Nonces count up by one, little-endian, from zero.
  EXPECT_EQ(frames[0].nonce, std::vector<std::uint8_t>(12, 0));
  std::vector<std::uint8_t> one(12, 0);
  one[0] = 1;
  EXPECT_EQ(frames[1].nonce, one);

  // Sealed acknowledgements from the service: reported once.
  core.received(service_.sealedFrame({{"type", "co"}}) + service_.sealedFrame({{"type", "so"}}));
  EXPECT_FALSE(core.needsConfigSent());
  ASSERT_EQ(output_.statuses.size(), 1u);
  EXPECT_EQ(output_.statuses[0], std::make_pair(true, std::string()));

  // The next exchange sends only the status: the configuration was accepted.
  core.setSavedStatusCode(0);
  EXPECT_EQ(core.startExchange(true), MonitorLinkCore::Exchange::sent);
  const auto next = service_.feed(output_.take());
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(*next[0].message, (json{{"type", "st"}, {"status", 0}}));
  EXPECT_EQ(next[0].nonce[0], 2);

  // "cr" asks for the configuration again.
  core.received(service_.sealedFrame({{"type", "cr"}}));
  EXPECT_TRUE(core.needsConfigSent());
}

TEST_P(MonitorLinkCoreTest, TheConfigurationIsSentUntilAccepted) {
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  for (int round = 0; round < 2; ++round) {
    core.startExchange(true);
    const auto frames = service_.feed(output_.take());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].message->at("type"), "cf");
  }
  // Without a stored record nothing can be built: no "cf", still pending.
  output_.configuration.reset();
  core.startExchange(true);
  const auto frames = service_.feed(output_.take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message->at("type"), "st");
  EXPECT_TRUE(core.needsConfigSent());
}

TEST_P(MonitorLinkCoreTest, TestMessagesAndTheirResults) {
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  core.received(service_.sealedFrame({{"type", "co"}}));
  core.requestTest(2);
  core.startExchange(true);
  const auto frames = service_.feed(output_.take());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*frames[0].message, (json{{"type", "ts"}, {"which", 2}}));
  EXPECT_FALSE(core.needsTestSent());
  core.received(service_.sealedFrame({{"type", "to"}}));
  ASSERT_EQ(output_.tests.size(), 1u);
  EXPECT_TRUE(output_.tests[0].first);

  // A test asked for while the link is down fails when the connect fails.
  core.linkDown();
  core.requestTest(0);
  EXPECT_EQ(core.startExchange(true), MonitorLinkCore::Exchange::connect);
  core.linkDown();
  ASSERT_EQ(output_.tests.size(), 2u);
  EXPECT_FALSE(output_.tests[1].first);
  EXPECT_EQ(output_.tests[1].second, kMonitorCannotConnectText);
  // The failed link was reported once, as status 2.
  ASSERT_EQ(output_.statuses.size(), 2u);
  EXPECT_EQ(output_.statuses[1], std::make_pair(false, std::string(kMonitorConnectionFailedText)));
}

TEST_P(MonitorLinkCoreTest, TheNonceKeepsCountingAcrossLinks) {
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  core.linkDown();
  EXPECT_EQ(core.connectionState(), 0);
  service_ = MonitorServiceSide();
  const auto frames = keyExchange(core);
  ASSERT_EQ(frames.size(), 2u);
  // Two frames went out on the first link: this link starts at 2.
  EXPECT_EQ(frames[0].nonce[0], 2);
  EXPECT_EQ(frames[1].nonce[0], 3);
  EXPECT_TRUE(frames[0].message) << "new session keys from the new service key";
}

TEST_P(MonitorLinkCoreTest, ASealedFrameBeforeTheKeysAsksForTheServicesKey) {
  MonitorLinkCore core(keys(), output_);
  core.startExchange(true);
  core.linkUp();
  output_.take();
  core.received("BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA;");
  const auto frames = service_.feed(output_.take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, 'A');
  EXPECT_EQ(*frames[0].message, (json{{"type", "kr"}}));
  // "kr" from the service gets the client's key.
  core.received(service_.plainFrame({{"type", "kr"}}));
  const auto reply = service_.feed(output_.take());
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].message->at("type"), "pk");
}

// The service may send each of its messages plain or sealed, keyed or not.
TEST_P(MonitorLinkCoreTest, TheServicesMessagesCountPlainOrSealed) {
  struct Case {
    const char* type;
    bool sealed;
  };
  const Case cases[] = {{"co", false}, {"co", true}, {"cr", false}, {"cr", true},
                        {"so", false}, {"so", true}, {"to", false}, {"to", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.sealed ? " sealed" : " plain"));
    RecordingOutput output;
    MonitorServiceSide service;
    MonitorLinkCore core(keys(), output);
    core.startExchange(true);
    core.linkUp();
    service.feed(output.take());
    core.received(service.publicKeyFrame());
    service.feed(output.take());
    if (std::string(c.type) == "cr") {
      core.received(service.sealedFrame({{"type", "co"}}));
      output.statuses.clear();
    }
    ASSERT_EQ(core.needsConfigSent(), std::string(c.type) != "cr");

    const json message = {{"type", c.type}};
    core.received(c.sealed ? service.sealedFrame(message) : service.plainFrame(message));
    const std::string type = c.type;
    EXPECT_EQ(core.needsConfigSent(), type != "co");
    EXPECT_EQ(output.statuses.size(), type == "co" || type == "so" ? 1u : 0u);
    if (!output.statuses.empty()) {
      EXPECT_TRUE(output.statuses[0].first);
    }
    EXPECT_EQ(output.tests.size(), type == "to" ? 1u : 0u);
    if (!output.tests.empty()) {
      EXPECT_TRUE(output.tests[0].first);
    }
  }
}

// A sealed frame recorded once opens again whenever the same session keys
// come back (the client's key pair outlives its links): its nonce, once
// accepted, is refused from then on.
TEST_P(MonitorLinkCoreTest, ASealedFrameIsBelievedOnlyOnce) {
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  const std::string acceptedConfiguration = service_.sealedFrame({{"type", "co"}});
  const std::string testAnswer = service_.sealedFrame({{"type", "to"}});
  core.received(acceptedConfiguration + testAnswer);
  ASSERT_FALSE(core.needsConfigSent());
  ASSERT_EQ(output_.tests.size(), 1u);

  // Played back on the same link: nothing.
  core.received(testAnswer + testAnswer);
  EXPECT_EQ(output_.tests.size(), 1u);
  EXPECT_EQ(output_.take(), "") << "a replay draws no answer either";

  // A later link with the same service key: the configuration is due again,
  // and neither recorded frame counts.
  core.linkDown();
  keyExchange(core);
  ASSERT_TRUE(core.needsConfigSent());
  core.received(acceptedConfiguration + testAnswer);
  EXPECT_TRUE(core.needsConfigSent());
  EXPECT_EQ(output_.tests.size(), 1u);
  // Fresh frames still count, in any order of their nonces.
  const std::string later = service_.sealedFrame({{"type", "to"}});
  const std::string accepted = service_.sealedFrame({{"type", "co"}});
  core.received(accepted + later);
  EXPECT_FALSE(core.needsConfigSent());
  EXPECT_EQ(output_.tests.size(), 2u);
}

TEST(MonitorReplayGuardTest, NoncesAreAcceptedOncePerKey) {
  MonitorReplayGuard guard;
  AesKey first{}, second{};
  second[0] = 1;
  auto nonce = [](std::uint64_t low, std::uint8_t top = 0) {
    AesNonce n{};
    for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(low >> (8 * i));
    n[11] = top;
    return n;
  };
  // Counting up, down and out of order, with a carry past the low 64 bits.
  for (std::uint64_t v : {5u, 3u, 4u, 7u, 6u, 0u}) EXPECT_TRUE(guard.accept(first, nonce(v))) << v;
  for (std::uint64_t v : {0u, 3u, 4u, 5u, 6u, 7u}) EXPECT_FALSE(guard.accept(first, nonce(v))) << v;
  EXPECT_TRUE(guard.accept(first, nonce(1)));
  EXPECT_TRUE(guard.accept(first, nonce(~0ull)));
  EXPECT_TRUE(guard.accept(first, nonce(0, 1)));
  EXPECT_FALSE(guard.accept(first, nonce(0, 1)));
  EXPECT_TRUE(guard.accept(first, nonce(2)));
  EXPECT_FALSE(guard.accept(first, nonce(2)));
  // Another key has its own record.
  EXPECT_TRUE(guard.accept(second, nonce(5)));
  EXPECT_FALSE(guard.accept(second, nonce(5)));
  // Many scattered nonces: every one refused the second time, the record
  // bounded by joining the closest ranges.
  for (std::uint64_t v = 0; v < 2 * MonitorReplayGuard::kMaxRanges; ++v) {
    ASSERT_TRUE(guard.accept(second, nonce(1000 + v * 1000003, 3))) << v;
  }
  for (std::uint64_t v = 0; v < 2 * MonitorReplayGuard::kMaxRanges; ++v) {
    ASSERT_FALSE(guard.accept(second, nonce(1000 + v * 1000003, 3))) << v;
  }
  EXPECT_FALSE(guard.accept(first, nonce(7))) << "the first key's record is kept";
}

TEST_P(MonitorLinkCoreTest, HostileFramesChangeNothing) {
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  const AesNonce nonceBefore = core.nonce();

  // Frames under three characters, unknown kinds, bad Base64, not JSON.
  core.received("A;B;;Zabc;A!!!;" + std::string("A") + base64Encode(Bytes{'[', '1'}) + ";");
  EXPECT_EQ(output_.take(), "");

  // A "pk" whose key is not 32 bytes is ignored; the session keys stay.
  core.received(service_.plainFrame({{"type", "pk"}, {"key", base64Encode(Bytes(16, 7))}}));
  core.received(service_.sealedFrame({{"type", "so"}}));
  ASSERT_EQ(output_.statuses.size(), 1u);
  EXPECT_TRUE(output_.statuses[0].first);
  EXPECT_EQ(core.nonce(), nonceBefore);
  EXPECT_TRUE(output_.closes.empty());
}

// A sealed frame that does not open: with libsodium's cipher the client
// offers its key again, short frames included; with OpenSSL's it is
// dropped, with a report for the log. Either way nothing it held is acted
// on and the link goes on.
TEST_P(MonitorLinkCoreTest, ASealedFrameThatDoesNotOpenIsAnsweredAsTheCipherDoes) {
  const bool sodium = GetParam() == Aes256GcmBackend::Sodium;
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  const AesNonce nonceBefore = core.nonce();
  std::vector<std::uint8_t> badTag = service_.sealBytes(R"({"type":"to"})");
  badTag.back() ^= 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"a tag that does not verify", badTag},
           {"one byte short of nonce and tag", std::vector<std::uint8_t>(kAesCombinedOverhead - 1, 0x41)},
           {"shorter than the nonce", std::vector<std::uint8_t>(5, 0x41)},
       }) {
    SCOPED_TRACE(c.name);
    output_.refused.clear();
    core.received("B" + base64Encode(c.bytes) + ";");
    const auto reply = service_.feed(output_.take());
    if (sodium) {
      ASSERT_EQ(reply.size(), 1u);
      EXPECT_EQ(reply[0].kind, 'A');
      EXPECT_EQ(reply[0].message->at("type"), "pk");
      EXPECT_EQ(reply[0].message->at("key"), base64Encode(Bytes(core.publicKey().begin(), core.publicKey().end())));
      EXPECT_TRUE(output_.refused.empty());
    } else {
      EXPECT_TRUE(reply.empty());
      EXPECT_EQ(output_.refused, std::vector<std::string>{"it did not open under the session key"});
    }
    EXPECT_TRUE(output_.tests.empty());
  }
  // The keys stand: a frame that opens is taken as before.
  core.received(service_.sealedFrame({{"type", "so"}}));
  ASSERT_EQ(output_.statuses.size(), 1u);
  EXPECT_TRUE(output_.statuses[0].first);
  EXPECT_EQ(core.nonce(), nonceBefore);
  EXPECT_EQ(core.connectionState(), 1);
  EXPECT_TRUE(output_.closes.empty());
}

TEST_P(MonitorLinkCoreTest, AFrameLongerThan64KiBEndsTheLink) {
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  // Exactly at the cap, in pieces: still a frame (ignored as bad Base64).
  core.received(std::string(kMaxMonitorFrameBytes - 1, 'A'));
  core.received("=;");
  EXPECT_TRUE(output_.closes.empty());
  // One byte more without a terminator: the link must end.
  core.received(std::string(kMaxMonitorFrameBytes, 'A'));
  EXPECT_TRUE(output_.closes.empty());
  core.received("A");
  ASSERT_EQ(output_.closes.size(), 1u);
  EXPECT_NE(output_.closes[0].find("65536"), std::string::npos);
}

TEST_P(MonitorLinkCoreTest, APinnedServiceKeyRefusesAnyOther) {
  MonitorServiceSide impostor;
  MonitorLinkCore core(keys(service_.publicKey), output_);
  core.startExchange(true);
  core.linkUp();
  impostor.feed(output_.take());
  core.received(impostor.publicKeyFrame());
  EXPECT_EQ(core.connectionState(), 0);
  ASSERT_EQ(output_.closes.size(), 1u);
  EXPECT_NE(output_.closes[0].find("monitor.service_key"), std::string::npos);
  EXPECT_EQ(output_.take(), "") << "nothing sealed for the impostor";

  // The pinned service itself is accepted.
  output_.closes.clear();
  core.linkDown();
  const auto frames = keyExchange(core);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_TRUE(output_.closes.empty());
}

// Monitoring reads off by the time the hang-up leaves: a status asked for
// on another thread once the service has heard it is not sent.
TEST_P(MonitorLinkCoreTest, SwitchingOffWhileKeyedSendsOneHangUp) {
  MonitorLinkCore core(keys(), output_);
  keyExchange(core);
  std::vector<bool> enabledAsSent;
  output_.onSend = [&] { enabledAsSent.push_back(core.isEnabled()); };
  core.setEnabled(false);
  core.setEnabled(false);  // already off: nothing more
  EXPECT_EQ(enabledAsSent, std::vector<bool>{false});
  const auto frames = service_.feed(output_.take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(*frames[0].message, (json{{"type", "hu"}}));
  EXPECT_TRUE(core.linked());
  EXPECT_FALSE(core.isEnabled());
}

TEST_P(MonitorLinkCoreTest, WithoutAnAccountKeyNothingIsSentAndPendingMessagesAreDropped) {
  MonitorLinkCore core(keys(), output_);
  core.requestTest(1);
  EXPECT_EQ(core.startExchange(false), MonitorLinkCore::Exchange::nothing);
  EXPECT_FALSE(core.needsTestSent());
  EXPECT_FALSE(core.needsStatusSent());
  EXPECT_FALSE(core.needsConfigSent());
  EXPECT_EQ(output_.take(), "");
  EXPECT_TRUE(output_.tests.empty());
}

INSTANTIATE_TEST_SUITE_P(BothCiphers, MonitorLinkCoreTest,
                         ::testing::Values(Aes256GcmBackend::Sodium, Aes256GcmBackend::CryptoWrapper),
                         [](const auto& info) {
                           return std::string(info.param == Aes256GcmBackend::Sodium ? "Sodium" : "OpenSSL");
                         });

TEST(MonitorHostChoiceTest, TheAccountKeysByteSumPicksTheHost) {
  // "ab" + "c" ... : bytes summing to 294 pick index 4 of ten.
  EXPECT_EQ(MonitorLinkCore::hostIndex("bbb", 10), 294u % 10);  // 98 * 3 = 294
  EXPECT_EQ(MonitorLinkCore::hostIndex("bbb", 10), 4u);
  EXPECT_EQ(MonitorLinkCore::hostIndex("\xc3\xa9", 10), (0xc3u + 0xa9u) % 10);
  EXPECT_EQ(MonitorLinkCore::hostIndex("bbb", 3), 0u);
  EXPECT_EQ(MonitorLinkCore::hostIndex("", 10), 0u);
}

TEST(MonitorFrameReaderTest, FramesSplitAcrossReadsComeOutWhole) {
  MonitorFrameReader reader;
  std::vector<std::string> frames;
  EXPECT_TRUE(reader.feed("Aab", frames));
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(reader.feed("c;Bxy;A", frames));
  EXPECT_EQ(frames, (std::vector<std::string>{"Aabc", "Bxy"}));
  EXPECT_TRUE(reader.feed("z;", frames));
  EXPECT_EQ(frames.back(), "Az");
}

}  // namespace
}  // namespace talvo
