#pragma once

// The monitoring link without its socket: frames, the key exchange, sealing
// and opening, the messages and the flags that say what is still to be
// sent. The socket shell (KavorMonitor) feeds it bytes and link events on
// its queue and carries out what it asks through MonitorLinkOutput.
//
// Frames are ASCII: "A" + Base64(JSON) + ";" (plain) or "B" + Base64(nonce,
// ciphertext, tag) + ";" (sealed with AES-256-GCM under the session key).
// A frame longer than kMaxMonitorFrameBytes ends the link. A sealed frame
// that does not open (too short to hold nonce and tag, or a tag that does
// not verify) makes the client offer its key again with libsodium's cipher
// and is dropped with the other one. The service may send
// any message plain or sealed; a sealed one whose nonce was already
// accepted under the same session key is a replay: it changes nothing and
// draws no answer, only a report for the (rate-limited) log.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/Aes256Gcm.h"

namespace talvo {

inline constexpr std::size_t kMaxMonitorFrameBytes = 64u << 10;
inline constexpr std::size_t kMonitorKeyLength = 32;
using MonitorKey = std::array<std::uint8_t, kMonitorKeyLength>;

inline constexpr const char* kMonitorConnectionFailedText =
    "Connection failed to remote Talvo Vell monitoring service.";
inline constexpr const char* kMonitorCannotConnectText =
    "Talvo Server cannot connect to the remote Talvo Vell monitoring service.\n\nPlease check your internet "
    "connection and/or your network firewall rules.";

// Collects frames from the byte stream of the link.
class MonitorFrameReader {
 public:
  // Appends `bytes`; every complete frame (without its ";") is added to
  // `frames`. false when a frame grows past the cap: the link must end.
  bool feed(std::string_view bytes, std::vector<std::string>& frames);
  void reset() { partial_.clear(); }

 private:
  std::string partial_;
};

std::string plainMonitorFrame(const nlohmann::json& message);
std::string sealedMonitorFrame(const std::vector<std::uint8_t>& combined);

// The nonces of sealed frames already accepted, per session key. The key
// pair lives as long as the link's object, so a service key seen again
// brings the same session keys back, and a frame recorded under them would
// open again on a later link.
//
// Nonces are kept as ranges of their little-endian value, so a service that
// counts its nonces costs one range per key. One that picks them at random
// costs a range per frame; past kMaxRanges the two ranges closest together
// are joined, which may refuse a fresh nonce that falls between them (a
// chance of the order of the ranges' count squared over 2^96).
class MonitorReplayGuard {
 public:
  static constexpr std::size_t kMaxRanges = 4096;
  static constexpr std::size_t kMaxKeys = 8;

  // Records the nonce of a frame that opened under `key`; false when it was
  // accepted before (the frame must then be dropped).
  bool accept(const AesKey& key, const AesNonce& nonce);

 private:
  using Value = unsigned __int128;
  struct KeyRanges {
    AesKey key{};
    std::map<Value, Value> ranges;  // first -> last, inclusive, apart by at least one
  };
  static Value valueOf(const AesNonce& nonce);
  static bool insert(std::map<Value, Value>& ranges, Value value);
  static void joinClosest(std::map<Value, Value>& ranges);

  std::deque<KeyRanges> keys_;  // most recently used first
};

// What the core asks of its shell. Called on the link's queue.
class MonitorLinkOutput {
 public:
  virtual ~MonitorLinkOutput() = default;
  virtual void sendFrame(std::string frame) = 0;
  virtual void closeLink(const std::string& reason) = 0;
  // A frame the service sent was dropped: `why` says how it failed.
  virtual void frameRefused(const std::string& why) = 0;
  virtual void reportStatus(bool success, const std::string& errorString) = 0;
  virtual void reportTestResult(bool success, const std::string& errorString) = 0;
  // The "cf" message, none when the stored preferences cannot be read.
  virtual std::optional<nlohmann::json> configurationMessage() = 0;
};

struct MonitorLinkKeys {
  std::array<std::uint8_t, 16> additionalAuthenticatedData{};
  // The service's public key when services.json pins it.
  std::optional<MonitorKey> pinnedServiceKey;
  const Aes256Gcm* cipher = nullptr;
};

class MonitorLinkCore {
 public:
  enum class Exchange { nothing, sent, connect };

  // Makes the client's key pair, kept for the object's life.
  MonitorLinkCore(MonitorLinkKeys keys, MonitorLinkOutput& output);

  // The status request: marks a status as due, then sends what is pending
  // on the link, or asks for a connection. Without an account key every
  // pending message is dropped and nothing is sent.
  Exchange startExchange(bool haveAccountKey);
  void linkUp();
  void linkDown();
  void received(std::string_view bytes);
  // Switching off while keyed tells the service ("hu") first.
  void setEnabled(bool enabled);
  bool isEnabled() const { return isEnabled_.load(); }
  void requestTest(int which);
  // Any thread.
  void makeConfigDirty() { needsConfigSent_.store(true); }
  void setSavedStatusCode(int status) { savedStatusCode_.store(status); }

  // The host of the list that an account key picks: the unsigned 32-bit sum
  // of its UTF-8 bytes modulo the number of hosts (ten in service).
  static std::size_t hostIndex(std::string_view accountKey, std::size_t hostCount);

  // For tests and the log.
  bool linked() const { return linked_; }
  int connectionState() const { return connectionState_; }
  int communicationStatus() const { return communicationStatus_; }
  bool needsConfigSent() const { return needsConfigSent_.load(); }
  bool needsStatusSent() const { return needsStatusSent_; }
  bool needsTestSent() const { return needsTestSent_; }
  const AesNonce& nonce() const { return nonce_; }
  const MonitorKey& publicKey() const { return clientPublicKey_; }

 private:
  void handleFrame(const std::string& frame);
  void frameNotOpened();
  void handleMessage(const nlohmann::json& message);
  void sendPollMessages();
  void sendPublicKey();
  void sendSealed(const nlohmann::json& message);
  void sendKavorStatusIfNeeded(int status);

  MonitorLinkKeys keys_;
  // libsodium's cipher: a sealed frame that does not open is answered with
  // the client's key.
  bool unopenedFrameAsksForKeys_ = false;
  MonitorLinkOutput& output_;
  MonitorFrameReader reader_;
  MonitorReplayGuard replayGuard_;

  MonitorKey clientPublicKey_{};
  std::array<std::uint8_t, 32> clientSecretKey_{};
  MonitorKey serverPublicKey_{};
  AesKey clientRx_{};
  AesKey clientTx_{};
  // Never reset, not on a new link nor a new exchange: the key pair lives
  // as long as this object, so a repeated nonce could meet the same keys.
  AesNonce nonce_{};

  bool linked_ = false;
  int connectionState_ = 0;      // 1 once session keys are made on this link
  int communicationStatus_ = 0;  // last reported: 1 acknowledged, 2 failed
  int testType_ = 0;
  bool needsStatusSent_ = false;
  bool needsTestSent_ = false;
  std::atomic<bool> needsConfigSent_{true};
  std::atomic<bool> isEnabled_{true};
  std::atomic<int> savedStatusCode_{0};
};

}  // namespace talvo
