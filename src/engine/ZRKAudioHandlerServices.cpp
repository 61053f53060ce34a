// The engine's outward services: the HTTP service, push requests, the
// service advertisement, and the receive filter's rule that nothing goes
// back to the server itself or loops between servers.

#include <algorithm>

#include "engine/ZRKAudioHandler.h"
#include "engine/services/HttpRequest.h"
#include "platform/NetworkInterfaces.h"

namespace talvo {

namespace {

// Loss probes a source may have echoed at once, and how many come back per
// second. A probe bouncing between two servers (or aimed at one with a
// forged source) spends the budget of its source and is then dropped, which
// ends the loop; a client's loss test never comes near it.
constexpr double kEchoBurst = 4096;
constexpr double kEchoPerSecond = 1000;

}  // namespace

void ZRKAudioHandler::startServices(const ZRKUserPreference& preference, EngineEnvironment& environment) {
  // The tally and GPIO clients are made with these settings; only the record
  // of them is kept here, so they do not start twice.
  {
    std::lock_guard lock(settingsMutex_);
    tallySettings_ = TallySettings{preference.tallyIPAddress, preference.tallyPort, preference.tallyType};
    gpioSettings_ = gpioSettingsOf(preference);
  }
  pushNotifyServer_ = std::make_unique<ZRKSendPushNotify>(std::move(environment.push), clock_,
                                                          [](const std::string& line) { logToConsole(5, line); });
  bonjour_ = std::make_unique<ZRKBonjour>(environment.dnssdPublisher ? environment.dnssdPublisher() : nullptr,
                                          [this](const std::string& line) { addToLog(line); });
  httpServer_ = std::make_unique<ZRKHttpServer>(
      this, environment.ioPool, clock_, bindAddress_, [this](const std::string& line) { addToLog(line); },
      environment.httpLimits);
  followHttpSettings();
}

void ZRKAudioHandler::startAdvertisement() {
  if (bonjour_ && !stopping_) bonjour_->startService(advertisedPort());
}

void ZRKAudioHandler::stopServices() {
  // The HTTP service first: its callbacks reach the sessions and the push
  // sender.
  httpServer_.reset();
  bonjour_.reset();
  pushNotifyServer_.reset();
}

std::uint16_t ZRKAudioHandler::advertisedPort() const {
  const std::uint16_t port = udpPort_.load();
  return port != 0 ? port : boundPort();
}

// ---- HTTP service ----------------------------------------------------------

std::shared_ptr<const std::string> ZRKAudioHandler::getUserJSON(const std::string& requesterHost) {
  return sessions_->getUserJSON(requesterHost);
}

void ZRKAudioHandler::sendPushNotification(const std::string& user, const std::string& requesterHost,
                                           const std::string& sender) {
  if (!pushNotifyServer_ || !pushNotifyServer_->enabled()) return;
  if (!sessions_->isUserLoggedInFromAddressIP(requesterHost)) return;
  const std::optional<ZRKConfiguredUser> target = sessions_->getConfiguredUserLockedByNameOnly(percentDecode(user));
  if (!target || target->pushNotificationToken().empty() || target->deviceType() == 0) return;
  pushNotifyServer_->sendPushNotification(target->pushNotificationToken(), target->deviceType(), sender,
                                          target->userLocale(), serverName());
}

// ---- Receive filter ----------------------------------------------------------

bool ZRKAudioHandler::refusesReplyTo(const PeerAddress& from, DatagramKind kind) {
  if (kind == DatagramKind::Dropped) return false;
  const std::uint16_t ownPort = boundPort();
  if (ownPort != 0 && from.port() == ownPort) {
    const auto& address = from.address();
    bool own = address.is_loopback() || address.is_unspecified() || (bindAddress_ && address == *bindAddress_);
    if (!own) {
      const double now = clock_.nowSeconds();
      if (ownAddressesRead_ < 0 || now - ownAddressesRead_ >= 1.0 || now < ownAddressesRead_) {
        ownAddresses_.clear();
        for (const NetworkInterfaceAddress& local : listNetworkInterfaceAddresses()) {
          boost::system::error_code error;
          const auto parsed = boost::asio::ip::make_address(local.address, error);
          if (!error) ownAddresses_.push_back(parsed);
        }
        ownAddressesRead_ = now;
      }
      own = std::find(ownAddresses_.begin(), ownAddresses_.end(), address) != ownAddresses_.end();
    }
    if (own) {
      repliesRefused_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  if (kind != DatagramKind::LossProbe) return false;
  EchoBudget& budget = echoBudget_[from.hash() % echoBudget_.size()];
  const double now = clock_.nowSeconds();
  if (budget.last < 0) {
    budget.tokens = kEchoBurst;
  } else {
    budget.tokens = std::min(kEchoBurst, budget.tokens + (now - budget.last) * kEchoPerSecond);
  }
  budget.last = now;
  if (budget.tokens < 1) {
    repliesRefused_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  budget.tokens -= 1;
  lossProbesEchoed_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void ZRKAudioHandler::flushReceiveDrops() {
  if (auto line = receiveTriage_.flush(clock_.nowSeconds())) addToLog(*line);
  if (auto line = refusedClientKeys_.flush(clock_.nowSeconds())) addToLog(*line);
}

}  // namespace talvo
