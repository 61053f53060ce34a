/*
 * Builds the engine's client list in a fixed order. Each client gets a reporter for its types, is
 * started with the initial settings, and is wrapped in a handle that stops it.
 */
#include "tally/TallyClients.h"

#include "tally/ZRKAdamInterface.h"
#include "tally/ZRKAtemInterface.h"
#include "tally/ZRKSonyVirtual.h"
#include "tally/ZRKTSL31.h"
#include "tally/ZRKVmixInterface.h"

namespace talvo {

namespace {

template <class Client>
void add(TallyClientList& list, TallyReporterSource& reporters, const TallyEnvironment& environment,
         const TallySettings& initial, std::vector<int> types) {
  auto client = std::make_shared<Client>(reporters.reporterForTypes(std::move(types)), environment);
  client->start(initial);
  list.push_back(makeTallyClientHandle(std::move(client)));
}

}  // namespace

TallyClientFactory makeTallyClientFactory(TallyEnvironment environment) {
  // environment is captured by value, and every call hands each client its own copy.
  return [environment](TallyReporterSource& reporters, const TallySettings& initial) {
    TallyClientList clients;
    add<ZRKAtemInterface>(clients, reporters, environment, initial, {ZRKAtemInterface::kTallyType});
    // This client answers runsForType for either type 0 or type 2.
    add<ZRKAdamInterface>(clients, reporters, environment, initial, {0, 2});
    add<ZRKTricasterInterface>(clients, reporters, environment, initial, {ZRKTricasterInterface::kTallyType});
    add<ZRKVmixInterface>(clients, reporters, environment, initial, {ZRKVmixInterface::kTallyType});
    add<ZRKTSL31>(clients, reporters, environment, initial, {ZRKTSL31::kTallyType});
    add<ZRKSonyVirtual>(clients, reporters, environment, initial, {ZRKSonyVirtual::kTallyType});
    return clients;
  };
}

}  // namespace talvo
