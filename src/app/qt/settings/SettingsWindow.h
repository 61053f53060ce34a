#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QVariantAnimation>
#include <functional>
#include <map>
#include <string_view>

#include "app/core/settings/SettingsWindowController.h"
#include "app/qt/settings/SettingsAlertBox.h"

namespace talvo {

class AdvancedSettingsView;
class GeneralSettingsView;
class MonitoringSettingsView;
class TallyGPIOSettingsView;

// The settings window: one view at a time, chosen on the toolbar; the views
// of the record tables and the log are built elsewhere and hosted here
// (setHostedView); the users view adds the count of enabled users under its
// table. The channels, groups and users views may be resized and remember
// their size; the window's change of size from one view to the next is
// animated; closing the window only hides it. The toolbar is always wide
// enough for every item, the log item's unseen-lines mark included.
class SettingsWindow final : public QMainWindow {
  Q_OBJECT
 public:
  // `alerts` is the presenter the controller's context uses; the window
  // becomes the owner of its boxes.
  SettingsWindow(SettingsWindowController& controller, QtSettingsAlertPresenter& alerts, QWidget* parent = nullptr);

  // Puts a widget built elsewhere into a view: the record tables (channels,
  // groups, users, program feeds with their assignment), the users' tally
  // and GPIO table (tallyGPIO) and the log. Replaces an earlier one; the
  // window takes ownership. A view without one shows an empty page.
  void setHostedView(SettingsViewTag view, QWidget* widget);
  // Runs before a view is shown (the tables reload, rebuild their lists).
  void setViewPreparation(std::function<void(SettingsViewTag)> prepare) { prepare_ = std::move(prepare); }

  // The toolbar's action; a change asked for during one is dropped. The
  // view is current at once; the window then takes its new size, animated
  // for as long as the desktop animates (slowly with Shift held), and only
  // then may be resized or changed again.
  void switchToViewByTag(int tag);
  // The running change of size (its end value is the new frame); stopped
  // when none runs.
  QVariantAnimation* viewChangeAnimation() const { return viewChange_; }
  SettingsViewTag currentView() const { return controller_.switcher().currentView(); }
  QWidget* page(SettingsViewTag view) const;
  QAction* switcherAction(SettingsViewTag view) const;
  // Forgets the saved sizes (Ctrl+O); the next view change uses natural sizes.
  void resetWindowSizes();
  // Every view shows the record again.
  void refreshViews();
  // The general view's input device list takes the keyboard.
  void focusInputDevice();
  // The log item of the toolbar: "logRed" while lines have come that the
  // user has not seen, "logNormal" otherwise.
  void setLogButtonImage(std::string_view image);
  std::string_view logButtonImage() const { return logButtonImage_; }
  AdvancedSettingsView* advancedView() const { return advanced_; }
  MonitoringSettingsView* monitoringView() const { return monitoring_; }
  TallyGPIOSettingsView* tallyGPIOView() const { return tallyGPIO_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* makeHostPage(SettingsViewTag view);
  QSize naturalSize(SettingsViewTag view) const;
  void saveSize();
  // A frame of the change: the window keeps that size, the user cannot
  // resize it midway.
  void applyFrame(const QRect& frame);
  void finishViewChange();
  void showLogButtonState(std::string_view image);
  // The log item keeps the width of its widest state, so that the mark
  // never pushes an item behind the toolbar's overflow.
  void reserveLogItemWidth();
  void keepToolbarInSight();

  SettingsWindowController& controller_;
  QToolBar* toolbar_;
  QStackedWidget* stack_;
  std::map<SettingsViewTag, QWidget*> pages_;
  std::map<SettingsViewTag, QAction*> actions_;
  std::map<SettingsViewTag, QWidget*> hosted_;
  GeneralSettingsView* general_;
  TallyGPIOSettingsView* tallyGPIO_;
  AdvancedSettingsView* advanced_;
  MonitoringSettingsView* monitoring_;
  QLabel* usersEnabledStatus_ = nullptr;
  std::function<void(SettingsViewTag)> prepare_;
  QTimer sizeSaveTimer_;
  // The size a view change gave the window: a late resize event of the
  // window system reporting it is not the user's.
  QSize automaticSize_;
  QVariantAnimation* viewChange_;
  // The natural size of the view being changed to: the smallest the user
  // may make a resizable view once the change is over.
  QSize changeNatural_;
  std::string_view logButtonImage_ = "logNormal";
};

}  // namespace talvo
