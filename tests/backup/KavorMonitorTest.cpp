// The monitoring client over TCP against a fake monitoring service on
// 127.0.0.1.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "backup/FakeMonitorService.h"
#include "backup/KavorMonitor.h"
#include "backup/ZRKKavorBackupToCloud.h"
#include "model/PreferenceRecordStore.h"
#include "model/config_test_support.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"

namespace talvo {
namespace {

using namespace backup_test;
using json = nlohmann::json;

class RecordingMonitorDelegate final : public KavorMonitorProtocol {
 public:
  void kavorMonitorTestResult(bool success, int status, const std::string& text) override {
    std::lock_guard lock(mutex_);
    tests.push_back({success, status, text});
    changed_.notify_all();
  }
  void kavorMonitorStatus(bool success, int status, const std::string& text) override {
    std::lock_guard lock(mutex_);
    statuses.push_back({success, status, text});
    changed_.notify_all();
  }
  std::string kavorGetOurMachineName() override { return "Studio B"; }

  struct Result {
    bool success;
    int status;
    std::string text;
  };
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), done);
  }
  std::vector<Result> tests, statuses;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The lines the system log receives while it lives.
class LogLines {
 public:
  LogLines() {
    SystemLog::shared().setObserver([this](SystemLog::Level, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { SystemLog::shared().setObserver(nullptr); }
  std::vector<std::string> with(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class KavorMonitorTest : public config_test::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    SystemLog::shared().setEchoToStderr(false);
    // "bbb": its bytes sum to 294, which picks host 4 of ten.
    store_->setValue(kKavorBackupKey, "bbb");
    ZRKUserPreference preference;
    preference.emailArray = {"ops@example.com"};
    preference.phoneArray = {"+1 (555) 010-99.88"};
    preference.blackout[1] = true;
    preference.kavorRepeat = 15;
    // 2021-01-01 08:30 and 17:05 UTC; the test's zone is one hour ahead.
    preference.startTime[2] = std::chrono::system_clock::from_time_t(1609489800);
    preference.stopTime[2] = std::chrono::system_clock::from_time_t(1609520700);
    storePreference(preference);
  }

  MonitorSetup setupWith(std::vector<std::string> hosts) {
    MonitorSetup setup;
    setup.hosts = std::move(hosts);
    setup.aadHex = kTestMonitorAadHex;
    setup.timeZone.abbreviation = [this] {
      std::lock_guard lock(zoneMutex_);
      return zoneName_;
    };
    setup.timeZone.toLocal = [](std::time_t at) {
      std::tm out{};
      at += 3600;
      gmtime_r(&at, &out);
      return out;
    };
    return setup;
  }
  // Ten hosts: only the account key's one is the fake; the rest refuse.
  std::vector<std::string> tenHostsWith(const std::string& fake, std::size_t at = 4) {
    std::vector<std::string> hosts(10, "127.0.0.1:1");
    hosts[at] = fake;
    return hosts;
  }

  void setZoneName(const std::string& name) {
    std::lock_guard lock(zoneMutex_);
    zoneName_ = name;
  }
  static auto countOf(const std::string& type) {
    return [type](const std::vector<ServiceFrame>& frames) {
      return std::count_if(frames.begin(), frames.end(), [&](const ServiceFrame& f) { return f.type() == type; });
    };
  }

  IoContextPool pool_{2};
  RecordingMonitorDelegate delegate_;
  std::mutex zoneMutex_;
  std::string zoneName_ = "CET";
};

TEST_F(KavorMonitorTest, AStatusRequestConnectsExchangesKeysAndSendsConfigurationAndStatus) {
  FakeMonitorService service;
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  ASSERT_TRUE(monitor.isConfigured()) << monitor.offReason();
  monitor.sendStatusToMonitor(1);

  ASSERT_TRUE(service.waitFor([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const ServiceFrame& f) { return f.type() == "st"; });
  }));
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.statuses.empty(); }));
  const auto frames = service.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].frame.kind, 'A');
  EXPECT_EQ(frames[0].type(), "pk");
  EXPECT_EQ(frames[1].frame.kind, 'B');
  const json& cf = *frames[1].frame.message;
  EXPECT_EQ(cf.at("type"), "cf");
  EXPECT_EQ(cf.size(), 18u);
  EXPECT_EQ(cf.at("licensekey"), "bbb");
  EXPECT_EQ(cf.at("machinename"), "Studio B");
  EXPECT_EQ(cf.at("timezone"), "CET");
  EXPECT_EQ(cf.at("emails"), json::array({"ops@example.com"}));
  EXPECT_EQ(cf.at("phones"), json::array({"+15550109988"}));
  EXPECT_EQ(cf.at("repeat_minutes"), 15);
  EXPECT_EQ(cf.at("monday").at("enabled"), true);
  EXPECT_EQ(cf.at("sunday").at("enabled"), false);
  EXPECT_EQ(cf.at("tuesday").at("start"), "09:30");
  EXPECT_EQ(cf.at("tuesday").at("stop"), "18:05");
  EXPECT_EQ(cf.at("lost").at("subject"), ZRKUserPreference().kavorSubjectLost);
  EXPECT_EQ(*frames[2].frame.message, (json{{"type", "st"}, {"status", 1}}));
  EXPECT_TRUE(delegate_.statuses[0].success);

  // The configuration was acknowledged: the next status goes alone.
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return f.size() >= 4; }));
  EXPECT_EQ(*service.frames()[3].frame.message, (json{{"type", "st"}, {"status", 0}}));
  EXPECT_EQ(service.links(), 1);
}

