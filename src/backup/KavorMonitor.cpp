/*
 * Keeps a TCP link to a monitoring service with Boost.Asio. A shared Impl holds the setup, the
 * socket and a MonitorLinkCore. The core decides what to send and when a connection is needed, and
 * Impl carries it out through MonitorLinkOutput: it writes the core's frames in order, reads into
 * a 4096-byte buffer that it feeds back to the core, and tears the link down and reports when the
 * link ends. Socket, timer and link work runs on one serial queue. Each asynchronous step captures
 * a link generation, so handlers from an earlier link, or any that run after stop(), do nothing.
 * Setup problems found at construction leave an off reason, which blocks status exchanges and
 * fails tests.
 */
#include "backup/KavorMonitor.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "backup/ZRKKavorBackupToCloud.h"
#include "engine/net/RateLimitedLine.h"
#include "engine/net/StateLogLine.h"
#include "model/KeyedArchive.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"

namespace talvo {

namespace {

using tcp = boost::asio::ip::tcp;

// Frames waiting to be written beyond this mean the service stopped
// reading; the link is ended rather than grown without bound.
constexpr std::size_t kMaxQueuedFrames = 256;

// Each text may hold several lines (a count before the line let through).
void writeWarnings(const std::string& text) {
  // Logs each non-empty line as its own warning: "a\n\nb" logs "a" and "b", and a trailing newline
  // adds nothing.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) SystemLog::shared().warning(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

// Accepts exactly 32 hex digits in either case and packs each pair into one byte, high digit
// first: for a leading "0a", out[0] goes 0x0, then (0x0 << 4) | 0xa = 0x0a. Any other length or
// character gives none.
std::optional<std::array<std::uint8_t, 16>> parseAad(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else
      return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | nibble);
  }
  return out;
}

}  // namespace

// Copies only the hosts, the additional-data text and the service key; every other field keeps
// MonitorSetup's defaults.
MonitorSetup MonitorSetup::fromServiceSettings(const ServiceSettings& settings) {
  MonitorSetup setup;
  setup.hosts = settings.monitorHosts;
  setup.aadHex = settings.monitorAad;
  setup.serviceKey = settings.monitorServiceKey;
  return setup;
}

// Splits an entry into host and port. "[::1]:8443" gives "::1" and 8443, "host:80" gives "host"
// and 80, and "fe80::1" (more than one colon, no brackets) is all host with defaultPort. Gives
// none for an empty port after a colon, for text after ']' that does not start with ':', for an
// empty host, or for a host containing '/', '?', '#', '@' or whitespace.
std::optional<std::pair<std::string, std::uint16_t>> parseMonitorHost(std::string_view entry,
                                                                      std::uint16_t defaultPort) {
  std::string_view host = entry;
  std::string_view port;
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = entry.find(':');
    if (colon != std::string_view::npos) {
      // More than one colon without brackets: an IPv6 address, no port.
      if (entry.find(':', colon + 1) == std::string_view::npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
        if (port.empty()) return std::nullopt;
      }
    }
  }
  if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return std::nullopt;
  // At most 5 digits make 99999, so a 32-bit count cannot overflow before the range check of 1 to
  // 65535.
  std::uint32_t number = defaultPort;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number == 0 || number > 65535) return std::nullopt;
  }
  return std::make_pair(std::string(host), static_cast<std::uint16_t>(number));
}

// Shared, so asynchronous handlers keep it alive through shared_from_this even after the
// KavorMonitor is gone.
struct KavorMonitor::Impl final : MonitorLinkOutput, std::enable_shared_from_this<Impl> {
  Impl(KavorMonitorProtocol* delegateIn, MonitorSetup setupIn, const PreferencesStore& storeIn, IoContextPool& pool,
       Clock& clockIn)
      : setup(std::move(setupIn)),
        store(storeIn),
        clock(clockIn),
        queue(pool, "com.brenwick.deraruzever.monitorqueue"),
        resolver(pool.context()),
        connectTimer(clockIn.createTimer(queue)),
        delegate(delegateIn),
        core(linkKeys(), *this) {}

