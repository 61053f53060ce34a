// talvo-client: talks to a server's UDP port from the command line.
//
//   talvo-client [--host 127.0.0.1] [--port N] [--timeout MS] [--backend auto|sodium|cryptowrapper] COMMAND
//
//   discover         send "hello", print the server's reply
//   probe [N]        send a loss probe with N extra bytes (default 16), report the echo and its round trip
//   keyexchange      learn the server key from the discovery reply, send this client's key, then a sealed
//                    user-list request, and report what comes back
//   sealed-unknown   send a sealed packet without any key exchange and report the answer (not active)
//   login NAME PASSWORD [TOKEN]
//                    log in (after a key exchange when the server's encryption is on) and print the
//                    status and the reply's fields
//   keepalive NAME PASSWORD GROUP
//                    log in, then send a keepalive that chooses GROUP with every slot talked on and
//                    listened to, and print the fresh login information it brings
//   userlist NAME PASSWORD
//                    log in, fetch the user list over the client protocol and print it

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "client/TalvoClient.h"

namespace {

using talvo::ClientReceived;
using talvo::TalvoClient;

// `usage` prints this to standard error and `help` prints it to standard output.
constexpr const char* kUsage =
    "usage: talvo-client [--host ADDRESS] [--port N] [--timeout MS] [--backend auto|sodium|cryptowrapper]\n"
    "                    discover | probe [N] | keyexchange | sealed-unknown\n"
    "                    login NAME PASSWORD [TOKEN] | keepalive NAME PASSWORD GROUP | userlist NAME PASSWORD\n"
    "       talvo-client --help\n";

constexpr const char* kHelp =
    "\n"
    "Talks to a Talvo server's UDP port from the command line, as a client would.\n"
    "\n"
    "Options:\n"
    "  --host ADDRESS     the server's address (default 127.0.0.1)\n"
    "  --port N           the server's UDP port (default 20101)\n"
    "  --timeout MS       how long to wait for each answer, in milliseconds (default 1000)\n"
    "  --backend KIND     the AES-256-GCM code for sealed packets: auto (default), sodium or\n"
    "                     cryptowrapper\n"
    "  -h, --help         show this text and exit\n"
    "\n"
    "Commands:\n"
    "  discover           send \"hello\" and print the server's name, version, build and whether\n"
    "                     its encryption is on\n"
    "  probe [N]          send a loss probe with N extra bytes (default 16) and print the echo's\n"
    "                     size and round trip\n"
    "  keyexchange        learn the server's key from the discovery reply, send this client's\n"
    "                     key, then a sealed user-list request, and describe what comes back\n"
    "  sealed-unknown     send a sealed packet without any key exchange and describe the answer\n"
    "                     (the server says it is not active)\n"
    "  login NAME PASSWORD [TOKEN]\n"
    "                     log in (after a key exchange when the server's encryption is on), with\n"
    "                     an optional push token, and print the status and the reply's fields\n"
    "  keepalive NAME PASSWORD GROUP\n"
    "                     log in, then send a keepalive that chooses group GROUP with every slot\n"
    "                     talked on and listened to, and print the login information it brings\n"
    "  userlist NAME PASSWORD\n"
    "                     log in and print the user list the server sends over UDP\n"
    "\n"
    "Exit codes: 0 the command succeeded, 1 no answer, a refusal or an error, 2 a wrong command\n"
    "line.\n";

// Exit code 2 marks a wrong command line, as the help text states.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::fputs(kUsage, stdout);
  std::fputs(kHelp, stdout);
  return 0;
}

// The final return covers values outside the enumeration.
const char* kindName(ClientReceived::Kind kind) {
  switch (kind) {
    case ClientReceived::Kind::Plain:
      return "plain packet";
    case ClientReceived::Kind::Sealed:
      return "sealed packet";
    case ClientReceived::Kind::Undecipherable:
      return "sealed packet that does not open";
    case ClientReceived::Kind::NoKeyNotice:
      return "no-key notice";
    case ClientReceived::Kind::Other:
      return "other datagram";
  }
  return "?";
}