TEST_F(KavorMonitorTest, ALostLinkIsReportedOnceAndTheNextRequestReconnects) {
  FakeMonitorService service;
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return f.size() >= 3; }));
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.statuses.size() == 1; }));

  service.dropLink();
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.statuses.size() == 2; }));
  EXPECT_FALSE(delegate_.statuses[1].success);
  EXPECT_EQ(delegate_.statuses[1].text, kMonitorConnectionFailedText);

  monitor.sendStatusToMonitor(1);
  ASSERT_TRUE(service.waitFor([](const auto& frames) {
    return std::count_if(frames.begin(), frames.end(), [](const ServiceFrame& f) { return f.link == 2; }) >= 3;
  }));
  const auto frames = service.frames();
  std::vector<ServiceFrame> second;
  for (const auto& f : frames)
    if (f.link == 2) second.push_back(f);
  EXPECT_EQ(second[0].type(), "pk");
  EXPECT_EQ(second[1].type(), "cf") << "a new link sends the configuration again";
  EXPECT_EQ(second[2].type(), "st");
  // The nonce kept counting: two sealed frames went out on the first link.
  EXPECT_EQ(second[1].frame.nonce[0], 2);
  EXPECT_EQ(service.links(), 2);
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.statuses.size() == 3; }));
  EXPECT_TRUE(delegate_.statuses[2].success);
}

TEST_F(KavorMonitorTest, ATestMessageIsAnsweredOrFailsWhenNoServiceAnswers) {
  FakeMonitorService service;
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  monitor.setEnabled(false);  // tests go out whether or not monitoring is on
  monitor.testConfiguration(1);
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.tests.empty(); }));
  EXPECT_TRUE(delegate_.tests[0].success);
  const auto frames = service.frames();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const ServiceFrame& f) {
    return f.frame.message && *f.frame.message == json{{"type", "ts"}, {"which", 1}};
  }));

  // Another account key picks host 5, where nothing listens.
  store_->setValue(kKavorBackupKey, "bbc");
  RecordingMonitorDelegate other;
  KavorMonitor unreachable(&other, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  unreachable.testConfiguration(0);
  ASSERT_TRUE(other.waitFor([&] { return !other.tests.empty(); }));
  EXPECT_FALSE(other.tests[0].success);
  EXPECT_EQ(other.tests[0].text, kMonitorCannotConnectText);
  ASSERT_EQ(other.statuses.size(), 1u);
  EXPECT_EQ(other.statuses[0].text, kMonitorConnectionFailedText);
  EXPECT_EQ(service.links(), 1) << "the fake is host 4 only";
}

