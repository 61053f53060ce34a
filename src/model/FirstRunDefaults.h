#pragma once

// The working starting point made when the store holds no channels, no
// groups or no program feeds: six channels seeded from the preference
// record's legacy six-channel fields, one group presenting them, and the 64
// program feeds.

#include <string>
#include <vector>

#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKUserPreference.h"

namespace talvo {

// Appends channels 0..5, labelled, abbreviated ("1" .. "6") and assigned
// from the preference's legacy channel 1..6 fields.
void createDefaultChannels(std::vector<ZRKConfiguredChannel>& channels, const ZRKUserPreference& preference);

// Appends group 0, "Default", whose slots 1..6 hold the first six channels
// of the list (empty slots where the list is shorter).
void createDefaultGroup(std::vector<ZRKConfiguredGroup>& groups, const std::vector<ZRKConfiguredChannel>& channels);

// Replaces the list with feeds 1..64. Feed n takes device input n when the
// input list ("N/A", "1", "2", ... for the chosen input device) has an entry
// at position n, else "OFF"; feed number preference.programFeed is the one
// default feed (none when it names no feed).
void createDefaultPF(std::vector<ZRKConfiguredPF>& feeds, const ZRKUserPreference& preference,
                     const std::vector<std::string>& inputArray, ZRKConfiguredPFDelegate* delegate);

}  // namespace talvo
