#pragma once

// The user list that clients fetch over HTTP and over the client protocol:
// one JSON text of the channels, groups, enabled users with their group
// memberships, and program feeds, every value written as a JSON string. Text
// values pass through jsonSimpleEscape. Pure: the engine builds it from its
// configured-record copies while holding criticalLock.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/EngineTables.h"
#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"

namespace talvo {

struct UserListSources {
  const std::vector<ZRKConfiguredChannel>& channels;
  const std::vector<ZRKConfiguredGroup>& groups;
  const std::vector<ZRKConfiguredUser>& users;  // sorted; disabled users are left out
  const std::vector<ZRKConfiguredPF>& feeds;
  const EngineTables& tables;  // group slots: a membership in a group without channels is left out
  // 0 offline, 1 online, 2 not responding.
  std::function<int(const ZRKConfiguredUser&)> onlineStatus;
};

std::string buildUserJSON(const UserListSources& sources);

// The user-list change counter after a rebuild: 1..254 step up, 255 wraps
// to 1, and 0 (only ever the start value) becomes 1.
std::uint8_t nextUserChange(std::uint8_t current);

}  // namespace talvo