  // Builds the core's keys and records the first setup problem found in offReason, checked in this
  // order: no hosts, bad additional data, a host entry that does not parse, a service key that is
  // not the Base64 of kMonitorKeyLength bytes, no cipher. An empty service key leaves the key
  // unpinned and is not a problem. The keys are returned either way; offReason is what stops use.
  MonitorLinkKeys linkKeys() {
    MonitorLinkKeys keys;
    keys.cipher = aes256Gcm(setup.cipher);
    if (setup.hosts.empty()) {
      offReason = "Monitoring is off: no monitoring service is set (\"monitor.hosts\" in services.json)";
    } else if (auto aad = parseAad(setup.aadHex)) {
      keys.additionalAuthenticatedData = *aad;
    } else {
      offReason = "Monitoring is off: the link's additional data is not set (\"monitor.aad\" in services.json)";
    }
    for (const std::string& host : setup.hosts) {
      if (offReason.empty() && !parseMonitorHost(host, setup.defaultPort)) {
        offReason = "Monitoring is off: an entry of \"monitor.hosts\" is not a host name with an optional port";
      }
    }
    if (!setup.serviceKey.empty()) {
      const std::optional<Bytes> key = base64Decode(setup.serviceKey);
      if (key && key->size() == kMonitorKeyLength) {
        keys.pinnedServiceKey.emplace();
        std::copy(key->begin(), key->end(), keys.pinnedServiceKey->begin());
      } else if (offReason.empty()) {
        offReason =
            "Monitoring is off: \"monitor.service_key\" must be the Base64 text of the service's 32-byte public key";
      }
    }
    if (!keys.cipher && offReason.empty()) offReason = "Monitoring is off: AES-256-GCM is not available";
    return keys;
  }

  // ---- MonitorLinkOutput (on the queue) ----
  void sendFrame(std::string frame) override {
    // Frames go out one at a time in order. Only the frame that makes the queue one long starts a
    // write, and each finished write starts the next. With no socket the frame is dropped.
    if (!socket) return;
    if (writes.size() >= kMaxQueuedFrames) {
      closeLink("the monitoring service does not read what is sent");
      return;
    }
    writes.push_back(std::move(frame));
    if (writes.size() == 1) writeNext();
  }

  void closeLink(const std::string& reason) override {
    // Logs the reason, then ends the link like any other loss.
    linkFailed("The monitoring link was closed: " + reason);
    linkLost();
  }

  void frameRefused(const std::string& why) override {
    // refusedFrames may hold text back; linkLost() flushes whatever it still holds.
    if (auto text =
            refusedFrames.offer("A frame from the monitoring service was dropped: " + why, clock.nowSeconds())) {
      writeWarnings(*text);
    }
  }

  void reportStatus(bool success, const std::string& errorString) override {
    // An acknowledged link ends the failure the log last told, so the next
    // one is written again.
    if (success) linkFailed("");
    // The status code passed on is always 0.
    if (delegate) delegate->kavorMonitorStatus(success, 0, errorString);
  }

  // A service can fail the link the same way at every exchange: the log
  // tells each change of how it fails, not each failure.
  void linkFailed(const std::string& line) {
    if (auto text = linkFailures.report(line, clock.nowSeconds())) SystemLog::shared().warning(*text);
  }

  void reportTestResult(bool success, const std::string& errorString) override {
    if (delegate) delegate->kavorMonitorTestResult(success, 0, errorString);
  }

  std::optional<nlohmann::json> configurationMessage() override {
    // Built from the stored preference record each time it is asked for, and none when no record
    // is stored. The machine name is empty once stop() has cleared the delegate.
    std::optional<ZRKUserPreference> preference = storedPreferenceRecord(store);
    if (!preference) return std::nullopt;
    const std::string machineName = delegate ? delegate->kavorGetOurMachineName() : std::string();
    return monitorConfigurationMessage(*preference, storedAccountKey(store), machineName, setup.timeZone);
  }