TEST_F(KavorMonitorTest, WithMonitoringOffNoStatusGoesOutAndSwitchingOffSaysGoodbye) {
  FakeMonitorService service;
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return f.size() >= 3; }));
  monitor.setEnabled(false);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return f.size() >= 4; }));
  EXPECT_EQ(service.frames()[3].type(), "hu");
  monitor.sendStatusToMonitor(1);
  monitor.inspect([](const MonitorLinkCore& core) {
    EXPECT_FALSE(core.isEnabled());
    EXPECT_TRUE(core.linked()) << "the link stays open";
  });
  EXPECT_EQ(service.frames().size(), 4u);
}

TEST_F(KavorMonitorTest, APinnedKeyOfAnotherServiceEndsTheLink) {
  FakeMonitorService service;
  MonitorServiceSide someoneElse;
  MonitorSetup setup = setupWith(tenHostsWith(service.host()));
  setup.serviceKey = base64Encode(Bytes(someoneElse.publicKey.begin(), someoneElse.publicKey.end()));
  KavorMonitor monitor(&delegate_, setup, *store_, pool_, clock_);
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(service.waitForLinkEnd(1));
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.statuses.empty(); }));
  EXPECT_FALSE(delegate_.statuses[0].success);
  for (const auto& f : service.frames()) EXPECT_EQ(f.frame.kind, 'A') << "nothing sealed for an unknown service";

  // Pinned to the right key, the same service is accepted.
  MonitorSetup right = setupWith(tenHostsWith(service.host()));
  right.serviceKey = service.publicKeyBase64();
  RecordingMonitorDelegate other;
  KavorMonitor pinned(&other, right, *store_, pool_, clock_);
  pinned.sendStatusToMonitor(1);
  ASSERT_TRUE(other.waitFor([&] { return !other.statuses.empty(); }));
  EXPECT_TRUE(other.statuses[0].success);
}

// A service that ends every link the same way: each failure reaches the
// lamp, the log tells it once.
TEST_F(KavorMonitorTest, ALinkThatFailsTheSameWayAtEveryExchangeIsLoggedOnce) {
  LogLines log;
  FakeMonitorService service;
  MonitorServiceSide someoneElse;
  MonitorSetup setup = setupWith(tenHostsWith(service.host()));
  setup.serviceKey = base64Encode(Bytes(someoneElse.publicKey.begin(), someoneElse.publicKey.end()));
  KavorMonitor monitor(&delegate_, setup, *store_, pool_, clock_);
  for (int exchange = 1; exchange <= 6; ++exchange) {
    monitor.sendStatusToMonitor(0);
    ASSERT_TRUE(service.waitForLinkEnd(exchange));
    monitor.inspect([](const MonitorLinkCore&) {});  // the client's side of the end is handled too
    clock_.advance(std::chrono::seconds(60));
  }
  EXPECT_EQ(service.links(), 6);
  EXPECT_EQ(log.with("The monitoring link was closed: the monitoring service's key is not the one").size(), 1u);
}

TEST_F(KavorMonitorTest, AServiceThatAcknowledgesPlainIsBelieved) {
  FakeMonitorService service;
  service.setPlainReplies(true);
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  monitor.sendStatusToMonitor(1);
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.statuses.empty(); }));
  EXPECT_TRUE(delegate_.statuses[0].success);
  // The configuration was accepted: the next exchange sends the status alone.
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return countOf("st")(f) == 2; }));
  EXPECT_EQ(countOf("cf")(service.frames()), 1);
  monitor.testConfiguration(2);
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.tests.empty(); }));
  EXPECT_TRUE(delegate_.tests[0].success);
}

TEST_F(KavorMonitorTest, RecordedAcknowledgementsPlayedBackOnALaterLinkChangeNothing) {
  FakeMonitorService service;
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  monitor.testConfiguration(0);
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.tests.size() == 1; }));
  ASSERT_TRUE(service.waitFor(countOf("st")));
  // All three written before the link drops, so the client reads each once
  // on this link, "so" included, before it sees the link end.
  ASSERT_TRUE(service.waitForReplies(3));
  std::string recorded;
  for (const auto& [type, frame] : service.replies()) recorded += frame;  // "co", "to", "so"
  ASSERT_EQ(service.replies().size(), 3u);

  // The next link: same service key, so the same session keys. The service
  // acknowledges nothing; only the recording speaks, then one fresh answer
  // that shows when all of it was read.
  service.dropLink();
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.statuses.size() == 2; }));
  service.setAcknowledging(false);
  monitor.testConfiguration(1);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return countOf("ts")(f) == 2; }));
  ASSERT_TRUE(service.inject(recorded, json{{"type", "to"}}));
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.tests.size() >= 2; }));
  monitor.inspect([](const MonitorLinkCore& core) {
    EXPECT_TRUE(core.needsConfigSent()) << "the recorded \"co\" was not believed";
    EXPECT_EQ(core.communicationStatus(), 2) << "nor the recorded \"so\"";
  });
  EXPECT_EQ(delegate_.tests.size(), 2u) << "nor the recorded \"to\"";
  EXPECT_EQ(delegate_.statuses.size(), 2u);
  EXPECT_EQ(service.links(), 2);
}

TEST_F(KavorMonitorTest, TheTimeZoneIsReadForEachConfigurationMessage) {
  FakeMonitorService service;
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  monitor.sendStatusToMonitor(0);
  // Accepted ("co" reports the link working), so only a change sends it again.
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.statuses.empty(); }));
  // The "co" that reported the link working is handled to its end (it
  // clears the configuration's flag after the report) before it is set again.
  monitor.inspect([](const MonitorLinkCore&) {});
  setZoneName("CEST");  // summer time began
  monitor.makeConfigDirty();
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return countOf("cf")(f) == 2; }));
  std::vector<std::string> zones;
  for (const auto& f : service.frames()) {
    if (f.type() == "cf") zones.push_back(f.frame.message->at("timezone"));
  }
  EXPECT_EQ(zones, (std::vector<std::string>{"CET", "CEST"}));
}

// A recording played back on the link: every replayed frame is dropped and
// changes nothing; the log gets one line, and the count of the others when
// the link ends a minute later.
TEST_F(KavorMonitorTest, ReplayedFramesAreDroppedWithOneLogLineAndTheCountOfTheRest) {
  LogLines log;
  auto linesWith = [&](const std::string& part) { return log.with(part); };

  FakeMonitorService service;
  KavorMonitor monitor(&delegate_, setupWith(tenHostsWith(service.host())), *store_, pool_, clock_);
  monitor.testConfiguration(0);
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.tests.size() == 1; }));
  ASSERT_TRUE(service.waitFor(countOf("st")));
  ASSERT_TRUE(service.waitForReplies(3));
  std::string recorded;
  for (const auto& [type, frame] : service.replies()) recorded += frame;  // "co", "to", "so"
  EXPECT_TRUE(linesWith("replay").empty());

  // Twenty times over on the same link, then one fresh answer that shows
  // when all of it was read.
  std::string playback;
  for (int i = 0; i < 20; ++i) playback += recorded;
  ASSERT_TRUE(service.inject(playback, json{{"type", "to"}}));
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.tests.size() >= 2; }));
  EXPECT_EQ(delegate_.tests.size(), 2u) << "no recorded \"to\" was believed";
  EXPECT_EQ(linesWith("A frame from the monitoring service was dropped: it was a replay").size(), 1u);
  EXPECT_TRUE(linesWith("left out").empty());

  clock_.advance(std::chrono::seconds(60));
  service.dropLink();
  ASSERT_TRUE(delegate_.waitFor([&] { return delegate_.statuses.size() == 2; }));
  EXPECT_EQ(linesWith("Dropped monitoring frames: 59 lines left out").size(), 1u);
  EXPECT_EQ(linesWith("was a replay").size(), 1u);
}

