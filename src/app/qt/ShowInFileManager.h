#pragma once

// Shows a file to the user in the desktop's file manager, with the file
// picked out where the desktop offers that, else the folder holding it.

#include <QString>
#include <functional>

namespace talvo {

// The file manager's ShowItems call on the session bus when a file manager
// answers there; the folder opened by the desktop's default handler when
// none does or the call fails.
void showInFileManager(const QString& path);

// Tests: what showInFileManager does instead (no desktop is touched), until
// given an empty function.
void setShowInFileManagerHandler(std::function<void(const QString&)> handler);

}  // namespace talvo
