#pragma once

// The intercom engine as the configuration sees it. The engine implements
// this; the configuration never reaches into the engine any other way.
//
// A configuration push calls the first seven methods in exactly this order:
//   newServerName, setNewGroups, setNewPossibleUsers, setNewChannels,
//   setUsedGPIO, setNewPFs, generateUserJSON
// with the valid records only, in the order of the configuration's lists.
// The session start's first push skips newServerName and hands over the
// whole lists, valid or not (ZRKConfiguration::pushInitialConfiguration).
//
// The arrays are the configuration's own copies for this one push; the
// engine keeps its own deep copies (deepCopy) and must not hold references
// into them after the call returns. Every method is called on the main
// thread.

#include <cstdint>
#include <string>
#include <vector>

#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"
#include "model/ZRKUserPreference.h"

namespace talvo {

class ConfigurationEngine {
 public:
  virtual ~ConfigurationEngine() = default;

  // ---- The configuration push, in this order ----
  virtual void newServerName(const std::string& serverName) = 0;
  virtual void setNewGroups(const std::vector<ZRKConfiguredGroup>& groups) = 0;
  // sendLogin: connected clients receive fresh login information (set after
  // the default program feed or the program-feed input changed).
  virtual void setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& users, bool sendLogin) = 0;
  virtual void setNewChannels(const std::vector<ZRKConfiguredChannel>& channels) = 0;
  // The GPIO outputs that users and channels use.
  virtual void setUsedGPIO(const std::vector<ZRKConfiguredUser>& users,
                           const std::vector<ZRKConfiguredChannel>& channels) = 0;
  virtual void setNewPFs(const std::vector<ZRKConfiguredPF>& feeds) = 0;
  virtual void generateUserJSON() = 0;

  // ---- Calls the editing rules make outside a push ----
  // Starts or stops the test tone of one channel.
  virtual void testTone(int channelNumber, bool turnOn) = 0;
  // A channel label changed: connected clients get the new labels.
  virtual void setChannelLabels() = 0;
  // The number of enabled users changed.
  virtual void setNumberEnabled(int count) = 0;
  // A restore that brought the computer's settings along replaced the
  // preference record: devices, port, tally and GPIO may have changed.
  virtual void newAudioDeviceInfo(const ZRKUserPreference& preference) = 0;

  // ---- The rest of the preference record ----
  // A restore or import that changed the preference record hands the engine
  // what changed through these, as the settings window would, so that the
  // running server follows its stored settings at once.
  virtual void newPort(std::uint16_t port) = 0;
  virtual void newNetworkInterface(const ZRKUserPreference& preference) = 0;
  virtual void newSampleRate(std::int32_t sampleRate) = 0;
  virtual void newAnonymousListAccess(const ZRKUserPreference& preference) = 0;
  virtual void newTallyIPAddress(const ZRKUserPreference& preference) = 0;
  virtual void newGPIOIPAddress(const ZRKUserPreference& preference) = 0;
  // Server name, encryption, leave-TCP-open, and the tally and GPIO
  // settings again.
  virtual void newFeatureSettings(const ZRKUserPreference& preference) = 0;
};

}  // namespace talvo