// The computer's own zone, as the server reads it outside the tests: the
// process's TZ is changed between two configuration messages, and each
// message tells the zone then in force, its name and the local times.
TEST_F(KavorMonitorTest, TheSystemTimeZoneIsReadForEachConfigurationMessage) {
  class ZoneOfTheProcess {
   public:
    ZoneOfTheProcess() {
      if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    ~ZoneOfTheProcess() {
      if (saved_)
        ::setenv("TZ", saved_->c_str(), 1);
      else
        ::unsetenv("TZ");
      ::tzset();
    }
    void set(const char* tz) {
      ::setenv("TZ", tz, 1);
      ::tzset();
    }

   private:
    std::optional<std::string> saved_;
  } zone;
  // Zones without summer time, so the date of the run does not matter:
  // three hours east of UTC, then five hours west.
  zone.set("ABC-3");
  FakeMonitorService service;
  MonitorSetup setup = setupWith(tenHostsWith(service.host()));
  setup.timeZone = MonitorTimeZone::system();
  KavorMonitor monitor(&delegate_, setup, *store_, pool_, clock_);
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(delegate_.waitFor([&] { return !delegate_.statuses.empty(); }));
  // The "co" that reported the link working is handled to its end (it
  // clears the configuration's flag after the report) before it is set again.
  monitor.inspect([](const MonitorLinkCore&) {});
  zone.set("XYZ+5");
  monitor.makeConfigDirty();
  monitor.sendStatusToMonitor(0);
  ASSERT_TRUE(service.waitFor([](const auto& f) { return countOf("cf")(f) == 2; }));
  std::vector<std::string> zones, tuesdays;
  for (const auto& f : service.frames()) {
    if (f.type() != "cf") continue;
    zones.push_back(f.frame.message->at("timezone"));
    const json& tuesday = f.frame.message->at("tuesday");
    tuesdays.push_back(tuesday.at("start").get<std::string>() + "-" + tuesday.at("stop").get<std::string>());
  }
  EXPECT_EQ(zones, (std::vector<std::string>{"ABC", "XYZ"}));
  // Stored as 08:30 and 17:05 UTC.
  EXPECT_EQ(tuesdays, (std::vector<std::string>{"11:30-20:05", "03:30-12:05"}));
}

TEST_F(KavorMonitorTest, MissingOrBadSettingsTurnMonitoringOffWithAReason) {
  struct Case {
    std::vector<std::string> hosts;
    std::string aad, serviceKey, reasonPart;
  };
  const Case cases[] = {
      {{}, kTestMonitorAadHex, "", "monitor.hosts"},
      {{"127.0.0.1:9"}, "", "", "monitor.aad"},
      {{"127.0.0.1:99999"}, kTestMonitorAadHex, "", "monitor.hosts"},
      {{"127.0.0.1:9"}, kTestMonitorAadHex, "c2hvcnQ=", "monitor.service_key"},
  };
  for (const auto& c : cases) {
    MonitorSetup setup = setupWith(c.hosts);
    setup.aadHex = c.aad;
    setup.serviceKey = c.serviceKey;
    RecordingMonitorDelegate delegate;
    KavorMonitor monitor(&delegate, setup, *store_, pool_, clock_);
    EXPECT_FALSE(monitor.isConfigured());
    EXPECT_NE(monitor.offReason().find(c.reasonPart), std::string::npos) << monitor.offReason();
    monitor.testConfiguration(0);
    ASSERT_TRUE(delegate.waitFor([&] { return !delegate.tests.empty(); }));
    EXPECT_FALSE(delegate.tests[0].success);
    EXPECT_EQ(delegate.tests[0].text, monitor.offReason());
  }
}

TEST(MonitorHostTest, EntriesAreHostsWithAnOptionalPort) {
  struct Case {
    std::string entry;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  const Case cases[] = {
      {"monitor.example", std::make_pair("monitor.example", 20116)},
      {"127.0.0.1:4000", std::make_pair("127.0.0.1", 4000)},
      {"[::1]:4000", std::make_pair("::1", 4000)},
      {"[::1]", std::make_pair("::1", 20116)},
      {"::1", std::make_pair("::1", 20116)},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:12ab", std::nullopt},
      {"", std::nullopt},
      {"a/b:1", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMonitorHost(c.entry, 20116), c.expected) << c.entry;
}

}  // namespace
}  // namespace talvo
