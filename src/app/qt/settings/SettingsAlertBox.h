#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/core/settings/SettingsWindowSeams.h"

namespace talvo {

// Alerts of the settings window as window-modal message boxes: the window
// waits for the answer, the rest of the application does not, and nothing
// here blocks in a nested event loop. Texts are shown as plain text, never
// as markup, since they may carry what a user typed or a server answered.
class QtSettingsAlertPresenter final : public SettingsAlertPresenter {
 public:
  // The window the boxes belong to; until it is set they are top-level.
  void setWindow(QWidget* window) { window_ = window; }
  // Tests: told of each box once it is open, so they can answer it.
  void setShownObserver(std::function<void(QMessageBox&)> observer) { shown_ = std::move(observer); }

  void present(const SettingsAlert& alert, std::function<void(std::size_t button)> done) override;

 private:
  QPointer<QWidget> window_;
  std::function<void(QMessageBox&)> shown_;
};

}  // namespace talvo
