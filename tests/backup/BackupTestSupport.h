/*
 * Shared support for the backup tests: a fixture seeding three users and six channels under a name
 * prefix, helpers building signed service replies, a delegate recording each result, a transport
 * that queues requests until the test answers them, and a log observer. The delegate appends under
 * a mutex and notifies a condition variable, so a test can wait for results that arrive on the
 * transport's thread. ManualTransport keeps every request and answers the oldest first, which lets
 * tests drive the client step by step without a network.
 */
#pragma once

// Shared pieces of the backup tests: a configuration with a few records, a
// recording delegate, a transport that records and answers by hand, and the
// signed replies a backup service gives.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/BackupReplies.h"
#include "backup/KavorBackupProtocol.h"
#include "backup/ZRKHelpers.h"
#include "model/KeyedArchive.h"
#include "model/config_test_support.h"
#include "platform/JsonText.h"
#include "platform/SystemLog.h"

namespace talvo::backup_test {

using config_test::ConfigFixture;

inline constexpr const char* kSigningKey = "test-signing-key";

// A fixture whose server has users and channels of its own.
class BackupConfigFixture : public ConfigFixture {
 protected:
  // The prefix marks each sample: "old-" gives old-ann, old-bob, old-cat and old-Chan 0 to
  // old-Chan 5. Records are stored before start() so the configuration loads them.
  void startWithSample(const std::string& prefix) {
    storeUsers({config_test::makeUser(prefix + "ann", 0, "pw-a"), config_test::makeUser(prefix + "bob", 1, "pw-b"),
                config_test::makeUser(prefix + "cat", 2, "pw-c")});
    std::vector<ZRKConfiguredChannel> channels;
    for (int i = 0; i < 6; ++i) channels.push_back(config_test::makeChannel(i, prefix + "Chan " + std::to_string(i)));
    storeChannels(channels);
    start();
  }
};

inline std::vector<std::string> userNames(const ZRKConfiguration& config) {
  std::vector<std::string> names;
  for (const auto& user : config.configuredUsers()) names.push_back(user.userName());
  return names;
}

// The file reply of a backup service: the archive in "content", signed.
inline std::string restoreFileBody(const std::string& archiveText) {
  // The archive text's bytes go base64-encoded under payload.content, the shape the client expects
  // from a file reply.
  const nlohmann::json body = {{"payload", {{"content", base64Encode(Bytes(archiveText.begin(), archiveText.end()))}}}};
  return toJsonText(body);
}

// The HttpsResponse form of a signed reply, for ManualTransport; transportOk marks it delivered,
// and signingKey lets a test sign with a key the client does not hold.
inline HttpsResponse signedJsonResponse(std::string body, long status = 200, std::string signingKey = kSigningKey) {
  HttpsResponse response;
  response.transportOk = true;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"},
                      {"X-Talvo-Signature", ZRKHelpers::hmacForKeyAndData(signingKey, body)}};
  response.body = std::move(body);
  return response;
}

class RecordingBackupDelegate final : public KavorBackupProtocol {
 public:
  struct Upload {
    bool success;
    int status;
    std::string text;
  };
  struct List {
    bool success;
    std::optional<std::vector<ZRKKavorFileInfo>> files;
    std::string text;
  };
  struct File {
    bool success;
    std::optional<ConfigurationDictionary> dictionary;
    std::string text;
  };

  // Each result callback appends under the mutex and notifies, so waitForResults wakes whichever
  // kind arrives.
  void kavorBackupResult(bool success, int status, const std::string& text) override {
    std::lock_guard lock(mutex_);
    uploads.push_back({success, status, text});
    changed_.notify_all();
  }
  void kavorBackupListResult(bool success, const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                             const std::string& text) override {
    std::lock_guard lock(mutex_);
    lists.push_back({success, files, text});
    changed_.notify_all();
  }
  void kavorRestoreFileResult(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                              const std::string& text) override {
    std::lock_guard lock(mutex_);
    files.push_back({success, dictionary, text});
    changed_.notify_all();
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return uploads.size() + lists.size() + files.size();
  }
  // Waits for the transport's thread, not for a time rule.
  bool waitForResults(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return uploads.size() + lists.size() + files.size() >= count; });
  }

  std::vector<Upload> uploads;
  std::vector<List> lists;
  std::vector<File> files;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Records requests; the test answers them when it chooses.
class ManualTransport final : public HttpsTransport {
 public:
  struct Pending {
    HttpsRequest request;
    Completion done;
  };
  // The request is kept twice: a copy in requests for inspection, and moved into pending with its
  // completion until answered.
  void perform(HttpsRequest request, Completion done) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    pending.push_back({std::move(request), std::move(done)});
  }
  // Pending entries are swapped out under the lock and completed outside it, each with a
  // "cancelled" transport error, so a completion that calls back into the transport does not block
  // on the mutex.
  void shutdown() override {
    std::deque<Pending> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(pending);
    }
    for (auto& p : left) {
      HttpsResponse cancelled;
      cancelled.transportError = "cancelled";
      p.done(cancelled);
    }
  }
  // Answers the oldest request.
  void answer(HttpsResponse response) {
    // On an empty queue the assertion fails the test and returns before any completion runs; the
    // completion itself is called outside the lock.
    Pending p;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(pending.empty());
      p = std::move(pending.front());
      pending.pop_front();
    }
    p.done(std::move(response));
  }
  std::size_t pendingCount() {
    std::lock_guard lock(mutex_);
    return pending.size();
  }

  std::vector<HttpsRequest> requests;
  std::deque<Pending> pending;

 private:
  std::mutex mutex_;
};

// Log lines of the online backup, while the test runs.
class BackupLogLines {
 public:
  BackupLogLines() {
    // Keeps only lines mentioning "online backup"; the destructor clears the observer so it cannot
    // call into a destroyed object.
    SystemLog::shared().setObserver([this](SystemLog::Level, const std::string& line) {
      if (line.find("online backup") == std::string::npos) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~BackupLogLines() { SystemLog::shared().setObserver(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace talvo::backup_test
