#pragma once

// talvo-server with a display: the tray menu and its windows over the same
// start as the headless server. No Qt in this header, so main.cpp stays
// free of it.

#include <signal.h>

#include "app/core/ServerRuntime.h"
#include "app/core/ZRKAppDelegate.h"

namespace talvo {

// Runs until Quit (or a stop signal, which quits as Quit does once
// confirmed: a pending online backup goes first). `stopSignals` are blocked
// in every thread; a thread of this function waits for them. Returns the
// process's exit code.
int runWindowedServer(const ServerRuntimeSetup& setup, const ShellStartCommands& commands, const sigset_t& stopSignals,
                      int argc, char** argv);

}  // namespace talvo
