#include "engine/ZRKAudioHandler.h"

#include <opus.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>

#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/audio/MixingTick.h"
#include "engine/net/CryptoWrapper.h"
#include "model/StringHelpers.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SystemLog.h"

namespace talvo {

namespace {

constexpr std::chrono::seconds kReopenDelay{1};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

SystemLog::Level levelForPriority(int priority) {
  if (priority <= 3) return SystemLog::Level::Error;
  if (priority == 4) return SystemLog::Level::Warning;
  if (priority == 5) return SystemLog::Level::Notice;
  if (priority == 6) return SystemLog::Level::Info;
  return SystemLog::Level::Debug;
}

}  // namespace

// ---- Tally reporters ------------------------------------------------------

// One client's reporter: passes on what the client says only while the
// configured tally type is one of the client's own.
class ZRKAudioHandler::TallyGate final : public ZRKTallyProtocol {
 public:
  TallyGate(ZRKAudioHandler& engine, std::vector<int> types) : engine_(engine), types_(std::move(types)) {}

  void setTally(std::span<const std::uint8_t> tally, int count) override {
    std::lock_guard lock(engine_.tallyMutex_);
    if (!ownsLocked()) return;
    const std::size_t taken =
        std::min({static_cast<std::size_t>(std::max(count, 0)), tally.size(), static_cast<std::size_t>(kTallyCount)});
    for (std::size_t i = 0; i < taken; ++i) engine_.tallyArray_[i].store(tally[i], std::memory_order_relaxed);
    engine_.queueUITallyLocked();
  }
  void tallyStatus(int status) override {
    if (owns()) engine_.tallyStatus(status);
  }
  void reportMessage(const std::string& text) override {
    if (owns()) engine_.reportMessage(text);
  }

 private:
  bool ownsLocked() const { return std::find(types_.begin(), types_.end(), engine_.tallyType_) != types_.end(); }
  bool owns() const {
    std::lock_guard lock(engine_.tallyMutex_);
    return ownsLocked();
  }

  ZRKAudioHandler& engine_;
  const std::vector<int> types_;
};

class ZRKAudioHandler::TallyGates final : public TallyReporterSource {
 public:
  explicit TallyGates(ZRKAudioHandler& engine) : engine_(engine) {}
  ZRKTallyProtocol& reporterForTypes(std::vector<int> types) override {
    gates_.push_back(std::make_unique<TallyGate>(engine_, std::move(types)));
    return *gates_.back();
  }

 private:
  ZRKAudioHandler& engine_;
  std::vector<std::unique_ptr<TallyGate>> gates_;
};

// ---- GPIO reporters -------------------------------------------------------

// One GPIO client's reporter: passes on its status only while the
// configured GPIO type is the client's own, so a client that was just
// switched off cannot overwrite the status of the one now in charge.
class ZRKAudioHandler::GPIOGate final : public ZRKGPIOProtocol {
 public:
  GPIOGate(ZRKAudioHandler& engine, int type) : engine_(engine), type_(type) {}
  void gpioStatus(int status) override {
    if (engine_.gpioType_.load() == type_) engine_.gpioStatus(status);
  }

 private:
  ZRKAudioHandler& engine_;
  const int type_;
};

// ---- Start-up -------------------------------------------------------------

ZRKAudioHandler::ZRKAudioHandler(ZRKAudioHandlerDelegate* delegate, const ZRKUserPreference& preference,
                                 EngineEnvironment environment)
    : delegate_(delegate),
      mainExecutor_(environment.mainExecutor),
      clock_(environment.clock),
      bindAddress_(environment.bindAddress),
      engineQueue_(environment.ioPool, "com.brenwick.deraruzever.bgqueue"),
      socketDelegateQueue_(environment.ioPool, "com.brenwick.deraruzever.socketdelegatequeue") {
  if (sodium_init() < 0) std::abort();  // the library is part of the installation

  testToneTable();
  tables_.store(std::make_shared<const EngineTables>(EngineTables::defaults()));

  programVersionNum_ = std::move(environment.programVersion);
  mixCoderFactory_ = std::move(environment.mixCoderFactory);
  bundleVersionNum_ = std::move(environment.bundleVersion);

  // Clients see a changed counter after a restart.
  const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.now()).count();
  userChange_.store(static_cast<std::uint8_t>(wholeSeconds & 0xFF));
  forceResetInterval_ = preference.forceResetInterval;

