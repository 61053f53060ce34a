#pragma once

// The factory the application hands the engine: it makes every tally
// client once, in the engine's order, each with its own reporter, and
// starts it with the preference's settings.

#include "engine/TallyClient.h"
#include "tally/TallyEnvironment.h"

namespace talvo {

TallyClientFactory makeTallyClientFactory(TallyEnvironment environment);

}  // namespace talvo
