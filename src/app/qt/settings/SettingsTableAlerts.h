#pragma once

// How the settings tables tell the user that an edit was refused and ask
// before a deletion: window-modal message boxes in plain text (record names
// typed by users are never read as markup). Tests replace it with a recorder
// so that no modal box blocks them.

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/core/ShellInterfaces.h"  // AlertStyle, shared with the shell's alerts
#include "model/ZRKConfiguration.h"

namespace talvo {

class SettingsTableAlerts {
 public:
  virtual ~SettingsTableAlerts() = default;
  virtual void alert(QWidget* parent, AlertStyle style, const QString& title, const QString& text) = 0;
  // Buttons in order; true when the last one (the one that acts) is chosen.
  virtual bool confirm(QWidget* parent, AlertStyle style, const QString& title, const QString& text,
                       const QString& cancelButton, const QString& actButton) = 0;

  // The user list files: the path chosen, empty when cancelled. Opening
  // also asks whether existing users take the reference user's settings.
  virtual QString chooseCSVFileToOpen(QWidget* parent, bool& forceUpdate) = 0;
  virtual QString chooseCSVFileToSave(QWidget* parent) = 0;
  // The finished export's alert, which offers to show the written file in
  // the desktop's file manager. Without a box of its own: the plain alert.
  virtual void exportCompleted(QWidget* parent, const QString& title, const QString& text, const QString& path) {
    (void)path;
    alert(parent, AlertStyle::informational, title, text);
  }

  // A refused command's alert; nothing for other outcomes.
  void showRefusal(QWidget* parent, const CommandResult& result);
};

// Window-modal message boxes on the settings window.
class MessageBoxAlerts final : public SettingsTableAlerts {
 public:
  void alert(QWidget* parent, AlertStyle style, const QString& title, const QString& text) override;
  bool confirm(QWidget* parent, AlertStyle style, const QString& title, const QString& text,
               const QString& cancelButton, const QString& actButton) override;
  QString chooseCSVFileToOpen(QWidget* parent, bool& forceUpdate) override;
  QString chooseCSVFileToSave(QWidget* parent) override;
  // "Show in Folder" hands the path to showInFileManager; "OK" only closes.
  void exportCompleted(QWidget* parent, const QString& title, const QString& text, const QString& path) override;
};

// The process's message-box alerts.
SettingsTableAlerts& defaultSettingsTableAlerts();

// Records what would have been shown and answers questions as told.
class RecordingAlerts final : public SettingsTableAlerts {
 public:
  struct Shown {
    AlertStyle style;
    QString title;
    QString text;
    bool question;
  };
  void alert(QWidget*, AlertStyle style, const QString& title, const QString& text) override {
    shown.push_back({style, title, text, false});
  }
  bool confirm(QWidget*, AlertStyle style, const QString& title, const QString& text, const QString&,
               const QString&) override {
    shown.push_back({style, title, text, true});
    if (whileAsking) whileAsking();
    return answer;
  }
  QString chooseCSVFileToOpen(QWidget*, bool& forceUpdate) override {
    forceUpdate = csvForceUpdate;
    return csvPath;
  }
  QString chooseCSVFileToSave(QWidget*) override { return csvPath; }
  std::vector<Shown> shown;
  bool answer = true;
  QString csvPath;
  bool csvForceUpdate = false;
  // Runs while a question is open, as the user's other actions could.
  std::function<void()> whileAsking;
};

}  // namespace talvo