  aes_ = aes256Gcm(environment.aesBackend);
  if (!aes_) aes_ = aes256Gcm(Aes256GcmBackend::CryptoWrapper);
  useCryptoWrapper_ = aes_ == aes256Gcm(Aes256GcmBackend::CryptoWrapper);

  anonymousListAccess_ = preference.anonymousListAccess;
  ullMode_ = preference.ullMode;
  hogMode_ = preference.hogMode;
  udpPort_ = environment.udpPort ? *environment.udpPort : udpPortFromPreference(preference.udpPort);

  {
    std::lock_guard lock(settingsMutex_);
    interface_ = preference.interface;
    serverName_ = preference.serverName;
  }
  enableEncryption_ = preference.enableEncryption;
  leaveTCPOpen_ = preference.leaveTCPOpen;

  serverKeys_ = ServerKeyPair::generate();
  additionalAuthenticatedData_ = environment.clientAad;

  hostName_ = announcedHostName(environment.hostName ? *environment.hostName : systemHostName());
  discoveryString_ = discoveryStringFor(hostName_);

  newSampleRate(preference.sampleRateInt);
  for (auto& entry : tallyArray_) entry.store(0);

  referenceTime_ = clock_.nowSeconds();
  reopenTimer_ = clock_.createTimer(engineQueue_);

  std::string banner = opus_get_version_string();
  replaceAll(banner, "libopus", "Audio Library");
  logToConsole(5, banner);

  newAudioDeviceInfo(preference);
  newNetworkInterface(preference);

  {
    std::lock_guard lock(tallyMutex_);
    tallyType_ = preference.tallyType;
  }
  tallyGates_ = std::make_unique<TallyGates>(*this);
  if (environment.tallyClientFactory) {
    tallyClients_ = environment.tallyClientFactory(
        *tallyGates_, TallySettings{preference.tallyIPAddress, preference.tallyPort, preference.tallyType});
  }

  sessions_ = std::make_unique<ClientSessions>(*this, environment.sessionLimits);
  sessionHandler_.store(sessions_.get());
  receivePath_ = std::make_unique<AudioReceivePath>(*this);
  sessions_->setAudioPacketSink(receivePath_.get());
  mixingTick_ =
      std::make_unique<MixingTick>(*this, environment.announce, environment.mixWorkers, environment.shareCoding);
  startServices(preference, environment);

  gpioType_.store(preference.gpioType);
  relayGate_ = std::make_unique<GPIOGate>(*this, kRelayGPIOType);
  displayGate_ = std::make_unique<GPIOGate>(*this, kDisplayGPIOType);
  if (environment.gpioClientFactory) {
    gpioClients_ = environment.gpioClientFactory(*relayGate_, *displayGate_, gpioSettingsOf(preference));
    setGPIOClients(gpioClients_.relay.get(), gpioClients_.display.get());
  }
  deviceIO_ = makeDeviceIO(environment);

  engineQueue_.post([this] { workQueue(); });
}

