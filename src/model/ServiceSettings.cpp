/*
 * Parses the services settings JSON into ServiceSettings, keeping the default for any absent key
 * and refusing unknown keys and wrong types. All section readers write into one shared error
 * string that keeps only the first fault, found in the order the top-level keys and then the
 * sections are read. Any fault leaves the result not ok and resets the settings to defaults, so
 * partly read values never reach the caller.
 */
#include "model/ServiceSettings.h"

#include <set>

#include "model/KeyedArchive.h"
#include "platform/AtomicFile.h"

namespace talvo {

namespace {

using json = nlohmann::json;

// The project-wide default of the client protocol's additional data: the 16
// ASCII bytes "Talvo-Client-AAD". Server and clients must agree on it.
constexpr std::array<std::uint8_t, 16> kDefaultClientAad = {'T', 'a', 'l', 'v', 'o', '-', 'C', 'l',
                                                            'i', 'e', 'n', 't', '-', 'A', 'A', 'D'};

// Exactly 32 hex digits of either case, read pair by pair with the high nibble first, so "0a"
// becomes byte 0x0A; any other length or character gives nullopt.
std::optional<std::array<std::uint8_t, 16>> parseHex16(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Reads one section, refusing keys it does not know so that a typing error
// in a host name key never silently turns a feature off.
class Section {
 public:
  // An absent section leaves object_ null, so every reader below finds nothing and leaves its
  // field at its default; a section that is not an object records a failure and is then read as
  // absent in the same way.
  Section(const json& root, const char* name, std::set<std::string> known, std::string& error)
      : name_(name), error_(error) {
    auto it = root.find(name);
    if (it == root.end()) return;
    if (!it->is_object()) {
      fail("\"" + name_ + "\" must be an object");
      return;
    }
    object_ = &*it;
    for (const auto& [key, value] : object_->items()) {
      if (!known.count(key)) fail("unknown key \"" + name_ + "." + key + "\"");
    }
  }

  void text(const char* key, std::string& out) {
    if (const json* v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail("\"" + name_ + "." + key + "\" must be a text");
    }
  }
  void flag(const char* key, bool& out) {
    if (const json* v = get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail("\"" + name_ + "." + key + "\" must be true or false");
    }
  }
  // Accepts only integers 0..65535, so 70000, -1, 80.5 or "80" fail and leave the port unchanged.
  void port(const char* key, std::uint16_t& out) {
    if (const json* v = get(key)) {
      if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 65535)
        out = static_cast<std::uint16_t>(v->get<std::int64_t>());
      else fail("\"" + name_ + "." + key + "\" must be a port number 0..65535");
    }
  }
  void textList(const char* key, std::vector<std::string>& out) {
    if (const json* v = get(key)) {
      if (!v->is_array()) {
        fail("\"" + name_ + "." + key + "\" must be a list of texts");
        return;
      }
      // The list is cleared before filling, so a present list replaces the default entirely; a
      // non-text element stops it part way, which does no harm because any failure resets all
      // settings.
      out.clear();
      for (const auto& item : *v) {
        if (!item.is_string()) {
          fail("\"" + name_ + "." + key + "\" must be a list of texts");
          return;
        }
        out.push_back(item.get<std::string>());
      }
    }
  }
  // Only the first failure is kept and later ones are dropped, so the report names the earliest
  // fault in reading order.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

 private:
  const json* get(const char* key) {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }
  std::string name_;
  std::string& error_;
  const json* object_ = nullptr;
};

}  // namespace

std::array<std::uint8_t, 16> ServiceSettings::defaultClientAad() { return kDefaultClientAad; }

ServiceSettingsResult parseServiceSettings(std::string_view text) {
  ServiceSettingsResult result;
  std::string parseError;
  auto root = parseJsonText(text, &parseError, JsonLimits{1u << 20, 16});
  if (!root) {
    result.error = "services settings: " + parseError;
    return result;
  }
  if (!root->is_object()) {
    result.error = "services settings: the top level must be an object";
    return result;
  }
  static const std::set<std::string> kSections = {"client", "announce", "dnssd", "push", "backup",
                                                   "monitor", "maker",   "tls",   "machine"};
  std::string error;
  for (const auto& [key, value] : root->items()) {
    // Unknown top-level keys are recorded but reading goes on, so the sections still run; their
    // faults cannot replace this earlier one.
    if (!kSections.count(key) && error.empty()) error = "unknown key \"" + key + "\"";
  }
  ServiceSettings& s = result.settings;

  Section client(*root, "client", {"aad"}, error);
  std::string aad;
  client.text("aad", aad);
  // An empty or absent aad keeps the shared default bytes; a present text that is not 32 hex
  // digits is a failure, reported through the client section.
  if (!aad.empty()) {
    if (auto bytes = parseHex16(aad)) s.clientAad = *bytes;
    else client.fail("\"client.aad\" must be 32 hexadecimal digits");
  }

  Section announce(*root, "announce", {"enabled", "address", "port"}, error);
  announce.flag("enabled", s.announce.enabled);
  announce.text("address", s.announce.address);
  announce.port("port", s.announce.port);

  Section dnssd(*root, "dnssd", {"enabled"}, error);
  dnssd.flag("enabled", s.dnssdEnabled);

  Section push(*root, "push", {"host"}, error);
  push.text("host", s.pushHost);

  Section backup(*root, "backup", {"host", "signing_key"}, error);
  backup.text("host", s.backupHost);
  backup.text("signing_key", s.backupSigningKey);

  Section monitor(*root, "monitor", {"hosts", "aad", "service_key"}, error);
  monitor.textList("hosts", s.monitorHosts);
  monitor.text("aad", s.monitorAad);
  monitor.text("service_key", s.monitorServiceKey);
  // The monitor aad stays a text and is only checked for its form here; an empty one is allowed.
  if (!s.monitorAad.empty() && !parseHex16(s.monitorAad)) monitor.fail("\"monitor.aad\" must be 32 hexadecimal digits");

  Section maker(*root, "maker", {"host"}, error);
  maker.text("host", s.makerHost);
  Section tls(*root, "tls", {"ca_file"}, error);
  tls.text("ca_file", s.tlsCaFile);
  Section machine(*root, "machine", {"serial"}, error);
  machine.text("serial", s.machineSerial);

  if (!error.empty()) {
    result.error = "services settings: " + error;
    result.settings = ServiceSettings{};
    return result;
  }
  result.ok = true;
  return result;
}

ServiceSettingsResult loadServiceSettings(const std::filesystem::path& path) {
  FileContents file = readWholeFile(path, 1u << 20);
  // A missing file is not an error and gives ok with all defaults, unlike a read failure, whose
  // error is passed on without parsing.
  if (file.ok && !file.exists) {
    ServiceSettingsResult defaults;
    defaults.ok = true;
    return defaults;
  }
  if (!file.ok) {
    ServiceSettingsResult failed;
    failed.error = file.error;
    return failed;
  }
  ServiceSettingsResult result = parseServiceSettings(file.data);
  // Parse errors are prefixed with the path so the log names which file was refused.
  if (!result.ok) result.error = path.string() + ": " + result.error;
  return result;
}

}  // namespace talvo
