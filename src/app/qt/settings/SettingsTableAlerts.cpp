/*
 * Implements the settings tables' alerts with Qt message boxes and file dialogs. Each one is
 * parented to the top-level window of the given widget and run with exec, so a call returns only
 * after the user answers. prepare gives every box the same icon, plain-text format and window
 * modality. defaultSettingsTableAlerts returns a single function-local instance.
 */
#include "app/qt/settings/SettingsTableAlerts.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>

#include "app/qt/QtAlerts.h"
#include "app/qt/ShowInFileManager.h"

namespace talvo {

namespace {

void prepare(QMessageBox& box, AlertStyle style, const QString& title, const QString& text) {
  box.setIcon(iconOf(style));
  box.setTextFormat(Qt::PlainText);
  box.setText(title);
  box.setInformativeText(text);
  box.setWindowModality(Qt::WindowModal);
}

}  // namespace

// Only refused results show anything, and always as a critical alert.
void SettingsTableAlerts::showRefusal(QWidget* parent, const CommandResult& result) {
  if (result.status != CommandStatus::refused) return;
  alert(parent, AlertStyle::critical, QString::fromStdString(result.title), QString::fromStdString(result.text));
}

void MessageBoxAlerts::alert(QWidget* parent, AlertStyle style, const QString& title, const QString& text) {
  // With no parent the box is top-level.
  QMessageBox box(parent ? parent->window() : nullptr);
  prepare(box, style, title, text);
  box.addButton(QObject::tr("OK"), QMessageBox::AcceptRole);
  box.exec();
  // Activation goes back to the box's window once the box is closed.
  if (QWidget* window = box.parentWidget()) window->activateWindow();
}

bool MessageBoxAlerts::confirm(QWidget* parent, AlertStyle style, const QString& title, const QString& text,
                               const QString& cancelButton, const QString& actButton) {
  QMessageBox box(parent ? parent->window() : nullptr);
  prepare(box, style, title, text);
  QPushButton* cancel = box.addButton(cancelButton, QMessageBox::RejectRole);
  QAbstractButton* act = box.addButton(actButton, QMessageBox::AcceptRole);
  // Deleting or switching off is never what Return or Escape does.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  // Any way of closing the box other than the act button gives false.
  return box.clickedButton() == act;
}

void MessageBoxAlerts::exportCompleted(QWidget* parent, const QString& title, const QString& text,
                                       const QString& path) {
  QMessageBox box(parent ? parent->window() : nullptr);
  prepare(box, AlertStyle::informational, title, text);
  QPushButton* show = box.addButton(QObject::tr("Show in Folder"), QMessageBox::ActionRole);
  show->setObjectName(QStringLiteral("showInFolderButton"));
  QPushButton* ok = box.addButton(QObject::tr("OK"), QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  box.exec();
  if (QWidget* window = box.parentWidget()) window->activateWindow();
  // The window is reactivated first; path is used only when Show in Folder was clicked.
  if (box.clickedButton() == show) showInFileManager(path);
}

QString MessageBoxAlerts::chooseCSVFileToOpen(QWidget* parent, bool& forceUpdate) {
  QFileDialog dialog(parent ? parent->window() : nullptr, QObject::tr("Load Users from CSV File"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter(QObject::tr("CSV files (*.csv)"));
  // The check box sits in the dialog itself, so only Qt's own dialog will do.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setWindowModality(Qt::WindowModal);
  auto* force = new QCheckBox(
      QObject::tr("Force update of existing users with the same configuration as the reference user"), &dialog);
  // The check box goes on a new row spanning all grid columns. If the dialog's layout is not a
  // grid, the box is in no layout.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) grid->addWidget(force, grid->rowCount(), 0, 1, -1);
  // On cancel, forceUpdate is left as the caller set it.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  forceUpdate = force->isChecked();
  return dialog.selectedFiles().front();
}

QString MessageBoxAlerts::chooseCSVFileToSave(QWidget* parent) {
  QFileDialog dialog(parent ? parent->window() : nullptr, QObject::tr("Export Users to CSV File"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(QObject::tr("CSV files (*.csv)"));
  // A file name typed without an extension gets .csv.
  dialog.setDefaultSuffix(QStringLiteral("csv"));
  dialog.selectFile(QStringLiteral("TalvoUsers.csv"));
  dialog.setWindowModality(Qt::WindowModal);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

// Built on the first call and shared for the rest of the process.
SettingsTableAlerts& defaultSettingsTableAlerts() {
  static MessageBoxAlerts alerts;
  return alerts;
}

}  // namespace talvo