ZRKAudioHandler::~ZRKAudioHandler() {
  stopping_ = true;
  stopTallyClients();
  // Stopped clients ignore what the tick and the sessions still tell them;
  // they are destroyed only after both.
  if (gpioClients_.relay) gpioClients_.relay->stop();
  if (gpioClients_.display) gpioClients_.display->stop();
  // The devices and their ticks go first, then the timer's tick; the queue
  // sync below waits for one still running.
  deviceIO_->stop();
  mixingTick_->stop();
  {
    std::lock_guard lock(reopenTimerMutex_);
    reopenTimer_->cancel();
  }
  if (auto socket = udpSocket_.exchange(nullptr)) socket->shutdown();
  engineQueue_.sync([] {});
  socketDelegateQueue_.sync([] {});
  // An open that was already running when stopping began may have made a
  // socket after the first shut-down.
  if (auto socket = udpSocket_.exchange(nullptr)) socket->shutdown();
  socketDelegateQueue_.sync([] {});
  // No packet is opened from here on, and the sweep that would have
  // written the count of open failures left out has stopped with the tick:
  // a count still pending would otherwise be lost with the process.
  CryptoWrapper::flushPendingOpenFailureLines();
  // After the queues: the engine queue's start-up work may still have been
  // publishing the advertisement.
  stopServices();
  sessionHandler_.store(nullptr);
}

void ZRKAudioHandler::stopTallyClients() {
  for (auto& client : tallyClients_) client->stop();
}

void ZRKAudioHandler::applyTallySettings(const ZRKUserPreference& preference) {
  {
    std::lock_guard lock(tallyMutex_);
    if (tallyType_ != preference.tallyType) {
      tallyType_ = preference.tallyType;
      for (auto& entry : tallyArray_) entry.store(0, std::memory_order_relaxed);
      queueUITallyLocked();
    }
  }
  const TallySettings settings{preference.tallyIPAddress, preference.tallyPort, preference.tallyType};
  {
    std::lock_guard lock(settingsMutex_);
    tallySettings_ = settings;
  }
  for (auto& client : tallyClients_) client->newTallySettings(settings);
}

int ZRKAudioHandler::currentTallyType() const {
  std::lock_guard lock(tallyMutex_);
  return tallyType_;
}

GPIOSettings ZRKAudioHandler::gpioSettingsOf(const ZRKUserPreference& preference) {
  return GPIOSettings{preference.gpioIPAddress, preference.gpioPort, preference.gpioType, preference.includeFeed};
}

void ZRKAudioHandler::applyGPIOSettings(const ZRKUserPreference& preference) {
  gpioType_.store(preference.gpioType);
  const GPIOSettings settings = gpioSettingsOf(preference);
  {
    std::lock_guard lock(settingsMutex_);
    gpioSettings_ = settings;
  }
  if (gpioClients_.relay) gpioClients_.relay->newGPIOSettings(settings);
  if (gpioClients_.display) gpioClients_.display->newGPIOSettings(settings);
}

void ZRKAudioHandler::setGPIOClients(GPIOClient* relay, GPIOClient* display) {
  sessions_->setGPIOClients(relay, display);
  mixingTick_->setGPIOClients(relay, display);
}

void ZRKAudioHandler::startMixingTick() {
  if (stopping_) return;
  // The devices start (or the timer stands in for them) with the watchdog.
  tickStarted_.store(true);
  engineQueue_.sync([this] { deviceIO_->start(); });
}

void ZRKAudioHandler::workQueue() {
  if (stopping_) return;
  openSockets();
  startAdvertisement();
}

std::uint16_t ZRKAudioHandler::udpPortFromPreference(int preferencePort) {
  if (preferencePort <= 0 || preferencePort > 0xFFFF) return kDefaultUdpPort;
  return static_cast<std::uint16_t>(preferencePort);
}

std::string ZRKAudioHandler::announcedHostName(std::string_view systemName) {
  std::string name(systemName);
  replaceAll(name, ".local", "");
  std::replace(name.begin(), name.end(), '-', ' ');
  return name;
}

std::string ZRKAudioHandler::discoveryStringFor(std::string_view hostName) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><info><hostname>" + xmlSimpleEscape(hostName) +
         "</hostname></info>";
}

// ---- Setters --------------------------------------------------------------

void ZRKAudioHandler::newPort(std::uint16_t port) {
  if (port == udpPort_.load()) return;
  udpPort_ = port;
  if (auto socket = udpSocket_.load()) socket->close();
  followPortChange(port);
}