  // ---- Link ----
  void exchange() {
    // The core is told whether an account key is stored. A connection starts only when the core
    // answers connect and no connect is under way.
    if (stopped) return;
    const std::string accountKey = storedAccountKey(store);
    if (core.startExchange(!accountKey.empty()) == MonitorLinkCore::Exchange::connect && !connecting) {
      connect(accountKey);
    }
  }

  void connect(const std::string& accountKey) {
    // An entry that does not parse returns before `connecting` is set, so no timer or resolve
    // starts.
    const std::string& entry = setup.hosts[MonitorLinkCore::hostIndex(accountKey, setup.hosts.size())];
    const auto hostPort = parseMonitorHost(entry, setup.defaultPort);
    if (!hostPort) return;
    connecting = true;
    // The new generation ties the timer, resolve, connect and read handlers to this attempt. The
    // time-out acts only while the same attempt is still connecting, so a finished or replaced
    // connect ignores it.
    const std::uint64_t generation = ++linkGeneration;
    auto self = shared_from_this();
    connectTimer->start(setup.connectTimeout, std::chrono::nanoseconds::zero(), [self, generation] {
      self->queue.dispatch([self, generation] {
        if (self->stopped || generation != self->linkGeneration || !self->connecting) return;
        self->linkFailed("The monitoring service did not answer within the connect time-out");
        self->linkLost();
      });
    });
    // Resolves, then tries the results in turn. A failure at either step ends the link through
    // linkLost(); only a successful connect clears `connecting`, cancels the timer, starts reading
    // and tells the core the link is up.
    resolver.async_resolve(
        hostPort->first, std::to_string(hostPort->second),
        boost::asio::bind_executor(queue.strand(), [self, generation](const boost::system::error_code& error,
                                                                      tcp::resolver::results_type results) {
          if (self->stopped || generation != self->linkGeneration) return;
          if (error) {
            self->linkLost();
            return;
          }
          self->socket.emplace(self->queue.context());
          boost::asio::async_connect(
              *self->socket, results,
              boost::asio::bind_executor(
                  self->queue.strand(),
                  [self, generation](const boost::system::error_code& connectError, const tcp::endpoint&) {
                    if (self->stopped || generation != self->linkGeneration) return;
                    if (connectError) {
                      self->linkLost();
                      return;
                    }
                    self->connecting = false;
                    self->connectTimer->cancel();
                    self->readNext();
                    self->core.linkUp();
                  }));
        }));
  }

  // Reads up to 4096 bytes and gives them to the core. It reads again only if the link is the same
  // one and a socket remains, because core.received may close the link, which bumps the
  // generation.
  void readNext() {
    auto self = shared_from_this();
    const std::uint64_t generation = linkGeneration;
    socket->async_read_some(
        boost::asio::buffer(readBuffer),
        boost::asio::bind_executor(queue.strand(),
                                   [self, generation](const boost::system::error_code& error, std::size_t bytes) {
                                     if (self->stopped || generation != self->linkGeneration) return;
                                     if (error) {
                                       self->linkLost();
                                       return;
                                     }
                                     self->core.received(std::string_view(self->readBuffer.data(), bytes));
                                     if (generation == self->linkGeneration && self->socket) self->readNext();
                                   }));
  }

  // The front frame stays in `writes` until its write completes, since async_write reads from it;
  // push_back on a deque keeps that element's address while more frames are queued.
  void writeNext() {
    auto self = shared_from_this();
    const std::uint64_t generation = linkGeneration;
    boost::asio::async_write(
        *socket, boost::asio::buffer(writes.front()),
        boost::asio::bind_executor(queue.strand(),
                                   [self, generation](const boost::system::error_code& error, std::size_t) {
                                     if (self->stopped || generation != self->linkGeneration) return;
                                     if (error) {
                                       self->linkLost();
                                       return;
                                     }
                                     self->writes.pop_front();
                                     if (!self->writes.empty()) self->writeNext();
                                   }));
  }

