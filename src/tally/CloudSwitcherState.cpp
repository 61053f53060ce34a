/*
 * Reads the cloud switcher's JSON state into a tally for inputs 0..19, validates "host:event"
 * tally addresses, and builds the control socket's request target. parseCloudSwitcherState reads
 * both buses through readBus, then uses nextIsA to choose program and preview, then marks each
 * input. Any missing or mistyped field yields nullopt rather than a partial tally.
 */
#include "tally/CloudSwitcherState.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "tally/TallyText.h"

namespace talvo {

namespace {

using Json = nlohmann::json;

struct Bus {
  std::vector<long long> inputs;
  bool patternEnabled = false;
};

// A single non-integer input rejects the whole bus. A missing or non-boolean patternEnabled counts
// as false.
std::optional<Bus> readBus(const Json& state, const char* name) {
  const auto bus = state.find(name);
  if (bus == state.end() || !bus->is_object()) return std::nullopt;
  const auto inputs = bus->find("inputs");
  if (inputs == bus->end() || !inputs->is_array() || inputs->empty()) return std::nullopt;
  Bus read;
  for (const auto& input : *inputs) {
    if (!input.is_number_integer()) return std::nullopt;
    read.inputs.push_back(input.get<long long>());
  }
  const auto pattern = bus->find("patternEnabled");
  read.patternEnabled = pattern != bus->end() && pattern->is_boolean() && pattern->get<bool>();
  return read;
}

}  // namespace

std::optional<CloudSwitcherTally> parseCloudSwitcherState(std::string_view message) {
  // The non-throwing parse: malformed text becomes a discarded value instead of an exception.
  const Json document = Json::parse(message, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return std::nullopt;
  const auto nextIsA = state->find("nextIsA");
  if (nextIsA == state->end() || !nextIsA->is_boolean()) return std::nullopt;
  const auto a = readBus(*state, "a");
  const auto b = readBus(*state, "b");
  if (!a || !b) return std::nullopt;

  // When nextIsA is true, bus a is next, so bus b is on air.
  const Bus& program = nextIsA->get<bool>() ? *b : *a;
  const Bus& preview = nextIsA->get<bool>() ? *a : *b;
  auto onBus = [](const Bus& bus, long long input) {
    // readBus refuses empty input lists, so index 0 always exists here.
    if (bus.inputs[0] == input) return true;
    return bus.patternEnabled && bus.inputs.size() >= 2 && bus.inputs[1] == input;
  };
  CloudSwitcherTally tally{};
  for (int i = 0; i < kCloudSwitcherInputs; ++i) {
    // Program wins when an input is on both buses. For example, program [3] and preview [5, 7]
    // with a pattern on preview give 3→1, 5→2, 7→2, and 0 for the rest.
    tally[static_cast<std::size_t>(i)] = onBus(program, i) ? 1 : onBus(preview, i) ? 2 : 0;
  }
  return tally;
}

std::optional<CloudSwitcherAddress> parseCloudSwitcherAddress(std::string_view address) {
  const auto colon = address.find(':');
  // Refuses text with no colon and text with a second one, such as "h:e:x".
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  CloudSwitcherAddress parts{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  if (parts.host.empty() || parts.event.empty() || !isValidHostName(parts.host)) return std::nullopt;
  return parts;
}

std::string cloudSwitcherTarget(const std::string& userID, const std::string& event) {
  return "/socket/server/config::asio?type=control&userID=" + percentEscape(userID) +
         "&eventID=" + percentEscape(event);
}

}  // namespace talvo