// Type and status are shown only when a server header parses. For a sealed packet that opened,
// they are those of the inner plain packet.
void describe(const std::optional<ClientReceived>& received) {
  if (!received) {
    std::puts("no answer");
    return;
  }
  std::printf("%s, %zu bytes", kindName(received->kind), received->bytes.size());
  if (auto header = talvo::parseServerHeader(received->bytes)) {
    std::printf(", type %u, status %u", static_cast<unsigned>(header->type), static_cast<unsigned>(header->status));
  }
  std::puts("");
}

// Encryption is reported as on exactly when the discovery reply carried a usable key.
int runDiscover(TalvoClient& client, std::chrono::milliseconds timeout) {
  const auto info = client.discover(timeout);
  if (!info) {
    std::puts("no answer");
    return 1;
  }
  std::printf("name: %s\nversion: %s\nbuild: %s\nencryption: %s\n", info->name.c_str(), info->version.c_str(),
              info->build.c_str(), info->publicKey ? "on" : "off");
  return 0;
}

int runProbe(TalvoClient& client, std::size_t extra, std::chrono::milliseconds timeout) {
  // The clock starts before the send, so the round trip includes sending, the server's echo and
  // the receive.
  const auto start = std::chrono::steady_clock::now();
  const auto echo = client.lossProbe(extra, timeout);
  if (!echo) {
    std::puts("no echo");
    return 1;
  }
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("echo of %zu bytes in %.3f ms\n", echo->size(), elapsed);
  return 0;
}

// Success means only that the exchange was sent. Whatever answers the sealed request is described,
// and the command still returns 0 when nothing answers.
int runKeyExchange(TalvoClient& client, std::chrono::milliseconds timeout) {
  const auto info = client.discover(timeout);
  if (!info || !info->publicKey) {
    std::puts(info ? "the server's encryption is off" : "no answer to discovery");
    return 1;
  }
  if (!client.sendKeyExchange(*info->publicKey)) {
    std::puts("key exchange refused");
    return 1;
  }
  const auto request = talvo::buildUserListRequest({});
  // The send result is ignored. A failure shows up as "no answer" in the description.
  client.sendSealed(request);
  describe(client.receive(timeout));
  return 0;
}

int runSealedUnknown(TalvoClient& client, std::chrono::milliseconds timeout) {
  // The datagram is sized to one sealed header-only packet, so it passes a receiver's length
  // check. It carries zeros after the marker and is sent raw, because `sendSealed` sends nothing
  // without session keys.
  std::vector<std::uint8_t> sealed(talvo::kSealOverhead + talvo::kHeaderLength, 0);
  sealed[0] = talvo::kSealedMarker;
  client.sendRaw(sealed);
  describe(client.receive(timeout));
  return 0;
}

// Logs in, with a key exchange first when the server publishes a key.
std::optional<talvo::LoginReply> logIn(TalvoClient& client, const talvo::LoginCredentials& credentials,
                                       std::chrono::milliseconds timeout) {
  // Discovery always comes first, because it tells whether a key exchange is needed before the
  // login.
  const auto info = client.discover(timeout);
  if (!info) {
    std::puts("no answer to discovery");
    return std::nullopt;
  }
  // With encryption off the login goes out plain. With it on, a failed exchange stops here.
  if (info->publicKey && !client.sendKeyExchange(*info->publicKey)) {
    std::puts("key exchange refused");
    return std::nullopt;
  }
  // The login uses default header fields.
  const auto reply = client.login(credentials, timeout);
  if (!reply) std::puts("no login reply");
  return reply;
}

void printReply(const talvo::LoginReply& reply) {
  // The masks print as two hex digits, and the attributes follow in the map's name order.
  std::printf("status: %d\nreceive mask: 0x%02x\ntransmit mask: 0x%02x\n", reply.status, reply.header.receiveMask,
              reply.header.transmitMask);
  for (const auto& [name, value] : reply.attributes) std::printf("%s: %s\n", name.c_str(), value.c_str());
}

int runLogin(TalvoClient& client, const talvo::LoginCredentials& credentials, std::chrono::milliseconds timeout) {
  const auto reply = logIn(client, credentials, timeout);
  if (!reply) return 1;
  printReply(*reply);
  // The reply is printed even when refused, but any status other than 0 exits with 1.
  return reply->status == 0 ? 0 : 1;
}