void ZRKAudioHandler::newNetworkInterface(const ZRKUserPreference& preference) {
  bool changed = false;
  {
    std::lock_guard lock(settingsMutex_);
    changed = !equalsIgnoringCase(preference.interface, interface_);
    if (changed) interface_ = preference.interface;
  }
  if (!changed && !networkError_) return;
  engineQueue_.post([this] {
    if (stopping_) return;
    networkError_ = false;
    auto socket = udpSocket_.load();
    if (!socket) return;  // a re-open is already pending
    if (!socket->isClosed()) {
      socket->close();
    } else {
      openSockets();
    }
  });
}

void ZRKAudioHandler::newSampleRate(std::int32_t sampleRate) {
  if (sampleRate == systemSampleRate_.load()) return;
  systemSampleRate_ = sampleRate;
  newAudioDevices_ = true;
  // Until audio devices drive the tick, its timer does, at the period of
  // the rate it was started with: a running tick takes the new period now,
  // or clients would get their frames too fast or too slow.
  if (tickStarted_.load()) {
    engineQueue_.post([this] {
      if (!stopping_) mixingTick_->followSampleRate(engineQueue_, systemSampleRate());
    });
  }
}

void ZRKAudioHandler::newAudioDeviceInfo(const ZRKUserPreference& preference) {
  ullMode_ = preference.ullMode;
  hogMode_ = preference.hogMode;
  {
    std::lock_guard lock(settingsMutex_);
    recordDeviceName_ = preference.audioInputDevice;
    playbackDeviceName_ = preference.audioOutputDevice;
  }
  if (deviceIO_) deviceIO_->requestGateReset();
  newAudioDevices_ = true;
}

std::string ZRKAudioHandler::serverName() const {
  std::lock_guard lock(settingsMutex_);
  return serverName_;
}

std::string ZRKAudioHandler::networkInterface() const {
  std::lock_guard lock(settingsMutex_);
  return interface_;
}

std::string ZRKAudioHandler::recordDeviceName() const {
  std::lock_guard lock(settingsMutex_);
  return recordDeviceName_;
}

std::string ZRKAudioHandler::playbackDeviceName() const {
  std::lock_guard lock(settingsMutex_);
  return playbackDeviceName_;
}

// ---- UDP socket -----------------------------------------------------------

BindPlan ZRKAudioHandler::bindPlan() const {
  if (bindAddress_) return BindPlan{{BindTarget{*bindAddress_, false}}, std::nullopt};
  const std::string name = networkInterface();
  if (isAnyInterface(name)) return planClientSocketBind(name, {}, hostSupportsIPv6());
  return planClientSocketBind(name, listNetworkInterfaceAddresses(), hostSupportsIPv6());
}

bool ZRKAudioHandler::openSockets() {
  if (stopping_) return false;
  auto socket = udpSocket_.load();
  if (!socket) {
    socket = ClientSocket::create(
        socketDelegateQueue_,
        [this](ByteSpan datagram, const PeerAddress& from, const ReceiveLoad& load) {
          udpSocketDidReceive(datagram, from, load);
        },
        [this](ClientSocket& closed, const std::optional<SocketError>& error) { udpSocketDidClose(closed, error); });
    udpSocket_.store(socket);
  } else if (!socket->isClosed() && socket->isBound() && socket->isReceiving()) {
    return true;
  }

  const std::uint16_t port = udpPort_.load();
  if (socket->isClosed() || !socket->isBound()) {
    if (auto failure = socket->bind(bindPlan(), port)) {
      // One line however long the port stays taken: the retry below runs
      // every second and says nothing more until the bind works.
      if (!networkError_.exchange(true)) {
        addErrorToLog("Socket cannot bind to specified port " + std::to_string(port) + ", '" + failure->description +
                      "'");
      }
      scheduleReopen();
      return false;
    }
    // A port change that landed while this bind ran found no bound socket to
    // close; closing now re-opens on the new port a second later.
    if (port != udpPort_.load()) {
      socket->close();
      return false;
    }
  }
  if (socket->isReceiving()) {
    networkError_ = false;
    return true;
  }
  if (auto failure = socket->beginReceiving()) {
    if (!networkError_.exchange(true)) addToLog("Socket begin receiving failed, '" + failure->description + "'");
    // A bound socket that cannot receive is closed, so that the close
    // callback makes a fresh one a second later.
    socket->close();
    return false;
  }
  networkError_ = false;
  addToLog("Socket is open and listening on UDP port " + std::to_string(socket->localPort()));
  setListening(true, socket->localPort());
  return true;
}

void ZRKAudioHandler::setListening(bool listening, std::uint16_t port) {
  std::vector<std::function<void(std::uint16_t)>> waiters;
  {
    std::lock_guard lock(listeningMutex_);
    listening_ = listening;
    listeningPort_ = listening ? port : 0;
    if (listening) waiters.swap(listeningWaiters_);
  }
  // Posted, never run inline: they follow the log line queued just before.
  for (auto& waiter : waiters) mainExecutor_.post([waiter = std::move(waiter), port] { waiter(port); });
}

bool ZRKAudioHandler::isListening() const {
  auto socket = udpSocket_.load();
  return socket && !socket->isClosed() && socket->isBound() && socket->isReceiving();
}

void ZRKAudioHandler::whenListening(std::function<void(std::uint16_t port)> listening) {
  std::uint16_t port = 0;
  {
    std::lock_guard lock(listeningMutex_);
    if (!listening_) {
      listeningWaiters_.push_back(std::move(listening));
      return;
    }
    port = listeningPort_;
  }
  mainExecutor_.post([listening = std::move(listening), port] { listening(port); });
}

void ZRKAudioHandler::scheduleReopen() {
  std::lock_guard lock(reopenTimerMutex_);
  if (stopping_) return;
  // The timer may fire on any thread (a manual clock fires inside advance);
  // the open itself always runs on the engine queue.
  reopenTimer_->start(kReopenDelay, Clock::Duration::zero(), [this] {
    engineQueue_.post([this] {
      if (!stopping_) openSockets();
    });
  });
}

void ZRKAudioHandler::udpSocketDidClose(ClientSocket& socket, const std::optional<SocketError>& error) {
  addToLog(error ? "UDP socket closed unexpectedly, error is " + error->description : std::string("UDP socket closed"));
  auto current = udpSocket_.load();
  if (current.get() != &socket || stopping_) return;
  setListening(false, 0);
  udpSocket_.store(nullptr);
  scheduleReopen();
}

std::uint16_t ZRKAudioHandler::boundPort() const {
  auto socket = udpSocket_.load();
  return socket && socket->isBound() ? socket->localPort() : 0;
}

bool ZRKAudioHandler::sendDatagram(ByteSpan datagram, const PeerAddress& to) {
  auto socket = udpSocket_.load();
  return socket && socket->sendTo(datagram, to);
}

// ---- Receive filter and dispatch -------------------------------------------

void ZRKAudioHandler::udpSocketDidReceive(ByteSpan datagram, const PeerAddress& from, const ReceiveLoad& load) {
  const DatagramKind kind = classifyDatagram(datagram);
  const ReceiveShedding shedding = receiveTriage_.update(load.queueFill);
  if (shedding != ReceiveShedding::None) {
    ClientSessionHandler* handler = sessionHandler_.load();
    const bool keep =
        ReceiveTriage::keeps(shedding, kind, [&] { return handler != nullptr && handler->isLoggedInAddress(from); });
    if (!keep) {
      if (auto line = receiveTriage_.countDrop(kind, clock_.nowSeconds())) addToLog(*line);
      return;
    }
  }
  if (refusesReplyTo(from, kind)) return;
  switch (kind) {
    case DatagramKind::Plain:
      if (!enableEncryption_) processPacket(datagram, from);
      return;
    case DatagramKind::ClientPublicKey:
      handlePublicKey(datagram, from);
      return;
    case DatagramKind::Sealed:
      handleEncryptedData(datagram.subspan(1), from);
      return;
    case DatagramKind::DiscoveryProbe:
      sendDiscoveryReply(from);
      return;
    case DatagramKind::LossProbe:
      sendDatagram(datagram, from);
      return;
    case DatagramKind::Dropped:
      return;
  }
}

void ZRKAudioHandler::processPacket(ByteSpan packet, const PeerAddress& from) {
  const PacketRoute route = routePlainPacket(packet);
  ClientSessionHandler* handler = sessionHandler_.load();
  if (route == PacketRoute::Ignored || !handler) return;
  switch (route) {
    case PacketRoute::Login:
      handler->handleLogin(packet, from);
      return;
    case PacketRoute::Audio:
      handler->handleAudioPacket(packet, from);
      return;
    case PacketRoute::Keepalive:
      handler->handleKeepalive(packet, from);
      return;
    case PacketRoute::UserListRequest:
      handler->handleUserListRequestOverUDP(from);
      return;
    case PacketRoute::Ignored:
      return;
  }
}

void ZRKAudioHandler::handlePublicKey(ByteSpan packet, const PeerAddress& from) {
  if (packet.size() < kClientKeyPacketLength) return;
  ClientSessionHandler* handler = sessionHandler_.load();
  if (!handler) return;
  bool carriesKey = packet[1] == 0 && packet[2] == kPublicKeyLength;
  PublicKey clientKey{};
  std::copy_n(packet.begin() + 3, kPublicKeyLength, clientKey.begin());
  if (carriesKey && keyAgreementRefuses(clientKey)) {
    // Anyone can send such a key from a client's address. Taken, it would
    // stand in for the key the client sent last and is about to use; so the
    // packet counts as one without a key: the address is known as before
    // and keeps whatever key it has or awaits.
    if (auto line = refusedClientKeys_.record(from.hostText(), clock_.nowSeconds())) addToLog(*line);
    carriesKey = false;
  }
  const std::shared_ptr<SessionCrypto> session =
      handler->sessionForKeyExchange(from, carriesKey ? &clientKey : nullptr);
  if (!session || !carriesKey) return;
  session->offerClientKey(clientKey, keyAgreement());
}

void ZRKAudioHandler::handleEncryptedData(ByteSpan sealed, const PeerAddress& from) {
  ClientSessionHandler* handler = sessionHandler_.load();
  const std::shared_ptr<SessionCrypto> session = handler ? handler->sessionCrypto(from) : nullptr;
  if (!session) {
    sendNonActiveUser(from);
    return;
  }
  // A session that sends sealed data without keys is told to send its key
  // again; so is one whose only offered key the derivation still refuses
  // (derived here, so that the notice answers this packet, not the next).
  session->deriveOfferedKey();
  if (!session->hasPublicKey()) {
    const std::uint8_t notice = kNoKeyNotice;
    sendDatagram(ByteSpan(&notice, 1), from);
    return;
  }
  if (sealed.size() < kNonceLength) return;
  const auto length = session->open(sealed, openBuffer_, additionalAuthenticatedData_, *aes_);
  if (!length) return;
  processPacket(ByteSpan(openBuffer_.data(), *length), from);
}

void ZRKAudioHandler::sendDiscoveryReply(const PeerAddress& to) {
  const std::string reply =
      buildDiscoveryReply(programVersionNum_, bundleVersionNum_, enableEncryption_ ? &serverKeys_.publicKey : nullptr);
  sendDatagram(ByteSpan(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), to);
}

// ---- Session seam ---------------------------------------------------------

void ZRKAudioHandler::setSessionHandler(ClientSessionHandler* handler) {
  sessionHandler_.store(handler);
  if (!handler) socketDelegateQueue_.sync([] {});
}

