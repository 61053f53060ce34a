/*
 * Shows one settings view at a time in a stacked widget, chosen by toolbar actions: the general,
 * tally/GPIO, advanced and backup/monitoring views are built here, and the other views get empty
 * host pages that setHostedView fills later. A view change goes through the controller's switcher:
 * beginSwitch may refuse it, the new frame comes from newFrameForNewContentView and the saved
 * sizes in the store, and a QVariantAnimation walks the window to it one fixed-size frame at a
 * time. finishViewChange then calls finishSwitch, and only when that reports true does the window
 * become resizable down to the view's natural size. Resizes the user makes are saved through a 400
 * ms single-shot timer. The log action's width is reserved for its widest state, so the toolbar
 * always fits.
 */
#include "app/qt/settings/SettingsWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "app/qt/settings/AdvancedSettingsView.h"
#include "app/qt/settings/GeneralSettingsView.h"
#include "app/qt/settings/MonitoringSettingsView.h"
#include "app/qt/settings/TallyGPIOSettingsView.h"

namespace talvo {

namespace {

// Gives each tag its translated toolbar text; the empty string after the switch is reached only by
// a value outside the enumerators.
QString viewTitle(SettingsViewTag view) {
  switch (view) {
    case SettingsViewTag::general:
      return SettingsWindow::tr("General");
    case SettingsViewTag::channels:
      return SettingsWindow::tr("Channels");
    case SettingsViewTag::groups:
      return SettingsWindow::tr("Groups");
    case SettingsViewTag::users:
      return SettingsWindow::tr("Users");
    case SettingsViewTag::advancedAudio:
      return SettingsWindow::tr("Program Feeds");
    case SettingsViewTag::tallyGPIO:
      return SettingsWindow::tr("Tally/GPIO");
    case SettingsViewTag::advanced:
      return SettingsWindow::tr("Advanced");
    case SettingsViewTag::kavor:
      return SettingsWindow::tr("Backup/Monitoring");
    case SettingsViewTag::log:
      return SettingsWindow::tr("Log");
  }
  return {};
}

}  // namespace

SettingsWindow::SettingsWindow(SettingsWindowController& controller, QtSettingsAlertPresenter& alerts, QWidget* parent)
    : QMainWindow(parent), controller_(controller) {
  // The presenter is given this window so that its message boxes are window-modal to it.
  setWindowTitle(tr("Talvo Server Settings"));
  alerts.setWindow(this);
  toolbar_ = addToolBar(tr("Views"));
  toolbar_->setObjectName(QStringLiteral("settingsToolbar"));
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // With the toggle action hidden and no context menu, the user has no way to hide the toolbar.
  toolbar_->toggleViewAction()->setVisible(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);

  general_ = new GeneralSettingsView(controller_, stack_);
  tallyGPIO_ = new TallyGPIOSettingsView(controller_, stack_);
  advanced_ = new AdvancedSettingsView(controller_, stack_);
  monitoring_ = new MonitoringSettingsView(controller_, stack_);
  // The order of settingsViewOrder is the toolbar's order. Each page and action is stored under
  // its tag and named from the tag's integer, so tag 3 gives "view3" and "switchView3".
  for (const SettingsViewTag view : settingsViewOrder()) {
    QWidget* page = nullptr;
    switch (view) {
      case SettingsViewTag::general:
        page = general_;
        break;
      case SettingsViewTag::tallyGPIO:
        page = tallyGPIO_;
        break;
      case SettingsViewTag::advanced:
        page = advanced_;
        break;
      case SettingsViewTag::kavor:
        page = monitoring_;
        break;
      default:
        page = makeHostPage(view);
    }
    page->setObjectName(QStringLiteral("view%1").arg(static_cast<int>(view)));
    pages_[view] = page;
    stack_->addWidget(page);
    QAction* action = toolbar_->addAction(viewTitle(view));
    action->setObjectName(QStringLiteral("switchView%1").arg(static_cast<int>(view)));
    // The tag is captured as an int because switchToViewByTag takes one and leaves it to the
    // switcher to accept or refuse.
    const int tag = static_cast<int>(view);
    connect(action, &QAction::triggered, this, [this, tag] { switchToViewByTag(tag); });
    actions_[view] = action;
  }

  auto* reset = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
  connect(reset, &QShortcut::activated, this, [this] { resetWindowSizes(); });
  // Each resize restarts the timer, so saveSize runs only once 400 ms pass with no further resize.
  sizeSaveTimer_.setSingleShot(true);
  sizeSaveTimer_.setInterval(400);
  connect(&sizeSaveTimer_, &QTimer::timeout, this, [this] { saveSize(); });
  // Any change to the record makes every view show it again.
  controller_.setChangedObserver([this] { refreshViews(); });
  viewChange_ = new QVariantAnimation(this);
  viewChange_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(viewChange_, &QVariantAnimation::valueChanged, this, [this](const QVariant& frame) {
    // Only frames of a running change are applied; values reported while the animation is stopped
    // are ignored.
    if (viewChange_->state() == QAbstractAnimation::Running) applyFrame(frame.toRect());
  });
  connect(viewChange_, &QVariantAnimation::finished, this, [this] {
    // The end frame is applied exactly, whatever the last interpolated frame was, before the
    // change is finished.
    applyFrame(viewChange_->endValue().toRect());
    finishViewChange();
  });

  // The window opens on the general view.
  stack_->setCurrentWidget(general_);
  // The disabled action marks the current view; a switch enables the old view's action again.
  actions_[SettingsViewTag::general]->setEnabled(false);
  // Done before the first fixed size so that the toolbar's size hint already includes the log
  // action's reserved width.
  reserveLogItemWidth();
  setFixedSize(naturalSize(SettingsViewTag::general));
}

QWidget* SettingsWindow::makeHostPage(SettingsViewTag view) {
  auto* page = new QWidget(stack_);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  // An entry, even a null one, marks the view as hostable; setHostedView ignores tags that have no
  // entry.
  hosted_[view] = nullptr;
  if (view == SettingsViewTag::users) {
    // The count of enabled users sits with the users it counts, under their
    // table.
    usersEnabledStatus_ = new QLabel(page);
    usersEnabledStatus_->setObjectName(QStringLiteral("usersEnabledStatus"));
    usersEnabledStatus_->setContentsMargins(8, 0, 8, 6);
    usersEnabledStatus_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(usersEnabledStatus_);
  }
  return page;
}

void SettingsWindow::setHostedView(SettingsViewTag view, QWidget* widget) {
  // The tally/GPIO view is built here and takes the table into its own layout instead of a host
  // page.
  if (view == SettingsViewTag::tallyGPIO) {
    tallyGPIO_->setTableView(widget);
    return;
  }
  const auto slot = hosted_.find(view);
  if (slot == hosted_.end()) return;  // a view of this window's own
  QWidget* page = pages_[view];
  // The earlier widget leaves the layout at once but is deleted only once control returns to the
  // event loop.
  if (slot->second != nullptr) {
    page->layout()->removeWidget(slot->second);
    slot->second->deleteLater();
  }
  slot->second = widget;
  if (widget != nullptr) {
    widget->setParent(page);
    // Above what the page holds of its own (the users' enabled count).
    static_cast<QVBoxLayout*>(page->layout())->insertWidget(0, widget, 1);
  }
}

QWidget* SettingsWindow::page(SettingsViewTag view) const {
  const auto found = pages_.find(view);
  return found == pages_.end() ? nullptr : found->second;
}

QAction* SettingsWindow::switcherAction(SettingsViewTag view) const {
  const auto found = actions_.find(view);
  return found == actions_.end() ? nullptr : found->second;
}

QSize SettingsWindow::naturalSize(SettingsViewTag view) const {
  QWidget* shown = page(view);
  // The larger of the size hint and the minimum size hint, at least 480x240. For example, a
  // 400x300 hint gives 480x300, and with a 600x30 toolbar the result is 600x330.
  const QSize content = shown->sizeHint().expandedTo(shown->minimumSizeHint()).expandedTo(QSize(480, 240));
  // Wide enough for every view's switcher item to show.
  const QSize bar = toolbar_->sizeHint();
  return QSize(std::max(content.width(), bar.width()), content.height() + bar.height());
}

void SettingsWindow::switchToViewByTag(int tag) {
  SettingsViewSwitcher& switcher = controller_.switcher();
  const SettingsViewTag old = switcher.currentView();
  // Refused while a change runs or for a tag the switcher rejects; nothing else happens then.
  if (!switcher.beginSwitch(tag)) return;
  const SettingsViewTag view = switcher.currentView();
  // The preparation runs before the page is current, so hosted tables reload before they are seen.
  if (prepare_) prepare_(view);
  // The four views built here are refreshed directly; hosted views rely on the preparation.
  if (view == SettingsViewTag::general || view == SettingsViewTag::tallyGPIO || view == SettingsViewTag::advanced ||
      view == SettingsViewTag::kavor) {
    refreshViews();
  }
  stack_->setCurrentWidget(page(view));
  // The old tag was read before beginSwitch, because currentView has already moved on by now.
  if (QAction* action = switcherAction(old)) action->setEnabled(true);
  if (QAction* action = switcherAction(view)) action->setEnabled(false);

  changeNatural_ = naturalSize(view);
  const QRect current = geometry();
  SettingsRect frame = newFrameForNewContentView(
      {double(changeNatural_.width()), double(changeNatural_.height())}, view,
      {double(current.x()), double(current.y()), double(current.width()), double(current.height())},
      controller_.store());
  std::vector<SettingsRect> screens;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    screens.push_back({double(area.x()), double(area.y()), double(area.width()), double(area.height())});
  }
  // Only a visible window is kept on the available screen areas.
  if (isVisible()) frame = fitFrameToScreens(frame, screens);
  const QRect target(int(frame.x), int(frame.y), int(frame.width), int(frame.height));

