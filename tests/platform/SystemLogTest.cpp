#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SystemLog.h"

namespace talvo {
namespace {

// Stands in for syslog(3): records the priority, the format it was handed
// and, only when that format is the safe one, the formatted text.
struct SyslogRecord {
  int priority;
  std::string format;
  std::string text;
};
std::mutex recordsMutex;
std::vector<SyslogRecord> records;

// Has syslog's signature, so it can be installed through setSyslogWriter.
void recordSyslog(int priority, const char* format, ...) {
  SyslogRecord record{priority, format, {}};
  // Only a "%s" format can be read here with one string argument. With any other format the text
  // stays empty, so the text comparisons fail.
  if (record.format == "%s") {
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters would be truncated. Every message in these tests is far shorter.
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    record.text = buffer;
  }
  std::lock_guard lock(recordsMutex);
  records.push_back(std::move(record));
}

// Returns and empties the list under one lock. SetUp also calls it to drop anything left by an
// earlier test.
std::vector<SyslogRecord> takeRecords() {
  std::lock_guard lock(recordsMutex);
  return std::exchange(records, {});
}

// 2026-12-15 11:40:02.045 UTC.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point{std::chrono::seconds(1797334802) + std::chrono::milliseconds(45)};
}

struct ObservedLine {
  SystemLog::Level level;
  std::string text;
};

class SystemLogTest : public ::testing::Test {
 protected:
  // The shared log keeps its settings between tests, so each test starts with the recorder
  // installed, echo off, and an observer that appends under observedMutex.
  void SetUp() override {
    takeRecords();
    log.setSyslogWriter(&recordSyslog);
    log.setEchoToStderr(false);
    log.setObserver([this](SystemLog::Level level, const std::string& text) {
      std::lock_guard lock(observedMutex);
      observed.push_back({level, text});
    });
  }
  // The observer captures this fixture, so it must be removed before the fixture is destroyed. The
  // other settings are put back for any later user of the shared log.
  void TearDown() override {
    log.setTimeSource(nullptr);
    log.setObserver(nullptr);
    log.setSyslogWriter(nullptr);
    log.setEchoToStderr(true);
  }

  SystemLog& log = SystemLog::shared();
  std::mutex observedMutex;
  std::vector<ObservedLine> observed;
};

TEST_F(SystemLogTest, ObserverAndSyslogSeeEveryLineWithItsLevel) {
  struct Case {
    SystemLog::Level level;
    int priority;
    const char* text;
  };
  const Case cases[] = {
      {SystemLog::Level::Error, LOG_ERR, "error line"},      {SystemLog::Level::Warning, LOG_WARNING, "warning"},
      {SystemLog::Level::Notice, LOG_NOTICE, "notice line"}, {SystemLog::Level::Info, LOG_INFO, "info line"},
      {SystemLog::Level::Debug, LOG_DEBUG, "debug line"},
  };
  for (const auto& c : cases) log.write(c.level, c.text);
  log.notice("via notice()");

  const auto sent = takeRecords();
  ASSERT_EQ(sent.size(), std::size(cases) + 1);
  ASSERT_EQ(observed.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(observed[i].level, cases[i].level);
    EXPECT_EQ(observed[i].text, cases[i].text);
    // The priority combines the LOG_DAEMON facility with the level's severity; Warning, for
    // example, becomes LOG_DAEMON | LOG_WARNING.
    EXPECT_EQ(sent[i].priority, LOG_DAEMON | cases[i].priority) << cases[i].text;
    EXPECT_EQ(sent[i].text, cases[i].text);
  }
  EXPECT_EQ(observed.back().level, SystemLog::Level::Notice);
  EXPECT_EQ(sent.back().text, "via notice()");
}

TEST_F(SystemLogTest, FormatCharactersInAMessageAreWrittenLiterally) {
  const std::string message = "user \"%s%n%x\" from 127.0.0.1 said 100%";
  log.setEchoToStderr(true);
  log.setTimeSource(&fixedTime);
  testing::internal::CaptureStderr();
  // The message contains conversions and a trailing %. These would be expanded if the message
  // reached syslog as the format, so the test expects it to go only as the "%s" argument.
  log.warning(message);
  const std::string echoed = testing::internal::GetCapturedStderr();

  const auto sent = takeRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].format, "%s");
  EXPECT_EQ(sent[0].text, message);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].text, message);
  // The stderr copy is the formatted timestamp, a program tag with the process id in brackets, the
  // message, and a newline.
  EXPECT_EQ(echoed,
            SystemLog::timeStamp(fixedTime()) + " Brenwick[" + std::to_string(::getpid()) + "]: " + message + "\n");
}

// Echo is off from SetUp, so stderr stays empty. Once the observer is removed, syslog still
// receives both lines but observed stops growing.
TEST_F(SystemLogTest, EchoCanBeSilencedAndObserverRemoved) {
  testing::internal::CaptureStderr();
  log.notice("quiet line");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(observed.size(), 1u);

  log.setObserver(nullptr);
  log.notice("unobserved line");
  EXPECT_EQ(observed.size(), 1u);
  const auto sent = takeRecords();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].text, "unobserved line");
}

// The observer's own info line reaches syslog after "outer" but does not call the observer again,
// so calls stays at 1 instead of looping.
TEST_F(SystemLogTest, AnObserverThatLogsDoesNotRecurse) {
  int calls = 0;
  log.setObserver([&](SystemLog::Level, const std::string& text) {
    ++calls;
    log.info("observer saw: " + text);
  });
  log.notice("outer");
  EXPECT_EQ(calls, 1);
  const auto sent = takeRecords();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "outer");
  EXPECT_EQ(sent[1].text, "observer saw: outer");
}

TEST_F(SystemLogTest, LinesFromManyThreadsAllArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.info("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  const auto sent = takeRecords();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kLines));
  // Writers are joined by now, but the lock matches the observer's own locking of this vector.
  std::lock_guard lock(observedMutex);
  ASSERT_EQ(observed.size(), sent.size());
  // The observer sees the lines in the order syslog received them.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(observed[i].text, sent[i].text);
}

TEST_F(SystemLogTest, TheStandardErrorCopyCarriesTheLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    const char* stamp;
  };
  const Case cases[] = {
      {"UTC0", "2026-12-15T11:40:02.045+0000"},
      {"CET-1", "2026-12-15T12:40:02.045+0100"},
      {"EST5", "2026-12-15T06:40:02.045-0500"},
  };
  // The old value is copied into saved because setenv may invalidate the pointer that getenv
  // returned.
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  log.setEchoToStderr(true);
  log.setTimeSource(&fixedTime);
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    testing::internal::CaptureStderr();
    log.error("port 20101 is held");
    const std::string echoed = testing::internal::GetCapturedStderr();
    // The same instant is rendered in local time for each TZ: 11:40 becomes 12:40 with +0100 under
    // CET-1, and 06:40 with -0500 under EST5.
    EXPECT_EQ(echoed, std::string(c.stamp) + " Brenwick[" + std::to_string(::getpid()) + "]: port 20101 is held\n")
        << c.zone;
  }
  if (previous) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // syslog keeps its own time: the line it gets is the message alone.
  const auto sent = takeRecords();
  ASSERT_EQ(sent.size(), std::size(cases));
  // syslog stamps lines itself, so the record holds only the message without the local timestamp.
  EXPECT_EQ(sent[0].text, "port 20101 is held");
}

}  // namespace
}  // namespace talvo
