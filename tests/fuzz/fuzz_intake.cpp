// Drives a running server with datagrams from four local clients: raw bytes,
// and logins, keepalives and audio packets built well enough to pass the
// first checks but with every field taken from the input, so that inputs
// reach past the dispatch into the sessions, the receive path, the jitter
// buffers and the mixing tick. The server is made once and lives on across
// inputs, as a real one lives on across clients; the manual clock moves only
// when an input says so, which runs the tick and ages the sessions.
//
// An input's first byte picks one of two servers: one with encryption off,
// one with it on, whose clients seal every packet with the keys they agreed
// at the start. The rest is a list of steps. Each starts with a byte: its low
// two bits pick the client, the rest the step; the step's fields follow. A
// server that stops answering the loss probe sent after every input stops
// the run.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/TalvoClient.h"
#include "engine/TestConfiguration.h"
#include "engine/ZRKAudioHandler.h"
#include "engine/net/ClientPackets.h"
#include "engine/session/ClientSessions.h"
#include "fuzz/FuzzInput.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace talvo::testing {
namespace {

using namespace std::chrono_literals;

class QuietDelegate final : public ZRKAudioHandlerDelegate {
 public:
  void userStatus(const std::string&, int) override {}
  void setTally(const TallyArray&, int) override {}
  void setDeviceInfo(const std::string&, const std::string&, int, const std::string&) override {}
  void audioError() override {}
  void audioWorkingFine() override {}
  void addToLog(const std::string&) override {}
  void toneStopped(int) override {}
  void tallyStatus(int) override {}
  void gpioStatus(int) override {}
};

class QuietGPIO final : public GPIOClient {
 public:
  void addRemoveGPIO(int, bool) override {}
  void setUsedGPIO(const GPIOUsage&) override {}
  void setGPIO(int, bool) override {}
};

class Server {
 public:
  explicit Server(bool encrypted) : pool_(2) {
    ZRKUserPreference preference;
    preference.enableEncryption = encrypted;
    engine_ =
        std::make_unique<ZRKAudioHandler>(&delegate_, preference,
                                          EngineEnvironment{.mainExecutor = main_,
                                                            .ioPool = pool_,
                                                            .clock = clock_,
                                                            .hostName = std::string("fuzz-host"),
                                                            .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                                            .udpPort = std::uint16_t{0},
                                                            .mixWorkers = 2});
    engine_->setGPIOClients(&relay_, &display_);
    configuration_.pushTo(*engine_);
    engine_->startMixingTick();
    if (!main_.drainUntil([&] { return engine_->boundPort() != 0; }, 5s)) fail("the server did not start listening");
    for (auto& client : clients_) {
      TalvoClient::Options options;
      options.port = engine_->boundPort();
      client = std::make_unique<TalvoClient>(options);
      if (encrypted && !client->exchangeKeys(5s)) fail("the key exchange failed");
    }
  }
  ~Server() {
    engine_.reset();
    main_.drain();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void run(Input& in) {
    while (!in.empty()) {
      const std::uint8_t step = in.byte();
      TalvoClient& client = *clients_[step & 3u];
      switch ((step >> 2) % 8) {
        case 0:
          raw(client, in);
          break;
        case 1:
          logIn(client, in);
          break;
        case 2:
          keepalive(client, in);
          break;
        case 3:
          client.sendPacket(audioPacket(in));
          break;
        case 4:
          advance(in.byte());
          break;
        case 5:
          client.sendShortKeepalive(headerFields(in));
          break;
        case 6:
          client.sendRaw(buildUserListRequest(headerFields(in)));
          break;
        case 7:
          changeConfiguration(in);
          break;
      }
    }
    settle();
  }

 private:
  // Bytes as they are, or (with encryption on) sealed with the client's keys
  // so that they pass the opening and meet the dispatch.
  void raw(TalvoClient& client, Input& in) {
    const std::uint16_t control = in.word();
    const auto bytes = in.bytes((control & 0x7FFFu) % 1600);
    if (control & 0x8000u) {
      client.sendRaw(bytes);
    } else {
      client.sendPacket(bytes);
    }
  }

  void logIn(TalvoClient& client, Input& in) {
    static const std::array<std::pair<const char*, const char*>, 6> accounts = {{{"alice", "secret1"},
                                                                                 {"bob", "hunter22"},
                                                                                 {"carol", "pass3333"},
                                                                                 {"dave", "lock4444"},
                                                                                 {"erin", "nogroup5"},
                                                                                 {"alice", "wrong"}}};
    const auto& account = accounts[in.byte() % accounts.size()];
    LoginCredentials credentials;
    credentials.name = account.first;
    credentials.password = account.second;
    const auto token = in.bytes(in.byte() % 80);
    credentials.deviceToken.assign(token.begin(), token.end());
    credentials.deviceType = in.byte();
    client.sendLogin(credentials, headerFields(in));
  }

  void keepalive(TalvoClient& client, Input& in) {
    const ClientHeaderFields fields = headerFields(in);
    KeepaliveBody body;
    body.activeGroup = in.byte();
    for (auto& volume : body.channelVolumes) volume = in.byte();
    body.priorityDuck = in.byte();
    body.priorityMask = in.byte();
    const std::uint8_t groups = in.byte();
    if (groups == 0 || groups > kMaxKeepaliveGroups) {
      client.sendKeepalive(fields, body);
      return;
    }
    KeepaliveExtension extension;
    extension.groupCount = groups;
    for (std::size_t g = 0; g < groups; ++g) {
      extension.transmitMasks[g] = in.byte();
      extension.receiveMasks[g] = in.byte();
      extension.priorityMasks[g] = in.byte();
      for (std::size_t v = 0; v < 8; ++v) extension.channelVolumes[g * 8 + v] = in.byte();
    }
    client.sendKeepalive(fields, body, &extension);
  }

  // Ticks of 10 ms, or whole seconds for the time rules of the sessions.
  void advance(std::uint8_t amount) {
    handled();
    if (amount < 200) {
      clock_.advance(std::chrono::milliseconds(10 * (amount % 20 + 1)));
    } else {
      clock_.advance(std::chrono::seconds((amount - 200) % 21 + 1));
    }
    engine_->engineQueue().sync([] {});
  }

  // A push of the configuration while clients talk, as the settings window
  // does: accounts disabled or given other groups, channels renamed; or a
  // client that agrees new keys.
  void changeConfiguration(Input& in) {
    TestConfiguration changed = configuration_;
    const std::uint8_t what = in.byte();
    if (what & 0x10u) {
      clients_[what >> 5 & 3u]->exchangeKeys(5s);
      return;
    }
    auto& user = changed.users[in.byte() % changed.users.size()];
    if (what & 1u) user.setEnabled(!user.enabled());
    if (what & 2u) user.setGroups({membership(in.byte() % 4, in.byte(), in.byte())});
    if (what & 4u) changed.channels[in.byte() % changed.channels.size()].setFullLabel("Renamed");
    changed.pushTo(*engine_, (what & 8u) != 0);
  }

  // Every packet the server sends must read back whole: a length inside it
  // that disagrees with the datagram would make a client read past its end.
  static void checkServerPacket(const ClientReceived& received) {
    if (received.kind != ClientReceived::Kind::Plain && received.kind != ClientReceived::Kind::Sealed) return;
    const auto header = parseServerHeader(received.bytes);
    if (!header) fail("a server packet without a whole header");
    switch (static_cast<PacketType>(header->type)) {
      case PacketType::Audio:
      case PacketType::AudioWithPrivateText:
      case PacketType::AudioExtended:
        if (!TalvoClient::parseServerAudio(received.bytes)) fail("a server audio packet that does not read back");
        break;
      case PacketType::Login:
        if (!TalvoClient::parseLoginReply(received.bytes)) fail("a login reply that does not read back");
        break;
      case PacketType::UserListChunk:
        if (!parseUserListChunk(received.bytes)) fail("a user list chunk that does not read back");
        break;
      default:
        break;
    }
  }

  // Waits until the server has handled what the clients sent, checking what
  // came back meanwhile: each client's loss probe returns after its earlier
  // datagrams were dispatched, and each session's audio queue is then waited
  // for, so that a tick that follows meets the audio decoded, as it would in
  // a server whose clients send in time.
  void handled() {
    for (auto& client : clients_) {
      static std::uint8_t marker = 0;
      const Bytes probe = {'l', 'o', 's', 's', ++marker, 0xA5};
      client->sendRaw(probe);
      for (;;) {
        auto received = client->receive(5s);
        if (!received) fail("the server stopped answering");
        if (received->kind == ClientReceived::Kind::Other && received->bytes == probe) break;
        checkServerPacket(*received);
      }
    }
    for (const auto& user : *engine_->sessions().loggedInUsers()) {
      if (UserAudio* audio = user->audio()) audio->dispatchQueue.sync([] {});
    }
  }

  void settle() {
    handled();
    engine_->engineQueue().sync([] {});
    main_.drain();
  }

  IoContextPool pool_;
  HeadlessMainExecutor main_;
  ManualClock clock_;
  QuietDelegate delegate_;
  QuietGPIO relay_;
  QuietGPIO display_;
  TestConfiguration configuration_ = TestConfiguration::standard();
  std::unique_ptr<ZRKAudioHandler> engine_;
  std::array<std::unique_ptr<TalvoClient>, 4> clients_;
};

}  // namespace
}  // namespace talvo::testing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two servers for the whole run, stopped when the process ends.
  static talvo::testing::Server plain(false);
  static talvo::testing::Server sealed(true);
  talvo::testing::Input input(data, size);
  (input.byte() & 1u ? sealed : plain).run(input);
  return 0;
}
