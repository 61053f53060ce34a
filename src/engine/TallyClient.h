#pragma once

// What the engine asks of a tally client (switchers, Modbus input modules,
// HTTP pollers, TSL 3.1 senders, the cloud switcher). The tally layer
// implements it; the engine holds the clients only through this header, so
// it never depends on any protocol.
//
// The engine makes the clients once, at its start, through the factory the
// application hands it, and gives each one its own reporter: a report from a
// client whose type is not the configured tally type is dropped there, so a
// client that was just switched off can never leave a stale lamp behind.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ZRKTallyProtocol.h"

namespace talvo {

// The tally settings of the preference record.
struct TallySettings {
  std::string address;  // tallyIPAddress
  int port = 20110;     // tallyPort (TSL 3.1 listener)
  int type = -1;        // tallyType, -1 off
};

class TallyClient {
 public:
  virtual ~TallyClient() = default;
  // The tally types this client runs for (constant for its lifetime).
  virtual bool runsForType(int type) const = 0;
  // New settings: the client keeps the address or port it uses, reports
  // status 0 and starts or stops according to the type. Returns at once;
  // the work runs on the client's own queue.
  virtual void newTallySettings(const TallySettings& settings) = 0;
  // Stops timers and links; after it returns the client reports nothing.
  virtual void stop() = 0;
};

using TallyClientList = std::vector<std::unique_ptr<TallyClient>>;

// Hands out the reporter of one client: `types` are the tally types the
// client runs for. The reporter lives as long as the engine.
class TallyReporterSource {
 public:
  virtual ~TallyReporterSource() = default;
  virtual ZRKTallyProtocol& reporterForTypes(std::vector<int> types) = 0;
};

// Makes every tally client, in the engine's creation order, with the
// settings the engine starts with.
using TallyClientFactory = std::function<TallyClientList(TallyReporterSource& reporters, const TallySettings& initial)>;

}  // namespace talvo
