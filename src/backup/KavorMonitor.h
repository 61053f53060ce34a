#pragma once

// The monitoring client: keeps a TCP link to the monitoring service, which
// watches the server's health and sends the configured alerts itself. After
// an X25519 key exchange it sends the alert configuration, a status when
// the housekeeping tick asks, and a test message on request, each sealed;
// the service acknowledges each. Every step runs on the client's own serial
// queue; results reach the delegate there.
//
// The service's hosts, the link's additional data and (optionally) the
// service's public key come from services.json; without hosts or additional
// data monitoring is off and says why.
//
// The service decides how often the log hears from this client: a link
// that fails the same way at every exchange is logged when the way it fails
// changes, and frames dropped as replays at most once a minute, with the
// count of the others.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/KavorMonitorProtocol.h"
#include "backup/MonitorConfiguration.h"
#include "backup/MonitorLinkCore.h"
#include "model/ServiceSettings.h"

namespace talvo {

class Clock;
class IoContextPool;
class PreferencesStore;

inline constexpr std::uint16_t kMonitorServicePort = 20116;

struct MonitorSetup {
  std::vector<std::string> hosts;  // "monitor.hosts": "host", "host:port" or "[v6]:port"
  std::string aadHex;              // "monitor.aad": 32 hexadecimal digits
  std::string serviceKey;          // "monitor.service_key": Base64 of the service's public key, or ""
  std::uint16_t defaultPort = kMonitorServicePort;
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  MonitorTimeZone timeZone = MonitorTimeZone::system();
  Aes256GcmBackend cipher = Aes256GcmBackend::Automatic;

  static MonitorSetup fromServiceSettings(const ServiceSettings& settings);
};

// "host", "host:port", "[v6]" or "[v6]:port"; none when malformed.
std::optional<std::pair<std::string, std::uint16_t>> parseMonitorHost(std::string_view entry,
                                                                      std::uint16_t defaultPort);

// Where the housekeeping tick sends the status: the monitoring client, or a
// test's stand-in.
class MonitorStatusTarget {
 public:
  virtual ~MonitorStatusTarget() = default;
  virtual void sendStatusToMonitor(int status) = 0;
};

class KavorMonitor final : public MonitorStatusTarget {
 public:
  // `store`, `pool` and `clock` must outlive the client.
  KavorMonitor(KavorMonitorProtocol* delegate, MonitorSetup setup, const PreferencesStore& store, IoContextPool& pool,
               Clock& clock);
  ~KavorMonitor() override;
  KavorMonitor(const KavorMonitor&) = delete;
  KavorMonitor& operator=(const KavorMonitor&) = delete;

  bool isConfigured() const;
  const std::string& offReason() const;

  void setEnabled(bool enabled);
  void makeConfigDirty();
  // Asks for the alert texts of `which` (0 lost, 1 error, 2 recovered) to be
  // sent to the contacts, whether or not monitoring is on.
  void testConfiguration(int which);
  void sendStatusToMonitor(int status) override;
  std::string getBackupKey() const;

  // No result reaches the delegate once this returns; the link is closed.
  void stop();

  // Runs `task` on the link's queue with its core and waits (tests).
  void inspect(const std::function<void(const MonitorLinkCore&)>& task);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvo
