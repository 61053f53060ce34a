#pragma once

// The intercom server's engine. One instance exists while the server runs:
// the server session start creates it once with the preference record, and
// every later change reaches it through its setters and the configuration
// intake.
//
// Threads:
//   main thread       construction, setters, configuration intake
//   engineQueue       "bgqueue": start-up work, socket re-opening, later the
//                     mixing tick, watchdog and reset timers
//   socketDelegate-   every received datagram (receive filter, key exchange,
//   Queue             opening, dispatch) and the socket's close callback
//   Asio reactor      the socket's own I/O (the I/O pool's threads)
//
// Lock order, the one place it is written down:
//   criticalLock -> virtualMergeLock[c] -> physicalOutputLock[o] -> outputRingMutex
// criticalLock is taken first; the per-channel merge locks, the per-output
// locks and the output-ring mutex are taken while it is held or alone, never
// before it, and when several of them are held, in the order above. While
// holding criticalLock, code may post work to a queue but never wait for one.
// Leaf locks (nothing else is taken while one is held): settingsMutex_,
// reopenTimerMutex_, listeningMutex_, each session's SessionCrypto lock, the socket's own locks.
// tallyMutex_ is taken alone too; inside it only the main executor's own
// queue lock is taken (a report is queued, never run).
//
// Engine-wide tables: one immutable EngineTables snapshot, replaced as a whole
// through an atomic shared pointer; the tick and the audio callbacks read the
// snapshot without locks, and an old snapshot lives until its last reader
// lets go of it.

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EngineTables.h"
#include "engine/EngineVersion.h"
#include "engine/GPIOClient.h"
#include "engine/TallyClient.h"
#include "engine/ZRKAudioHandlerDelegate.h"
#include "engine/ZRKTallyProtocol.h"
#include "engine/audio/OpusCodec.h"
#include "engine/net/Aes256Gcm.h"
#include "engine/net/ClientPackets.h"
#include "engine/net/ClientSocket.h"
#include "engine/net/PeerAddress.h"
#include "engine/net/ReceiveTriage.h"
#include "engine/net/SessionCrypto.h"
#include "engine/services/ZRKBonjour.h"
#include "engine/services/ZRKHttpServer.h"
#include "engine/services/ZRKSendPushNotify.h"
#include "engine/session/ClientSessionHandler.h"
#include "engine/session/ClientSessions.h"
#include "engine/session/FloodReport.h"
#include "model/ConfigurationEngine.h"
#include "model/ServiceSettings.h"
#include "model/ZRKUserPreference.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace talvo {

class AudioBackend;
class AudioDeviceIO;
class AudioReceivePath;
class MixingTick;
class RecordFile;
class ZRKAudioHelper;

// What the engine takes from its surroundings besides the preference record.
struct EngineEnvironment {
  MainExecutor& mainExecutor;
  IoContextPool& ioPool;
  Clock& clock;
  // The client protocol's additional data (services.json "client.aad").
  std::array<std::uint8_t, 16> clientAad = ServiceSettings::defaultClientAad();
  Aes256GcmBackend aesBackend = Aes256GcmBackend::Automatic;
  std::string programVersion = kProgramVersionNum;
  std::string bundleVersion = kBundleVersionNum;
  // The computer's name; the system's host name when absent.
  std::optional<std::string> hostName;
  // Binds exactly this address whatever the interface setting (tests: 127.0.0.1).
  std::optional<boost::asio::ip::address> bindAddress;
  // Replaces the preference's port at start (tests: 0, a free port).
  std::optional<std::uint16_t> udpPort;
  // Caps on sessions that have not logged in.
  SessionLimits sessionLimits{};
  // Where the mixing tick's local announcement goes (services.json
  // "announce"); absent sends none.
  std::optional<ServiceSettings::Announce> announce{};
  // Threads that run the mixing tick's passes, the tick's own included; 0
  // picks from the processor count.
  unsigned mixWorkers = 0;
  // Listeners who hear the same frame from coders in the same state share
  // one coding of it (each still gets its own packet); off, every listener
  // codes alone. The packets are the same either way.
  bool shareCoding = true;
  // Makes the mix coder of each login, given the user-name hash it logged in
  // with (for tools that watch what is coded); absent, or returning null:
  // the Opus coder at the server's settings.
  std::function<std::unique_ptr<FrameEncoder>(const std::string& hashedUserName)> mixCoderFactory{};
  // The push relay (services.json "push.host" and "tls.ca_file"); no host
  // turns push requests off.
  PushSettings push{};
  // Makes the DNS-SD publisher of the service advertisement (services.json
  // "dnssd"); absent: no advertisement.
  std::function<std::unique_ptr<DnsSdPublisher>()> dnssdPublisher{};
  HttpServiceLimits httpLimits{};
  // Makes the tally clients at start; absent, the engine has none.
  TallyClientFactory tallyClientFactory{};
  // Makes the relay and display GPIO clients at start; absent, the engine
  // has none (setGPIOClients may still hand it some).
  GPIOClientFactory gpioClientFactory{};
  // The audio devices: absent, the timer drives the tick and nothing is
  // heard from devices. The helper lists the backend's devices (one is made
  // when absent); both must outlive the engine.
  AudioBackend* audioBackend = nullptr;
  ZRKAudioHelper* audioHelper = nullptr;
  // Tests: device ticks run only when the test calls
  // deviceIO().runPendingTicks(), on its own thread.
  bool manualDeviceTicks = false;
  // Where "TalvoRecord.wav" goes; absent: the user's documents folder.
  std::optional<std::filesystem::path> recordingFolder{};
  std::function<std::unique_ptr<RecordFile>()> recordFileFactory{};
};

class ZRKAudioHandler final : public ZRKTallyProtocol,
                              public ZRKGPIOProtocol,
                              public ConfigurationEngine,
                              public ZRKHttpProtocol {
 public:
  static constexpr std::uint16_t kDefaultUdpPort = 20101;

  // Runs the start sequence on the calling (main) thread and queues the
  // socket opening on the engine queue. `delegate` may be null (no reports).
  ZRKAudioHandler(ZRKAudioHandlerDelegate* delegate, const ZRKUserPreference& preference,
                  EngineEnvironment environment);
  // Stops timers and the socket and waits for the engine's queues to finish
  // what they run. The I/O pool must still be running.
  ~ZRKAudioHandler() override;
  ZRKAudioHandler(const ZRKAudioHandler&) = delete;
  ZRKAudioHandler& operator=(const ZRKAudioHandler&) = delete;

  // ---- Setters (main thread) ----
  // A different port closes the socket; it re-opens on the new port 1 s later.
  // The HTTP service moves along (unless encryption keeps it shut) and the
  // service advertisement is published again on the new port.
  void newPort(std::uint16_t port) override;
  // Re-binds when the interface changed (ignoring case) or the last bind failed.
  void newNetworkInterface(const ZRKUserPreference& preference) override;
  // A different rate marks the audio devices for a restart.
  void newSampleRate(std::int32_t sampleRate) override;
  // Restricted user list: only hosts with a logged-in session receive it.
  void newAnonymousListAccess(const ZRKUserPreference& preference) override;
  // Tally status 0 to the application, then the tally settings.
  void newTallyIPAddress(const ZRKUserPreference& preference) override;
  // GPIO status 0 to the application, then the GPIO settings.
  void newGPIOIPAddress(const ZRKUserPreference& preference) override;
  // Tally and GPIO settings (without the status reports), server name,
  // encryption and leave-TCP-open; the HTTP service stops while encryption
  // is on and TCP is not left open, and listens otherwise.
  void newFeatureSettings(const ZRKUserPreference& preference) override;
  TallySettings tallySettings() const;
  GPIOSettings gpioSettings() const;
  // Copies the device choice and the device switches; always marks the
  // audio devices for a restart.
  void newAudioDeviceInfo(const ZRKUserPreference& preference) override;
  // Starts (when off) or stops (when running) a channel's test tone, on the
  // engine queue (at once when called there).
  void testTone(int channelNumber, bool turnOn) override;
  // Every session gets fresh login information with the new labels.
  void setChannelLabels() override;
  void setNumberEnabled(int count) override { numberEnabled_.store(count); }
  std::int32_t numberEnabled() const { return numberEnabled_.load(); }

  // ---- Configuration intake (main thread, in this order) ----
  void newServerName(const std::string& serverName) override;
  void setNewGroups(const std::vector<ZRKConfiguredGroup>& groups) override;
  void setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& users, bool sendLogin) override;
  void setNewChannels(const std::vector<ZRKConfiguredChannel>& channels) override;
  void setUsedGPIO(const std::vector<ZRKConfiguredUser>& users,
                   const std::vector<ZRKConfiguredChannel>& channels) override;
  void setNewPFs(const std::vector<ZRKConfiguredPF>& feeds) override;
  void generateUserJSON() override;

  // ---- Sessions ----
  // The engine's own session layer, installed as the session handler at
  // start. The tick reads its logged-in list; the HTTP service its user list.
  ClientSessions& sessions() { return *sessions_; }
  const ClientSessions& sessions() const { return *sessions_; }
  // The mixing tick (driven by its 10 ms timer on the engine queue) and the
  // receive path that decodes client audio on the users' queues.
  MixingTick& mixingTick() { return *mixingTick_; }
  // Starts the tick where the audio starts (server session start): until
  // audio devices drive it, a 10 ms timer of the engine's clock on the
  // engine queue. Sessions age and time out only while it runs.
  void startMixingTick();
  AudioReceivePath& audioReceivePath() { return *receivePath_; }
  // Gives the tally clients the preference's tally address, port and type,
  // in the engine's order. A different type first clears the tally array
  // (and reports the cleared array), so nothing of the old source stays lit.
  // The status-0 report of a settings change is the caller's.
  void applyTallySettings(const ZRKUserPreference& preference);
  int currentTallyType() const;
  // Gives both GPIO clients the preference's GPIO address, port, type and
  // feed display, relay client first. The status-0 report of a settings
  // change is newGPIOIPAddress's (a feature-settings change makes none).
  void applyGPIOSettings(const ZRKUserPreference& preference);
  int currentGPIOType() const { return gpioType_.load(); }
  static GPIOSettings gpioSettingsOf(const ZRKUserPreference& preference);
  static constexpr int kRelayGPIOType = 0;
  static constexpr int kDisplayGPIOType = 1;
  // The relay and display GPIO clients the sessions and the tick report to
  // (either may be null). They must outlive the engine's use of them.
  void setGPIOClients(GPIOClient* relay, GPIOClient* display);

  // ---- Session seam ----
  // The session layer's handler of dispatched packets; null drops them. Set
  // it before clients arrive; clearing waits for the datagram in progress.
  void setSessionHandler(ClientSessionHandler* handler);
  // Sends a plain packet to a session's address, sealed when the session has
  // keys. A session that has had keys never gets a plain packet; one without
  // keys gets it plain while encryption is off, else the no-key notice in its
  // place. Every packet to a session goes through here.
  bool sendUDPDataToUser(SessionCrypto& session, const PeerAddress& to, ByteSpan packet);
  // The not-active packet, always plain.
  void sendNonActiveUser(const PeerAddress& to);
  // The same packet, sealed alike, gathered in `batch` instead of sent; a
  // full batch goes out first. False when the packet itself was not gathered.
  bool queueUDPDataToUser(SessionCrypto& session, const PeerAddress& to, ByteSpan packet, DatagramBatch& batch);
  // Sends a batch's datagrams and empties it (dropped while the socket is
  // closed).
  void sendBatch(DatagramBatch& batch);
  // One datagram as it stands; false while the socket is closed.
  bool sendDatagram(ByteSpan datagram, const PeerAddress& to);

  // ---- Services ----
  ZRKHttpServer& httpServer() { return *httpServer_; }
  ZRKSendPushNotify& pushNotifyServer() { return *pushNotifyServer_; }
  ZRKBonjour& bonjour() { return *bonjour_; }
  // The user list for the HTTP service (restricted-list rule applied).
  std::shared_ptr<const std::string> getUserJSON(const std::string& requesterHost) override;
  // A notify request: while push is on, only from a host with a logged-in
  // session, for a configured user (found by name) with a push token and a
  // device type. Each such request is queued for the relay; the only limit
  // is the push sender's bounded queue (a request that finds it full is
  // dropped), none per target or per time.
  void sendPushNotification(const std::string& user, const std::string& requesterHost,
                            const std::string& sender) override;
  // Loss probes echoed and refused since start (loops and floods end here).
  std::uint64_t lossProbesEchoed() const { return lossProbesEchoed_.load(); }
  std::uint64_t repliesRefused() const { return repliesRefused_.load(); }
  // What the receive path chose to drop under overload (key packets from
  // addresses without a login first), and its summary line when one is due
  // (the tick's session phase asks, so the count comes out after a flood).
  const ReceiveTriage& receiveTriage() const { return receiveTriage_; }
  void flushReceiveDrops();
  // Key packets whose key the agreement would refuse, dropped on arrival
  // since start (a summary line names their hosts, at most one per interval;
  // flushReceiveDrops brings out the last).
  std::size_t refusedClientKeys() const { return refusedClientKeys_.total(); }
  // ---- Audio devices (ZRKAudioHandlerDevices.cpp) ----
  AudioDeviceIO& deviceIO() { return *deviceIO_; }
  // Starts (true) or ends (false) the recording of device input 1; the tick
  // opens and closes the file.
  void recordInput(bool record);
  bool recordRequested() const;
  void clearAudioError() { audioError_ = false; }
  void markNewAudioDevices() { newAudioDevices_ = true; }
  // Audio runs again: the delegate is told, and the next failure is logged
  // even when its text is the last one's.
  void reportAudioWorkingFine();

  // ---- Reports to the application ----
  void setUIUserStatus(const std::string& userName, int status);
  // Always queued for the main thread, even from it: the session layer
  // reports while holding criticalLock, so the application sees the reports
  // in the order the sessions changed and the delegate never runs under the
  // lock.
  void queueUIUserStatus(const std::string& userName, int status);
  // A login brought other device facts than the account holds.
  void setUIDeviceInfo(const std::string& userName, const std::string& pushNotificationToken, int deviceType,
                       const std::string& locale);
  void setTally(std::span<const std::uint8_t> tally, int count) override;
  void setUITally();
  void tallyStatus(int status) override;
  void gpioStatus(int status) override;
  void reportMessage(const std::string& text) override;
  void reportAudioMessage(const std::string& text);
  void reportAudioError(const std::string& text);
  void setUIAudioError(const std::string& text);
  void setUIToneStopped(int channel);
  // The name of the running process with that id, "Unknown" when none.
  static std::string processNameForPID(int pid);
  // One line to the system log at a syslog priority (5 = notice).
  static void logToConsole(int priority, std::string_view text);

  // ---- State for the other engine parts ----
  std::shared_ptr<const EngineTables> tables() const { return tables_.load(std::memory_order_acquire); }
  void publishTables(std::shared_ptr<const EngineTables> tables);
  EngineRuntimeState& runtimeState() { return runtime_; }
  std::uint8_t tally(int index) const;

  const PublicKey& serverPublicKey() const { return serverKeys_.publicKey; }
  const ServerKeyPair& serverKeyPair() const { return serverKeys_; }
  // What a key offer needs for its deferred agreement (the server key pair
  // and the count below).
  KeyAgreement keyAgreement() { return KeyAgreement{&serverKeys_, &keyAgreements_}; }
  // Key agreements run since start (each when a sealed packet first needed
  // the keys of a key packet).
  std::uint64_t keyAgreements() const { return keyAgreements_.load(std::memory_order_relaxed); }
  const std::array<std::uint8_t, 16>& additionalAuthenticatedData() const { return additionalAuthenticatedData_; }
  const Aes256Gcm& aes() const { return *aes_; }
  bool useCryptoWrapper() const { return useCryptoWrapper_; }

  std::uint8_t userChange() const { return userChange_.load(); }
  void setUserChange(std::uint8_t value) { userChange_.store(value); }
  bool enableEncryption() const { return enableEncryption_.load(); }
  bool leaveTCPOpen() const { return leaveTCPOpen_.load(); }
  std::uint16_t udpPort() const { return udpPort_.load(); }
  // The port the socket is bound to now, 0 while closed.
  std::uint16_t boundPort() const;
  // The socket is bound and receiving: clients can reach the server.
  bool isListening() const;
  // Calls `listening` with the bound port on the main thread once the socket
  // listens, after the engine's own "listening" log line; at once (still
  // through the main thread's queue) when it already does. Once only: a
  // later re-open does not call it again. Main thread.
  void whenListening(std::function<void(std::uint16_t port)> listening);
  std::int32_t systemSampleRate() const { return systemSampleRate_.load(); }
  bool newAudioDevices() const { return newAudioDevices_.load(); }
  void clearNewAudioDevices() { newAudioDevices_.store(false); }
  bool audioError() const { return audioError_.load(); }
  bool ullMode() const { return ullMode_.load(); }
  bool hogMode() const { return hogMode_.load(); }
  bool anonymousListAccess() const { return anonymousListAccess_.load(); }
  std::int32_t forceResetInterval() const { return forceResetInterval_; }
  double referenceTime() const { return referenceTime_; }
  // The coder for a logged-in user's mix (null: the default Opus coder).
  std::unique_ptr<FrameEncoder> makeMixCoder(const std::string& hashedUserName) const {
    return mixCoderFactory_ ? mixCoderFactory_(hashedUserName) : nullptr;
  }

  std::string serverName() const;
  std::string networkInterface() const;
  std::string recordDeviceName() const;
  std::string playbackDeviceName() const;
  const std::string& programVersionNum() const { return programVersionNum_; }
  const std::string& bundleVersionNum() const { return bundleVersionNum_; }
  const std::string& hostName() const { return hostName_; }
  const std::string& discoveryString() const { return discoveryString_; }

  SerialQueue& engineQueue() { return engineQueue_; }
  SerialQueue& socketDelegateQueue() { return socketDelegateQueue_; }
  Clock& clock() { return clock_; }

  // The UDP port for the preference's value: 0 (or anything that is no
  // port) means the default 20101.
  static std::uint16_t udpPortFromPreference(int preferencePort);
  // The host name as announced: ".local" removed, "-" turned into " ".
  static std::string announcedHostName(std::string_view systemName);
  // The multicast announcement text for a host name.
  static std::string discoveryStringFor(std::string_view hostName);

  // Locks named in the lock order above.
  std::mutex criticalLock;
  std::array<std::mutex, kChannelCount> virtualMergeLock;
  std::array<std::mutex, kDeviceChannelCount> physicalOutputLock;
  std::mutex outputRingMutex;

 private:
  std::unique_ptr<AudioDeviceIO> makeDeviceIO(const EngineEnvironment& environment);
  void applyTestTone(int channelNumber, bool turnOn);
  void workQueue();
  bool openSockets();
  BindPlan bindPlan() const;
  void scheduleReopen();
  // Hands `out` a session's packet as it goes on the wire: sealed when the
  // session has keys (the sealed bytes live only during the call); without
  // keys, as it stands while encryption is off, else only the no-key notice.
  // Returns what `out` returned for the packet; false when it could not be
  // sealed (nothing is sent then) or only the notice went.
  template <class Out>
  bool withWireForm(SessionCrypto& session, ByteSpan packet, Out&& out);
  void udpSocketDidClose(ClientSocket& socket, const std::optional<SocketError>& error);
  void udpSocketDidReceive(ByteSpan datagram, const PeerAddress& from, const ReceiveLoad& load);
  void processPacket(ByteSpan packet, const PeerAddress& from);
  void handlePublicKey(ByteSpan packet, const PeerAddress& from);
  void handleEncryptedData(ByteSpan sealed, const PeerAddress& from);
  void sendDiscoveryReply(const PeerAddress& to);
  void addToLog(const std::string& text);
  void addErrorToLog(const std::string& text);
  // Marks the socket listening (or not) and hands the waiting callbacks to
  // the main thread.
  void setListening(bool listening, std::uint16_t port);
  // Listens on udpPort unless encryption is on and TCP is not left open.
  void followHttpSettings();
  // The settings that open the HTTP service, as it is told them with each
  // start (a failure under unchanged settings is not logged again).
  std::uint32_t httpSettings() const;
  void followPortChange(std::uint16_t port);
  void startServices(const ZRKUserPreference& preference, EngineEnvironment& environment);
  void startAdvertisement();
  void stopServices();
  // The port the advertisement names: the setting, or the bound port when
  // the setting asks for a free one.
  std::uint16_t advertisedPort() const;
  // True when nothing may go back to `from`: one of this computer's own
  // addresses at the server's own port (a spoofed source that would make
  // the server answer itself), or a source whose echo budget is spent.
  bool refusesReplyTo(const PeerAddress& from, DatagramKind kind);
  class TallyGate;
  class TallyGates;
  class GPIOGate;
  void stopTallyClients();
  // Queues the array as it is now for the application. Called under
  // tallyMutex_, so the application sees the arrays in the order they were
  // written, whichever thread wrote them (always queued, never run inline).
  void queueUITallyLocked();

  ZRKAudioHandlerDelegate* const delegate_;
  MainExecutor& mainExecutor_;
  Clock& clock_;
  const std::optional<boost::asio::ip::address> bindAddress_;

  SerialQueue engineQueue_;
  SerialQueue socketDelegateQueue_;

  // Set at start, read anywhere.
  std::string programVersionNum_;
  std::string bundleVersionNum_;
  std::string hostName_;
  std::string discoveryString_;
  ServerKeyPair serverKeys_;
  std::atomic<std::uint64_t> keyAgreements_{0};
  std::array<std::uint8_t, 16> additionalAuthenticatedData_{};
  const Aes256Gcm* aes_ = nullptr;
  bool useCryptoWrapper_ = false;
  double referenceTime_ = 0;
  std::int32_t forceResetInterval_ = 0;
  std::function<std::unique_ptr<FrameEncoder>(const std::string&)> mixCoderFactory_;

  // Single values written by the setters, read by the queues.
  std::atomic<std::uint16_t> udpPort_{kDefaultUdpPort};
  std::atomic<bool> enableEncryption_{false};
  std::atomic<bool> leaveTCPOpen_{false};
  std::atomic<bool> anonymousListAccess_{false};
  std::atomic<bool> ullMode_{false};
  std::atomic<bool> hogMode_{false};
  std::atomic<std::int32_t> systemSampleRate_{44100};
  std::atomic<bool> newAudioDevices_{false};
  std::atomic<bool> audioError_{false};
  std::atomic<bool> networkError_{false};  // a socket failure is already in the log
  std::atomic<std::uint8_t> userChange_{0};
  std::atomic<std::int32_t> numberEnabled_{0};
  std::array<std::atomic<std::uint8_t>, kTallyCount> tallyArray_{};
  // Leaf lock: the configured tally type and every write of tallyArray_
  // that comes through a client's reporter, so that a report of a client
  // that was just switched off cannot land after the array was cleared.
  mutable std::mutex tallyMutex_;
  int tallyType_ = -1;  // guarded by tallyMutex_
  std::unique_ptr<TallyGates> tallyGates_;
  TallyClientList tallyClients_;   // made at start, stopped first when the engine goes
  std::atomic<int> gpioType_{-1};  // the configured GPIO type, for the reporters
  std::unique_ptr<GPIOGate> relayGate_;
  std::unique_ptr<GPIOGate> displayGate_;
  // Made at start, stopped when the engine goes, destroyed after the tick
  // and the sessions, which hold them by plain pointer.
  GPIOClientPair gpioClients_;

  mutable std::mutex settingsMutex_;
  std::string interface_;           // guarded by settingsMutex_
  std::string serverName_;          // guarded by settingsMutex_
  std::string recordDeviceName_;    // guarded by settingsMutex_
  std::string playbackDeviceName_;  // guarded by settingsMutex_
  TallySettings tallySettings_;     // guarded by settingsMutex_
  GPIOSettings gpioSettings_;       // guarded by settingsMutex_

  // Loss-probe echo budget per source (slot by address hash); the socket
  // delegate queue only.
  struct EchoBudget {
    double tokens = 0;
    double last = -1;
  };
  std::array<EchoBudget, 256> echoBudget_{};
  std::atomic<std::uint64_t> lossProbesEchoed_{0};
  ReceiveTriage receiveTriage_;
  FloodReport refusedClientKeys_{"Key packets with a refused key dropped"};
  // This computer's addresses, for refusesReplyTo: asked again at most once
  // a second rather than for every datagram that claims the server's port.
  std::vector<boost::asio::ip::address> ownAddresses_;  // the socket delegate queue only
  double ownAddressesRead_ = -1;                        // the socket delegate queue only
  std::atomic<std::uint64_t> repliesRefused_{0};

  std::unique_ptr<ZRKSendPushNotify> pushNotifyServer_;
  std::unique_ptr<ZRKBonjour> bonjour_;
  // Stopped first at destruction: its callbacks reach the sessions.
  std::unique_ptr<ZRKHttpServer> httpServer_;

  std::atomic<std::shared_ptr<const EngineTables>> tables_;
  EngineRuntimeState runtime_;

  std::atomic<std::shared_ptr<ClientSocket>> udpSocket_;
  std::atomic<ClientSessionHandler*> sessionHandler_{nullptr};
  std::mutex reopenTimerMutex_;
  std::unique_ptr<Timer> reopenTimer_;  // guarded by reopenTimerMutex_
  // Leaf lock: whether the socket listens, and who waits for it.
  std::mutex listeningMutex_;
  bool listening_ = false;                                            // guarded by listeningMutex_
  std::uint16_t listeningPort_ = 0;                                   // guarded by listeningMutex_
  std::vector<std::function<void(std::uint16_t)>> listeningWaiters_;  // guarded by listeningMutex_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> tickStarted_{false};  // startMixingTick() ran

  // Opened packets; used on the socket delegate queue only.
  std::array<std::uint8_t, 4096> openBuffer_{};

  // Before the sessions, which clear the sink and wait for the users' queues
  // when they go.
  std::unique_ptr<AudioReceivePath> receivePath_;
  std::unique_ptr<MixingTick> mixingTick_;
  std::unique_ptr<AudioDeviceIO> deviceIO_;
  std::mutex audioErrorMutex_;        // leaf lock
  std::string lastAudioErrorLogged_;  // guarded by audioErrorMutex_

  // Last, so that it goes before the queues and the socket state it uses.
  std::unique_ptr<ClientSessions> sessions_;
};

}  // namespace talvo
