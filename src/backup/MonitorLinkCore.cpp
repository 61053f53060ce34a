#include "backup/MonitorLinkCore.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "model/KeyedArchive.h"
#include "platform/JsonText.h"
#include "platform/SystemLog.h"

namespace talvo {

namespace {

using json = nlohmann::json;

std::optional<json> parseMessage(const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto message = parseJsonText(text, nullptr, JsonLimits{.maxBytes = kMaxMonitorFrameBytes, .maxDepth = 8});
  if (!message || !message->is_object()) return std::nullopt;
  return message;
}

}  // namespace

bool MonitorFrameReader::feed(std::string_view bytes, std::vector<std::string>& frames) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find(';');
    const std::size_t take = end == std::string_view::npos ? bytes.size() : end;
    if (partial_.size() + take > kMaxMonitorFrameBytes) {
      partial_.clear();
      return false;
    }
    partial_.append(bytes.substr(0, take));
    if (end == std::string_view::npos) break;
    frames.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  return true;
}

std::string plainMonitorFrame(const json& message) {
  const std::string text = toJsonText(message);
  return "A" + base64Encode(Bytes(text.begin(), text.end())) + ";";
}

std::string sealedMonitorFrame(const std::vector<std::uint8_t>& combined) { return "B" + base64Encode(combined) + ";"; }

MonitorReplayGuard::Value MonitorReplayGuard::valueOf(const AesNonce& nonce) {
  Value value = 0;
  for (std::size_t i = nonce.size(); i-- > 0;) value = value << 8 | nonce[i];
  return value;
}

bool MonitorReplayGuard::insert(std::map<Value, Value>& ranges, Value value) {
  auto after = ranges.upper_bound(value);
  if (after != ranges.begin()) {
    auto before = std::prev(after);
    if (value <= before->second) return false;
    if (before->second + 1 == value) {
      before->second = value;
      if (after != ranges.end() && after->first == value + 1) {
        before->second = after->second;
        ranges.erase(after);
      }
      return true;
    }
  }
  if (after != ranges.end() && after->first == value + 1) {
    const Value last = after->second;
    ranges.erase(after);
    ranges.emplace(value, last);
    return true;
  }
  ranges.emplace(value, value);
  return true;
}

void MonitorReplayGuard::joinClosest(std::map<Value, Value>& ranges) {
  if (ranges.size() < 2) return;
  auto closest = ranges.begin();
  Value smallestGap = ~Value{0};
  for (auto it = ranges.begin(), next = std::next(it); next != ranges.end(); ++it, ++next) {
    const Value gap = next->first - it->second;
    if (gap < smallestGap) {
      smallestGap = gap;
      closest = it;
    }
  }
  auto next = std::next(closest);
  closest->second = next->second;
  ranges.erase(next);
}

bool MonitorReplayGuard::accept(const AesKey& key, const AesNonce& nonce) {
  auto found = std::find_if(keys_.begin(), keys_.end(), [&](const KeyRanges& entry) {
    return sodium_memcmp(entry.key.data(), key.data(), key.size()) == 0;
  });
  if (found == keys_.end()) {
    // A service that keeps changing its key gains nothing by it: the oldest
    // key's record goes, and with it only replays under that key.
    if (keys_.size() >= kMaxKeys) keys_.pop_back();
    keys_.push_front(KeyRanges{.key = key, .ranges = {}});
  } else if (found != keys_.begin()) {
    KeyRanges entry = std::move(*found);
    keys_.erase(found);
    keys_.push_front(std::move(entry));
  }
  std::map<Value, Value>& ranges = keys_.front().ranges;
  if (!insert(ranges, valueOf(nonce))) return false;
  if (ranges.size() > kMaxRanges) joinClosest(ranges);
  return true;
}

MonitorLinkCore::MonitorLinkCore(MonitorLinkKeys keys, MonitorLinkOutput& output)
    : keys_(std::move(keys)), output_(output) {
  if (sodium_init() < 0 || crypto_kx_keypair(clientPublicKey_.data(), clientSecretKey_.data()) != 0) std::abort();
  if (!keys_.cipher) keys_.cipher = aes256Gcm(Aes256GcmBackend::Automatic);
  unopenedFrameAsksForKeys_ = keys_.cipher == aes256Gcm(Aes256GcmBackend::Sodium);
}

