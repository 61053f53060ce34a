#pragma once

// A server run as a process with two users, "talker" and "listener", and
// protocol clients that log in as them on 127.0.0.1: the folder it runs
// from, a sealed logged-in client, a talker sending a steady tone, and
// what the server's log says it lost.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/HeadlessServer.h"
#include "client/TalvoClient.h"
#include "engine/EngineTables.h"
#include "engine/audio/OpusCodec.h"

namespace talvo::testing {

// The password of both users of the folder below.
inline LoginCredentials talkerListenerLogin(const char* name) {
  LoginCredentials credentials;
  credentials.name = name;
  credentials.password = "secret1";
  return credentials;
}

// A configuration folder whose server listens on 127.0.0.1 only, on `port`,
// announcing nothing, with encryption on (its HTTP service then shut) or
// off: "talker" talks on the first channel, "listener" hears it. `more`
// changes the configuration further before it is saved.
inline void prepareTalkerListenerFolder(const std::filesystem::path& folder, std::uint16_t port, bool encryption,
                                        const std::function<void(ZRKConfiguration&)>& more = {}) {
  namespace fs = std::filesystem;
  fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", folder / "services.json");
  fs::permissions(folder / "services.json", fs::perms::owner_read | fs::perms::owner_write);
  HeadlessMainExecutor main;
  HeadlessServerSetup setup;
  setup.configDir = folder;
  setup.serve = false;
  HeadlessServer server(setup, main);
  ASSERT_TRUE(server.start()) << server.error();
  ZRKConfiguration& config = *server.configuration();
  for (const char* name : {"talker", "listener"}) {
    const CommandResult created = config.createUser();
    ASSERT_TRUE(created.applied());
    ASSERT_TRUE(config.setUserName(created.identifier, name).applied());
    ASSERT_TRUE(config.setUserPassword(created.identifier, talkerListenerLogin(name).password).applied());
    ASSERT_TRUE(config.setUserEnabled(created.identifier, true).applied());
    if (std::string(name) == "talker") {
      ASSERT_TRUE(config.setUserTalk(created.identifier, 0, true).applied());
    } else {
      ASSERT_TRUE(config.setUserListen(created.identifier, 0, true).applied());
    }
  }
  config.userPreference().udpPort = port;
  config.userPreference().interface = "lo";
  config.userPreference().enableEncryption = encryption;
  if (more) more(config);
  ASSERT_TRUE(config.saveUserPreferencesOnly(false, false).file.ok);
}

// A client with its own keys, logged in sealed as `name`, that has said
// which slots of group 0 it hears.
inline std::unique_ptr<TalvoClient> sealedClient(std::uint16_t port, const char* name, std::uint8_t receiveMask,
                                                 std::chrono::milliseconds replyWait = std::chrono::seconds(10)) {
  auto client = std::make_unique<TalvoClient>(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  EXPECT_TRUE(client->exchangeKeys(replyWait)) << name;
  const auto reply = client->login(talkerListenerLogin(name), replyWait);
  EXPECT_TRUE(reply && reply->status == 0) << name << (reply ? " got status " + std::to_string(reply->status) : "");
  ClientHeaderFields fields;
  fields.receiveMask = receiveMask;
  EXPECT_TRUE(client->sendKeepalive(fields, {.activeGroup = 0})) << name;
  return client;
}

// Talks a steady 1 kHz tone on the first slot, one 20 ms frame on the
// frame's schedule, from its own thread until stopped or gone.
class Talker {
 public:
  explicit Talker(TalvoClient& client) : client_(client) {
    thread_ = std::thread([this] { talk(); });
  }
  ~Talker() { stop(); }
  Talker(const Talker&) = delete;
  Talker& operator=(const Talker&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The frames sent so far, and when the last one went.
  std::uint32_t framesSent() const { return sent_.load(); }
  std::chrono::steady_clock::time_point lastSent() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastSent_.load()));
  }
  // When each frame went: a busy machine holds this thread too, and a frame
  // that went late may leave the listener a moment of silence.
  std::vector<std::chrono::steady_clock::time_point> sendTimes() const {
    std::lock_guard lock(mutex_);
    return sendTimes_;
  }

 private:
  void talk() {
    constexpr auto kFrame = std::chrono::milliseconds(20);
    OpusMonoEncoder coder;
    std::vector<float> frame(kFrameLength);
    std::array<std::uint8_t, 600> payload{};
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t k = 0; !stopping_; ++k) {
      for (int i = 0; i < kFrameLength; ++i) {
        frame[static_cast<std::size_t>(i)] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * (k * kFrameLength + i) / 48000.0));
      }
      const int length = coder.encode(frame, payload);
      if (length > 0) {
        ClientHeaderFields fields;
        fields.sequence = static_cast<std::uint16_t>(k);
        fields.timeStamp = k * kFrameLength;
        fields.transmitMask = 0x01;
        ClientAudio audio;
        audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
        if (client_.sendAudio(fields, audio)) {
          const auto now = std::chrono::steady_clock::now();
          lastSent_ = now.time_since_epoch().count();
          ++sent_;
          std::lock_guard lock(mutex_);
          sendTimes_.push_back(now);
        }
      }
      std::this_thread::sleep_until(start + (k + 1) * kFrame);
    }
  }

  TalvoClient& client_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> sent_{0};
  std::atomic<std::chrono::steady_clock::rep> lastSent_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> sendTimes_;
  std::thread thread_;
};

// What the server's loss lines ("Sound card input lost, ...") report in
// all, from `from` in its log on: the blocks its engine had no room for and
// the overflows the card reported. A loss still unreported when the devices
// stop is written then, so the log of a server that has ended holds every
// loss.
struct ReportedLosses {
  std::uint64_t blocksWithoutRoom = 0;
  std::uint64_t overflows = 0;
  std::size_t lines = 0;
};

inline ReportedLosses reportedLosses(const std::string& log, std::size_t from = 0) {
  static const std::regex overflows(R"((\d+) overflows? reported by the card)");
  static const std::regex blocks(R"((\d+) blocks? the engine had no room for)");
  ReportedLosses losses;
  std::istringstream lines(from < log.size() ? log.substr(from) : std::string());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sound card input lost, the server fell behind the card: ") == std::string::npos) continue;
    ++losses.lines;
    std::smatch match;
    if (std::regex_search(line, match, overflows)) losses.overflows += std::stoull(match[1].str());
    if (std::regex_search(line, match, blocks)) losses.blocksWithoutRoom += std::stoull(match[1].str());
  }
  return losses;
}

}  // namespace talvo::testing
