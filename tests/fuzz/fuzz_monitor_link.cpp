// Reads bytes as the monitoring service's side of the link, after the key
// exchange, as a hostile or broken service could send them.
//
// Checked: the link is ended only for a frame longer than the cap; every
// frame the client writes back is a whole plain or sealed frame; and the
// nonce moves by exactly one for each sealed frame the client wrote.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/MonitorLinkCore.h"
#include "model/KeyedArchive.h"

namespace {

using namespace talvo;

class Output final : public MonitorLinkOutput {
 public:
  void sendFrame(std::string frame) override {
    if (frame.size() < 2 || (frame[0] != 'A' && frame[0] != 'B') || frame.back() != ';') __builtin_trap();
    if (!base64Decode(std::string_view(frame).substr(1, frame.size() - 2))) __builtin_trap();
    if (frame[0] == 'B') ++sealed;
  }
  void closeLink(const std::string&) override { ++closes; }
  void frameRefused(const std::string&) override {}
  void reportStatus(bool, const std::string&) override {}
  void reportTestResult(bool, const std::string&) override {}
  std::optional<nlohmann::json> configurationMessage() override { return nlohmann::json{{"type", "cf"}}; }
  int sealed = 0;
  int closes = 0;
};

std::uint64_t nonceCount(const AesNonce& nonce) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | nonce[static_cast<std::size_t>(i)];
  return value;
}

bool hasRunLongerThanCap(std::string_view bytes) {
  std::size_t run = 0;
  for (char c : bytes) {
    run = c == ';' ? 0 : run + 1;
    if (run > kMaxMonitorFrameBytes) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Output output;
  MonitorLinkKeys keys;
  keys.cipher = aes256Gcm(Aes256GcmBackend::CryptoWrapper);
  MonitorLinkCore core(keys, output);
  core.startExchange(true);
  core.linkUp();
  // A service key, so that the core is keyed when the input starts.
  MonitorKey servicePublic{};
  std::array<std::uint8_t, 32> serviceSecret{};
  crypto_kx_keypair(servicePublic.data(), serviceSecret.data());
  const std::string pk =
      nlohmann::json{{"type", "pk"}, {"key", base64Encode(Bytes(servicePublic.begin(), servicePublic.end()))}}.dump();
  core.received("A" + base64Encode(Bytes(pk.begin(), pk.end())) + ";");
  if (core.connectionState() != 1) __builtin_trap();

  const std::uint64_t nonceBefore = nonceCount(core.nonce());
  const int sealedBefore = output.sealed;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // In two reads, as a stream may split it anywhere.
  const std::size_t half = size / 2;
  core.received(input.substr(0, half));
  core.received(input.substr(half));

  if (output.closes > 0 && !hasRunLongerThanCap(input)) __builtin_trap();
  if (nonceCount(core.nonce()) - nonceBefore != static_cast<std::uint64_t>(output.sealed - sealedBefore))
    __builtin_trap();
  return 0;
}