  // Bumping the generation first makes every pending resolve, connect, read, write or timer
  // handler return at once when it runs; cancelling and closing makes them run soon with an error.
  // Queued frames are dropped.
  void closeSocket() {
    ++linkGeneration;
    connecting = false;
    connectTimer->cancel();
    resolver.cancel();
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
      socket.reset();
    }
    writes.clear();
  }

  // Any end of the link, a failed connect included.
  void linkLost() {
    // The socket goes before the core learns the link is down, so any frame the core sends from
    // linkDown() finds no socket and is dropped.
    closeSocket();
    if (auto text = refusedFrames.flush(clock.nowSeconds())) writeWarnings(*text);
    core.linkDown();
  }

  MonitorSetup setup;
  const PreferencesStore& store;
  Clock& clock;
  SerialQueue queue;
  // Set only while constructing, then read from any thread by isConfigured, offReason and the
  // public methods.
  std::string offReason;
  // Everything below is touched only on `queue`.
  tcp::resolver resolver;
  std::optional<tcp::socket> socket;
  std::unique_ptr<Timer> connectTimer;
  std::deque<std::string> writes;
  std::array<char, 4096> readBuffer{};
  // Incremented for each connect attempt and each close; handlers compare it with the value they
  // captured.
  std::uint64_t linkGeneration = 0;
  bool connecting = false;
  bool stopped = false;
  // Null after stop(); each use checks it.
  KavorMonitorProtocol* delegate;
  MonitorLinkCore core;
  RateLimitedLine refusedFrames{"Dropped monitoring frames", 60.0};
  StateLogLine linkFailures{"The monitoring link", 3, 600.0};
};

KavorMonitor::KavorMonitor(KavorMonitorProtocol* delegate, MonitorSetup setup, const PreferencesStore& store,
                           IoContextPool& pool, Clock& clock)
    : impl_(std::make_shared<Impl>(delegate, std::move(setup), store, pool, clock)) {}

// Handlers still holding the Impl after destruction find `stopped` set and return.
KavorMonitor::~KavorMonitor() { stop(); }

bool KavorMonitor::isConfigured() const { return impl_->offReason.empty(); }
const std::string& KavorMonitor::offReason() const { return impl_->offReason; }

// Runs on the queue and waits, so when it returns no handler is mid-run and the delegate is
// cleared; a second call does nothing.
void KavorMonitor::stop() {
  auto impl = impl_;
  impl->queue.sync([impl] {
    if (impl->stopped) return;
    impl->stopped = true;
    impl->delegate = nullptr;
    impl->closeSocket();
  });
}

// Asynchronous: the change reaches the core when the queue runs it, and not at all after stop().
void KavorMonitor::setEnabled(bool enabled) {
  auto impl = impl_;
  impl->queue.post([impl, enabled] {
    if (!impl->stopped) impl->core.setEnabled(enabled);
  });
}

void KavorMonitor::makeConfigDirty() { impl_->core.makeConfigDirty(); }

// With a setup problem the test fails at once, with the off reason as its error. Otherwise the
// core records the request, and an exchange starts, connecting when needed.
void KavorMonitor::testConfiguration(int which) {
  auto impl = impl_;
  impl->queue.post([impl, which] {
    if (impl->stopped) return;
    if (!impl->offReason.empty()) {
      impl->reportTestResult(false, impl->offReason);
      return;
    }
    impl->core.requestTest(which);
    impl->exchange();
  });
}

void KavorMonitor::sendStatusToMonitor(int status) {
  // The status is saved even when monitoring is disabled or not configured, so it is current for a
  // later exchange. Only an enabled, configured monitor posts an exchange.
  impl_->core.setSavedStatusCode(status);
  if (!impl_->core.isEnabled() || !impl_->offReason.empty()) return;
  auto impl = impl_;
  impl->queue.post([impl] { impl->exchange(); });
}

std::string KavorMonitor::getBackupKey() const { return storedAccountKey(impl_->store); }

// Runs the task on the queue and waits, so it sees the core between handlers. Capturing by
// reference is sound because sync returns only after the task has run.
void KavorMonitor::inspect(const std::function<void(const MonitorLinkCore&)>& task) {
  auto impl = impl_;
  impl->queue.sync([&] { task(impl->core); });
}

}  // namespace talvo