int runKeepalive(TalvoClient& client, const talvo::LoginCredentials& credentials, int group,
                 std::chrono::milliseconds timeout) {
  const auto reply = logIn(client, credentials, timeout);
  if (!reply || reply->status != 0) return 1;
  talvo::ClientHeaderFields fields;
  // 0x3F sets the low six bits, one per slot, so the keepalive talks and listens on all of them.
  fields.receiveMask = 0x3F;
  fields.transmitMask = 0x3F;
  talvo::KeepaliveBody body;
  body.activeGroup = static_cast<std::uint8_t>(group);
  // The send result is not checked. A lost keepalive shows up as the missing fresh login
  // information below.
  client.sendKeepalive(fields, body);
  // The server answers a group change with fresh login information at its
  // next mixing tick.
  const auto packet = client.receivePacketOfType(talvo::PacketType::Login, timeout);
  if (!packet) {
    std::puts("no fresh login information");
    return 1;
  }
  if (const auto fresh = TalvoClient::parseLoginReply(*packet)) printReply(*fresh);
  return 0;
}

int runUserList(TalvoClient& client, const talvo::LoginCredentials& credentials, std::chrono::milliseconds timeout) {
  const auto reply = logIn(client, credentials, timeout);
  if (!reply || reply->status != 0) return 1;
  const auto list = client.fetchUserList(timeout);
  if (!list) {
    std::puts("no user list");
    return 1;
  }
  std::puts(list->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TalvoClient::Options options;
  // Each wait gets 1000 ms unless `--timeout` changes it.
  std::chrono::milliseconds timeout{1000};
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last with no value falls through to the final branch and gets the usage
    // text.
    const bool hasValue = i + 1 < argc;
    // Help wins wherever it appears, unless an earlier bad option has already returned the usage
    // text.
    if (arg == "--help" || arg == "-h") return help();
    if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--port" && hasValue) {
      // Text that is not a number gives 0, and values above 65535 wrap when cast to 16 bits.
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--timeout" && hasValue) {
      timeout = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--backend" && hasValue) {
      const std::string_view name = argv[++i];
      if (name == "sodium") {
        options.aesBackend = talvo::Aes256GcmBackend::Sodium;
      } else if (name == "cryptowrapper") {
        options.aesBackend = talvo::Aes256GcmBackend::CryptoWrapper;
      } else if (name != "auto") {
        return usage();
      }
    } else if (!arg.starts_with("--")) {
      words.push_back(arg);
    } else {
      return usage();
    }
  }
  if (words.empty()) return usage();
  try {
    // Construction throws when libsodium cannot start, the backend is unavailable or the host does
    // not parse. Any of these exits with 1 through the catch below.
    TalvoClient client(options);
    const std::string_view command = words[0];
    if (command == "discover") return runDiscover(client, timeout);
    if (command == "probe") {
      // A missing count means 16 extra bytes, and text that is not a number gives 0.
      const std::size_t extra = words.size() > 1 ? std::strtoul(std::string(words[1]).c_str(), nullptr, 10) : 16;
      return runProbe(client, extra, timeout);
    }
    if (command == "keyexchange") return runKeyExchange(client, timeout);
    if (command == "sealed-unknown") return runSealedUnknown(client, timeout);
    // Login, keepalive and user list all need a name and password. With fewer words they fall
    // through to the usage text.
    if (words.size() >= 3) {
      talvo::LoginCredentials credentials;
      credentials.name = std::string(words[1]);
      credentials.password = std::string(words[2]);
      if (command == "login") {
        if (words.size() > 3) credentials.deviceToken = std::string(words[3]);
        return runLogin(client, credentials, timeout);
      }
      // Keepalive also needs a group, and without it falls through to the usage text.
      if (command == "keepalive" && words.size() > 3) {
        return runKeepalive(client, credentials, std::atoi(std::string(words[3]).c_str()), timeout);
      }
      if (command == "userlist") return runUserList(client, credentials, timeout);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "talvo-client: %s\n", error.what());
    return 1;
  }
  // Reached for an unknown command or too few words, so it exits with 2.
  return usage();
}