std::size_t MonitorLinkCore::hostIndex(std::string_view accountKey, std::size_t hostCount) {
  std::uint32_t sum = 0;
  for (char c : accountKey) sum += static_cast<unsigned char>(c);
  return hostCount == 0 ? 0 : sum % hostCount;
}

MonitorLinkCore::Exchange MonitorLinkCore::startExchange(bool haveAccountKey) {
  needsStatusSent_ = true;
  if (!haveAccountKey) {
    needsStatusSent_ = false;
    needsTestSent_ = false;
    needsConfigSent_.store(false);
    return Exchange::nothing;
  }
  if (linked_) {
    sendPollMessages();
    return Exchange::sent;
  }
  return Exchange::connect;
}

void MonitorLinkCore::linkUp() {
  linked_ = true;
  needsConfigSent_.store(true);
  connectionState_ = 0;
  reader_.reset();
  sendPollMessages();
}

void MonitorLinkCore::linkDown() {
  linked_ = false;
  connectionState_ = 0;
  reader_.reset();
  sendKavorStatusIfNeeded(2);
  if (needsTestSent_) {
    needsTestSent_ = false;
    output_.reportTestResult(false, kMonitorCannotConnectText);
  }
}

void MonitorLinkCore::setEnabled(bool enabled) {
  // Off before the hang-up leaves: a status asked for on another thread once
  // the service has heard it must find monitoring off, not follow it.
  const bool wasEnabled = isEnabled_.exchange(enabled);
  if (!enabled && wasEnabled && linked_ && connectionState_ == 1) sendSealed(json{{"type", "hu"}});
}

void MonitorLinkCore::requestTest(int which) {
  testType_ = which;
  needsTestSent_ = true;
}

void MonitorLinkCore::received(std::string_view bytes) {
  std::vector<std::string> frames;
  const bool withinCap = reader_.feed(bytes, frames);
  for (const std::string& frame : frames) {
    if (!linked_) return;  // a frame before this one ended the link
    handleFrame(frame);
  }
  if (!withinCap && linked_) {
    output_.closeLink("the monitoring service sent a frame longer than " + std::to_string(kMaxMonitorFrameBytes) +
                      " bytes");
  }
}

void MonitorLinkCore::handleFrame(const std::string& frame) {
  // With its terminator a frame needs at least three characters.
  if (frame.size() < 2) return;
  const char kind = frame[0];
  if (kind != 'A' && kind != 'B') return;
  if (kind == 'B' && connectionState_ == 0) {
    // Sealed before keys exist on this link: ask for the service's key.
    output_.sendFrame(plainMonitorFrame(json{{"type", "kr"}}));
    return;
  }
  const std::optional<Bytes> decoded = base64Decode(std::string_view(frame).substr(1));
  if (!decoded) return;
  if (kind == 'A') {
    if (auto message = parseMessage(*decoded)) handleMessage(*message);
    return;
  }
  // Nonce and tag must fit before anything is opened: a shorter frame has
  // nothing to open, and is answered as a frame that fails to open.
  std::vector<std::uint8_t> plain;
  bool opened = false;
  if (decoded->size() >= kAesCombinedOverhead) {
    plain.resize(decoded->size() - kAesCombinedOverhead);
    opened = keys_.cipher->open(plain, *decoded, keys_.additionalAuthenticatedData, clientRx_);
  }
  if (!opened) {
    frameNotOpened();
    return;
  }
  AesNonce nonce{};
  std::copy_n(decoded->begin(), nonce.size(), nonce.begin());
  // A replayed frame draws no answer, which would let a recording drive the
  // link; the log hears of it through a limit.
  if (!replayGuard_.accept(clientRx_, nonce)) {
    output_.frameRefused("it was a replay of a frame already accepted");
    return;
  }
  if (auto message = parseMessage(plain)) handleMessage(*message);
}

