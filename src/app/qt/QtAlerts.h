#pragma once

// Alerts as message boxes: modal to the settings window (or to the window
// that stands in for it), the quit confirmation modal to the application.
// Every text is shown as plain text: alerts carry outside text (a server's
// answer, a file name), which must never be read as markup.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/core/ShellInterfaces.h"


namespace talvo {

// The message box icon of an alert style; every box of the shell and the
// settings window uses it.
QMessageBox::Icon iconOf(AlertStyle style);

class QtAlerts final : public ShellAlerts {
 public:
  // `parent`: the window the alerts belong to (may return null).
  explicit QtAlerts(std::function<QWidget*()> parent) : parent_(std::move(parent)) {}
  void showAlert(ShellAlert alert, std::function<void(const AlertAnswer&)> done) override;

  // The box built for an alert (tests look at it before it is answered).
  static QMessageBox* buildBox(const ShellAlert& alert, QWidget* parent);
  // The message box showing now, null when none.
  QMessageBox* current() const { return current_; }

 private:
  std::function<QWidget*()> parent_;
  QPointer<QMessageBox> current_;
};

}  // namespace talvo
