#include "app/qt/settings/SettingsTableAlerts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace talvo {

namespace {

QMessageBox::Icon iconFor(AlertStyle style) {
  switch (style) {
    case AlertStyle::critical:
      return QMessageBox::Critical;
    case AlertStyle::warning:
      return QMessageBox::Warning;
    case AlertStyle::informational:
      break;
  }
  return QMessageBox::Information;
}

void prepare(QMessageBox& box, AlertStyle style, const QString& title, const QString& text) {
  box.setIcon(iconFor(style));
  box.setTextFormat(Qt::PlainText);
  box.setText(title);
  box.setInformativeText(text);
  box.setWindowModality(Qt::WindowModal);
}

}  // namespace

void SettingsTableAlerts::showRefusal(QWidget* parent, const CommandResult& result) {
  if (result.status != CommandStatus::refused) return;
  alert(parent, AlertStyle::critical, QString::fromStdString(result.title), QString::fromStdString(result.text));
}

void MessageBoxAlerts::alert(QWidget* parent, AlertStyle style, const QString& title, const QString& text) {
  QMessageBox box(parent ? parent->window() : nullptr);
  prepare(box, style, title, text);
  box.addButton(QObject::tr("OK"), QMessageBox::AcceptRole);
  box.exec();
  if (QWidget* window = box.parentWidget()) window->activateWindow();
}

bool MessageBoxAlerts::confirm(QWidget* parent, AlertStyle style, const QString& title, const QString& text,
                               const QString& cancelButton, const QString& actButton) {
  QMessageBox box(parent ? parent->window() : nullptr);
  prepare(box, style, title, text);
  box.addButton(cancelButton, QMessageBox::RejectRole);
  QAbstractButton* act = box.addButton(actButton, QMessageBox::AcceptRole);
  box.exec();
  return box.clickedButton() == act;
}

SettingsTableAlerts& defaultSettingsTableAlerts() {
  static MessageBoxAlerts alerts;
  return alerts;
}

}  // namespace talvo
