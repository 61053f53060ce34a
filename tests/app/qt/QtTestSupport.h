#pragma once

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QString>
#include <QToolBar>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace talvo::test {

// Writes what `widget` shows to <build>/screenshots/<name>.png; returns false
// when the image could not be written. The folder is outside the sources.
inline bool saveScreenshot(QWidget& widget, const QString& name) {
  QDir().mkpath(QStringLiteral(TALVO_SCREENSHOT_DIR));
  widget.adjustSize();
  const QPixmap shot = widget.grab();
  return !shot.isNull() && shot.save(QStringLiteral(TALVO_SCREENSHOT_DIR "/") + name + ".png");
}

// Runs the event loop until pred() holds or `timeout` passes; returns pred().
inline bool processEventsUntil(const std::function<bool()>& pred,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The items of `toolbar` that a user cannot see: pushed behind its "more"
// button, or drawn outside the window's edge. Empty when every one shows.
inline std::vector<std::string> toolbarItemsOutOfSight(QToolBar& toolbar) {
  QApplication::processEvents();
  std::vector<std::string> hidden;
  const QRect inWindow = toolbar.window()->rect();
  for (QAction* action : toolbar.actions()) {
    if (!action->isVisible()) continue;
    const QWidget* button = toolbar.widgetForAction(action);
    const bool shown = button != nullptr && button->isVisible() &&
                       inWindow.contains(QRect(button->mapTo(toolbar.window(), QPoint(0, 0)), button->size()));
    if (!shown) hidden.push_back(action->text().toStdString());
  }
  return hidden;
}

}  // namespace talvo::test