template <class Out>
bool ZRKAudioHandler::withWireForm(SessionCrypto& session, ByteSpan packet, Out&& out) {
  bool done = false;
  switch (
      session.sealAndSend(packet, additionalAuthenticatedData_, *aes_, [&](ByteSpan sealed) { done = out(sealed); })) {
    case SealOutcome::Sealed:
      return done;
    case SealOutcome::Failed:
      // A session with keys never gets a packet in the clear: the packet is
      // dropped instead.
      return false;
    case SealOutcome::NoKeys:
      break;
  }
  if (enableEncryption_) {
    // Without keys while encryption is on, the client learns only that it
    // must send its key again.
    const std::uint8_t notice = kNoKeyNotice;
    out(ByteSpan(&notice, 1));
    return false;
  }
  return out(packet);
}

bool ZRKAudioHandler::sendUDPDataToUser(SessionCrypto& session, const PeerAddress& to, ByteSpan packet) {
  return withWireForm(session, packet, [&](ByteSpan datagram) { return sendDatagram(datagram, to); });
}

bool ZRKAudioHandler::queueUDPDataToUser(SessionCrypto& session, const PeerAddress& to, ByteSpan packet,
                                         DatagramBatch& batch) {
  return withWireForm(session, packet, [&](ByteSpan datagram) {
    if (batch.full()) sendBatch(batch);
    return batch.add(datagram, to);
  });
}

void ZRKAudioHandler::sendBatch(DatagramBatch& batch) {
  if (batch.empty()) return;
  if (auto socket = udpSocket_.load()) socket->sendAll(batch.datagrams());
  batch.clear();
}

void ZRKAudioHandler::sendNonActiveUser(const PeerAddress& to) {
  const auto packet = buildNotActivePacket(userChange_.load(), systemSampleRate_.load());
  sendDatagram(packet, to);
}

// ---- Reports --------------------------------------------------------------

void ZRKAudioHandler::addToLog(const std::string& text) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.runOnMainThread([delegate, text] { delegate->addToLog(text); });
}

void ZRKAudioHandler::addErrorToLog(const std::string& text) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.runOnMainThread([delegate, text] { delegate->addErrorToLog(text); });
}

void ZRKAudioHandler::setUIUserStatus(const std::string& userName, int status) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.runOnMainThread([delegate, userName, status] { delegate->userStatus(userName, status); });
}

void ZRKAudioHandler::queueUIUserStatus(const std::string& userName, int status) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.post([delegate, userName, status] { delegate->userStatus(userName, status); });
}

void ZRKAudioHandler::setUIDeviceInfo(const std::string& userName, const std::string& pushNotificationToken,
                                      int deviceType, const std::string& locale) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.runOnMainThread([delegate, userName, pushNotificationToken, deviceType, locale] {
    delegate->setDeviceInfo(userName, pushNotificationToken, deviceType, locale);
  });
}

void ZRKAudioHandler::setTally(std::span<const std::uint8_t> tally, int count) {
  const std::size_t taken =
      std::min({static_cast<std::size_t>(std::max(count, 0)), tally.size(), static_cast<std::size_t>(kTallyCount)});
  for (std::size_t i = 0; i < taken; ++i) tallyArray_[i].store(tally[i], std::memory_order_relaxed);
  setUITally();
}

void ZRKAudioHandler::setUITally() {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  TallyArray copy{};
  for (int i = 0; i < kTallyCount; ++i) copy[i] = tallyArray_[i].load(std::memory_order_relaxed);
  mainExecutor_.runOnMainThread([delegate, copy] { delegate->setTally(copy, kTallyCount); });
}

void ZRKAudioHandler::queueUITallyLocked() {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  TallyArray copy{};
  for (int i = 0; i < kTallyCount; ++i) copy[i] = tallyArray_[i].load(std::memory_order_relaxed);
  mainExecutor_.post([delegate, copy] { delegate->setTally(copy, kTallyCount); });
}

std::uint8_t ZRKAudioHandler::tally(int index) const {
  if (index < 0 || index >= kTallyCount) return 0;
  return tallyArray_[index].load(std::memory_order_relaxed);
}

void ZRKAudioHandler::tallyStatus(int status) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.runOnMainThread([delegate, status] { delegate->tallyStatus(status); });
}

