#pragma once

#include <optional>

#include "model/ConfigurationDictionary.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

// What the shell does with a fetched configuration, on the main thread: only
// a successful fetch is restored, without this computer's own audio and
// network settings, through the same restore as an imported file. A failed
// fetch changes nothing (the report says why).
RestoreReport restoreFetchedConfiguration(ZRKConfiguration& configuration, bool success,
                                          const std::optional<ConfigurationDictionary>& dictionary,
                                          const std::string& errorString);

}  // namespace talvo