void MonitorLinkCore::frameNotOpened() {
  // Keys out of step (the service restarted, say). With libsodium's cipher
  // any frame that does not open, short ones included, has the client offer
  // its key again; with the other cipher the frame is only dropped (the
  // keys are made again by the service's next "pk" or the next link), and
  // the log hears of it through a limit.
  if (unopenedFrameAsksForKeys_) {
    sendPublicKey();
  } else {
    output_.frameRefused("it did not open under the session key");
  }
}

void MonitorLinkCore::handleMessage(const json& message) {
  auto typeIt = message.find("type");
  if (typeIt == message.end() || !typeIt->is_string()) return;
  const std::string& type = typeIt->get_ref<const std::string&>();

  if (type == "pk") {
    auto keyIt = message.find("key");
    if (keyIt == message.end() || !keyIt->is_string()) return;
    const std::optional<Bytes> key = base64Decode(keyIt->get_ref<const std::string&>());
    if (!key || key->size() != kMonitorKeyLength) return;
    MonitorKey offered{};
    std::copy(key->begin(), key->end(), offered.begin());
    if (keys_.pinnedServiceKey && sodium_memcmp(offered.data(), keys_.pinnedServiceKey->data(), offered.size()) != 0) {
      output_.closeLink("the monitoring service's key is not the one in \"monitor.service_key\"");
      return;
    }
    AesKey rx{}, tx{};
    if (crypto_kx_client_session_keys(rx.data(), tx.data(), clientPublicKey_.data(), clientSecretKey_.data(),
                                      offered.data()) != 0) {
      return;
    }
    serverPublicKey_ = offered;
    clientRx_ = rx;
    clientTx_ = tx;
    if (connectionState_ == 0) {
      connectionState_ = 1;
      sendPollMessages();
    }
    return;
  }
  if (type == "kr") {
    sendPublicKey();
    return;
  }
  // The service may answer plain or sealed.
  if (type == "co") {
    sendKavorStatusIfNeeded(1);
    needsConfigSent_.store(false);
  } else if (type == "cr") {
    needsConfigSent_.store(true);
  } else if (type == "so") {
    sendKavorStatusIfNeeded(1);
  } else if (type == "to") {
    output_.reportTestResult(true, "");
  }
}

void MonitorLinkCore::sendPublicKey() {
  const Bytes key(clientPublicKey_.begin(), clientPublicKey_.end());
  output_.sendFrame(plainMonitorFrame(json{{"type", "pk"}, {"key", base64Encode(key)}}));
}

void MonitorLinkCore::sendPollMessages() {
  if (connectionState_ == 0) {
    sendPublicKey();
    return;
  }
  if (needsConfigSent_.load()) {
    // Stays pending until the service answers "co".
    if (auto configuration = output_.configurationMessage()) sendSealed(*configuration);
  }
  if (needsTestSent_) {
    sendSealed(json{{"type", "ts"}, {"which", testType_}});
    needsTestSent_ = false;
  }
  if (needsStatusSent_) {
    sendSealed(json{{"type", "st"}, {"status", savedStatusCode_.load()}});
    needsStatusSent_ = false;
  }
}

void MonitorLinkCore::sendSealed(const json& message) {
  const std::string text = toJsonText(message);
  std::vector<std::uint8_t> combined(text.size() + kAesCombinedOverhead);
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!keys_.cipher->seal(combined, plain, keys_.additionalAuthenticatedData, nonce_, clientTx_)) {
    SystemLog::shared().error("A monitoring message could not be sealed; it was not sent");
    return;
  }
  sodium_increment(nonce_.data(), nonce_.size());
  output_.sendFrame(sealedMonitorFrame(combined));
}

void MonitorLinkCore::sendKavorStatusIfNeeded(int status) {
  if (status == communicationStatus_) return;
  communicationStatus_ = status;
  if (status == 1)
    output_.reportStatus(true, "");
  else
    output_.reportStatus(false, kMonitorConnectionFailedText);
}

}  // namespace talvo