void ZRKAudioHandler::gpioStatus(int status) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.runOnMainThread([delegate, status] { delegate->gpioStatus(status); });
}

void ZRKAudioHandler::reportMessage(const std::string& text) { addToLog(text); }

void ZRKAudioHandler::reportAudioMessage(const std::string& text) { addToLog(text); }

void ZRKAudioHandler::reportAudioError(const std::string& text) { setUIAudioError(text); }

void ZRKAudioHandler::setUIAudioError(const std::string& text) {
  audioError_ = true;
  if (delegate_) delegate_->audioError();
  // A restart attempt every second would repeat the same failure; it is
  // logged again only when it changes or after audio recovered.
  {
    std::lock_guard lock(audioErrorMutex_);
    if (text == lastAudioErrorLogged_) return;
    lastAudioErrorLogged_ = text;
  }
  addToLog(text);
}

void ZRKAudioHandler::setUIToneStopped(int channel) {
  ZRKAudioHandlerDelegate* delegate = delegate_;
  if (!delegate) return;
  mainExecutor_.runOnMainThread([delegate, channel] { delegate->toneStopped(channel); });
}

std::string ZRKAudioHandler::processNameForPID(int pid) {
  if (pid <= 0) return "Unknown";
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return "Unknown";
  return name;
}

void ZRKAudioHandler::logToConsole(int priority, std::string_view text) {
  SystemLog::shared().write(levelForPriority(priority), text);
}

// ---- Configuration intake --------------------------------------------------

void ZRKAudioHandler::newServerName(const std::string& serverName) {
  std::lock_guard lock(settingsMutex_);
  serverName_ = serverName;
}

void ZRKAudioHandler::setNewGroups(const std::vector<ZRKConfiguredGroup>& groups) { sessions_->setNewGroups(groups); }

void ZRKAudioHandler::setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& users, bool sendLogin) {
  sessions_->setNewPossibleUsers(users, sendLogin);
}

void ZRKAudioHandler::setNewChannels(const std::vector<ZRKConfiguredChannel>& channels) {
  sessions_->setNewChannels(channels);
}

void ZRKAudioHandler::setUsedGPIO(const std::vector<ZRKConfiguredUser>& users,
                                  const std::vector<ZRKConfiguredChannel>& channels) {
  sessions_->setUsedGPIO(users, channels);
}

void ZRKAudioHandler::setNewPFs(const std::vector<ZRKConfiguredPF>& feeds) { sessions_->setNewPFs(feeds); }

void ZRKAudioHandler::generateUserJSON() { sessions_->generateUserJSON(); }

void ZRKAudioHandler::setChannelLabels() { sessions_->setNewChannelLabels(true); }

void ZRKAudioHandler::testTone(int channelNumber, bool turnOn) {
  if (channelNumber < 0 || channelNumber >= kChannelCount || stopping_) return;
  // Applied on the engine queue, where the tick steps the tones: a change
  // made between the tick's reading of a tone's two words and its writing
  // them back would be lost, or leave the tone neither running nor off (and
  // then deaf to the next "on").
  engineQueue_.dispatch([this, channelNumber, turnOn] { applyTestTone(channelNumber, turnOn); });
}

void ZRKAudioHandler::applyTestTone(int channelNumber, bool turnOn) {
  auto& count = runtime_.toneCount[static_cast<std::size_t>(channelNumber)];
  auto& position = runtime_.tonePosition[static_cast<std::size_t>(channelNumber)];
  const bool off = count.load() >= kToneFrames && position.load() >= kFrameLength;
  if (turnOn && off) {
    count.store(0);
    position.store(0);
  } else if (!turnOn && !off) {
    count.store(kToneFrames);
    position.store(kFrameLength);
  }
}

void ZRKAudioHandler::publishTables(std::shared_ptr<const EngineTables> tables) {
  if (tables) tables_.store(std::move(tables), std::memory_order_release);
}

}  // namespace talvo
