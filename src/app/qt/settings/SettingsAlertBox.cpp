/*
 * Shows a settings alert as a message box that does not block, and reports the chosen button's
 * index through a callback. present builds the box, opens it window-modal when a window is set and
 * application-modal otherwise, and then returns at once. The box deletes itself on close, and done
 * runs from its buttonClicked signal.
 */
#include "app/qt/settings/SettingsAlertBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <vector>

namespace talvo {

namespace {

// A style value outside the three cases falls through the switch to no icon.
QMessageBox::Icon iconFor(SettingsAlert::Style style) {
  switch (style) {
    case SettingsAlert::Style::warning:
      return QMessageBox::Warning;
    case SettingsAlert::Style::critical:
      return QMessageBox::Critical;
    case SettingsAlert::Style::informational:
      return QMessageBox::Information;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void QtSettingsAlertPresenter::present(const SettingsAlert& alert, std::function<void(std::size_t)> done) {
  auto* box = new QMessageBox(window_.data());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->setIcon(iconFor(alert.style));
  box->setWindowTitle(QString::fromStdString(alert.title));
  box->setText(QString::fromStdString(alert.title));
  box->setInformativeText(QString::fromStdString(alert.text));
  // The informative label does not follow the box's text format everywhere.
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
  }
  std::vector<QAbstractButton*> buttons;
  for (const std::string& title : alert.buttons) {
    // Every button gets AcceptRole. done receives the clicked button's position in alert.buttons,
    // not its role.
    buttons.push_back(box->addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
  }
  // The first button is the safe answer ("No" of "No"/"Yes", "Cancel" of
  // "Cancel"/"Delete"): Return and Escape both take it, never the action.
  if (!buttons.empty()) {
    box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box->setEscapeButton(buttons.front());
  }
  box->setWindowModality(window_ ? Qt::WindowModal : Qt::ApplicationModal);
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [buttons, done = std::move(done), window = window_](QAbstractButton* clicked) {
                     std::size_t index = 0;
                     while (index < buttons.size() && buttons[index] != clicked) ++index;
                     if (window) window->activateWindow();
                     // A click on a button that is not in the list calls nothing.
                     if (index < buttons.size()) done(index);
                   });
  box->open();
  // The observer runs after open, so it sees a box that is already showing.
  if (shown_) shown_(*box);
}

}  // namespace talvo