  // The modifiers of the event that asked for the change.
  const bool shiftHeld = QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier);
  // The style's animation duration, adjusted by viewChangeDurationMs for Shift; zero means no
  // animation.
  const int duration =
      viewChangeDurationMs(style()->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, this), shiftHeld);
  if (!isVisible() || duration == 0 || target == current) {
    // Nothing to watch: the window takes its size at once.
    applyFrame(target);
    finishViewChange();
    return;
  }
  // Fixing the current size first keeps the user from resizing while the change runs.
  applyFrame(current);
  viewChange_->setDuration(duration);
  viewChange_->setStartValue(current);
  viewChange_->setEndValue(target);
  viewChange_->start();
}

void SettingsWindow::applyFrame(const QRect& frame) {
  // The earlier fixed size is lifted first, otherwise it would clamp the new geometry; the new
  // size is then fixed in turn.
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  setGeometry(frame);
  setFixedSize(frame.size());
}

void SettingsWindow::finishViewChange() {
  // Remembered so that a late resize event reporting this size is not saved as the user's own.
  automaticSize_ = size();
  // Unless finishSwitch reports true, the window keeps the fixed size applyFrame gave it.
  if (controller_.switcher().finishSwitch()) {
    setMinimumSize(changeNatural_);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  // keepToolbarInSight skips its check while the animation runs, so the check happens here
  // instead.
  keepToolbarInSight();
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Only the user's own resizing is remembered, once it has come to rest.
  if (!controller_.switcher().automaticallyResizing() && settingsViewIsResizable(currentView())) {
    sizeSaveTimer_.start();
  }
}

void SettingsWindow::saveSize() {
  // Checked again at the timeout, because a view change may have begun or ended while the timer
  // waited.
  if (controller_.switcher().automaticallyResizing() || size() == automaticSize_) return;
  saveWindowSize(controller_.store(), currentView(), {double(width()), double(height())});
}

void SettingsWindow::resetWindowSizes() { talvo::resetWindowSizes(controller_.store()); }

void SettingsWindow::refreshViews() {
  general_->refresh();
  tallyGPIO_->refresh();
  advanced_->refresh();
  monitoring_->refresh();
  // The enabled-users count is not part of any view, so it is refreshed here with them.
  usersEnabledStatus_->setText(QString::fromStdString(controller_.fieldEnabling().enabledText()));
}

void SettingsWindow::focusInputDevice() { general_->focusInputDevice(); }

void SettingsWindow::setLogButtonImage(std::string_view image) {
  // Any other value becomes "logNormal". Only string literals are stored, so the string_view
  // outlives the caller's text.
  logButtonImage_ = image == "logRed" ? "logRed" : "logNormal";
  showLogButtonState(logButtonImage_);
  keepToolbarInSight();
}

void SettingsWindow::showLogButtonState(std::string_view image) {
  QAction* action = switcherAction(SettingsViewTag::log);
  if (action == nullptr) return;
  const bool unseen = image == "logRed";
  action->setProperty("logImage", QString::fromLatin1(image.data(), int(image.size())));
  // While lines are unseen, a filled circle follows the title.
  action->setText(unseen ? tr("Log \u25CF") : viewTitle(SettingsViewTag::log));
  action->setToolTip(unseen ? tr("New log lines since the log was last shown") : tr("The server's log"));
  if (QWidget* button = toolbar_->widgetForAction(action)) {
    button->setStyleSheet(unseen ? QStringLiteral("color: #c62828; font-weight: bold;") : QString());
  }
}

void SettingsWindow::reserveLogItemWidth() {
  QWidget* button = toolbar_->widgetForAction(switcherAction(SettingsViewTag::log));
  if (button == nullptr) return;
  // The minimum is cleared so that the size hint measures the text and not the width reserved
  // before.
  button->setMinimumWidth(0);
  int widest = 0;
  // Each state is shown, polished and measured, and the current state is restored afterwards. With
  // widths of 40 and 52, the minimum becomes 52.
  for (const std::string_view state : {std::string_view("logRed"), std::string_view("logNormal")}) {
    showLogButtonState(state);
    button->ensurePolished();
    widest = std::max(widest, button->sizeHint().width());
  }
  showLogButtonState(logButtonImage_);
  button->setMinimumWidth(widest);
}

void SettingsWindow::keepToolbarInSight() {
  // Between the frames of a change the toolbar is checked at its end.
  if (viewChange_->state() == QAbstractAnimation::Running) return;
  const int needed = toolbar_->sizeHint().width();
  if (width() >= needed) return;
  // A fixed window (minimum equal to maximum) is widened by fixing the new width; a resizable one
  // gets a raised minimum and is resized to it.
  if (minimumWidth() == maximumWidth()) {
    setFixedWidth(needed);
  } else {
    setMinimumWidth(needed);
    resize(needed, height());
  }
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The desktop's fonts and style are settled by the first showing.
  reserveLogItemWidth();
  keepToolbarInSight();
}

void SettingsWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // A change of font or style changes text widths, so the log action and the toolbar are measured
  // again.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    reserveLogItemWidth();
    keepToolbarInSight();
  }
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  // The window lives as long as the application; closing only hides it.
  event->ignore();
  hide();
}

}  // namespace talvo
