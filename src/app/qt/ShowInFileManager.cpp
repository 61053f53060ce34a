/*
 * Shows a file in the desktop's file manager. A replacement set through
 * setShowInFileManagerHandler takes over entirely. Otherwise the session bus is asked whether
 * org.freedesktop.FileManager1 is running or can be started; if so, its ShowItems call goes out
 * asynchronously. The folder holding the file is opened by the default handler when no such
 * service is offered or the call replies with an error. The replacement lives in one
 * function-local static, shared by every caller until it is replaced again.
 */
#include "app/qt/ShowInFileManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace talvo {

namespace {

std::function<void(const QString&)>& handler() {
  static std::function<void(const QString&)> replacement;
  return replacement;
}

void openFolderOf(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

}  // namespace

// An empty function brings back the desktop path, because showInFileManager only uses the
// replacement when it is non-empty.
void setShowInFileManagerHandler(std::function<void(const QString&)> replacement) {
  handler() = std::move(replacement);
}

void showInFileManager(const QString& path) {
  if (handler()) {
    handler()(path);
    return;
  }
  const QString service = QStringLiteral("org.freedesktop.FileManager1");
  QDBusConnection bus = QDBusConnection::sessionBus();
  // With no session bus connection there is no interface to ask, so the folder fallback follows
  // without any bus call.
  QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  // A service that is not running yet still counts if the bus can start it on demand.
  const bool offered = names != nullptr && (names->isServiceRegistered(service).value() ||
                                            names->activatableServiceNames().value().contains(service));
  if (!offered) {
    openFolderOf(path);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"), service,
                                                     QStringLiteral("ShowItems"));
  // The argument list holds one file URI, built from the absolute path, followed by an empty
  // string.
  call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
  // Asynchronous: a file manager that is slow to start must not hold the
  // window; one that refuses leaves the folder to the default handler.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  // The path is captured by value because showInFileManager has returned long before the reply
  // arrives; the watcher deletes itself after any reply.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* finished) {
    if (QDBusPendingReply<>(*finished).isError()) openFolderOf(path);
    finished->deleteLater();
  });
}

}  // namespace talvo
