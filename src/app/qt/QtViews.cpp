/*
 * Builds the Qt side of the windowed server: a drawn status icon, a menu whose items call the
 * ZRKAppDelegate, a log window, and a status window that carries the menu when the desktop has no
 * tray. QtViews receives the shell's view calls. It stores the tally lamps, the log button image,
 * the backup lamp image and the port-check item state, and forwards each call to the matching hook
 * in hooks_ when one is set. Without a show hook, the log window stands in for the settings window
 * and parents the file dialogs. The menu exists only after attach, which applies any port-check
 * state set before it.
 */
#include "app/qt/QtViews.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "app/core/ZRKAppDelegate.h"
#include "app/core/settings/SettingsWindowRules.h"

namespace talvo {

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

QIcon statusIcon() {
  // A 64-pixel blue disc with a bold white "T", drawn at run time; both the tray icon and the
  // status window use it.
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2b, 0x6c, 0xb0));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(4, 4, 56, 56);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPixelSize(38);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("T"));
  return QIcon(pixmap);
}

// ---- Status menu ----------------------------------------------------------

StatusMenu::StatusMenu(ZRKAppDelegate& delegate, QWidget* parent) : QMenu(QStringLiteral("Talvo"), parent) {
  setObjectName(QStringLiteral("statusMenu"));
  // Each item calls a member function on the delegate, which is captured by reference and must
  // outlive the menu.
  auto item = [&](const char* title, void (ZRKAppDelegate::*action)()) {
    QAction* a = addAction(QString::fromUtf8(title));
    connect(a, &QAction::triggered, this, [&delegate, action] { (delegate.*action)(); });
    return a;
  };
  item("About Talvo", &ZRKAppDelegate::about);
  item("Settings...", &ZRKAppDelegate::showWindow);
  addSeparator();
  item("Documentation", &ZRKAppDelegate::showManual);
  addSeparator();
  item("Save configuration to file", &ZRKAppDelegate::exportConfig);
  item("Restore configuration from file", &ZRKAppDelegate::importConfig);
  item("Restore configuration from Talvo Vell", &ZRKAppDelegate::importConfigFromCloud);
  addSeparator();
  item("Check for Software Updates...", &ZRKAppDelegate::checkUpdates);
  addSeparator();
  // Kept so that setPortCheckItem can later retitle, enable and annotate this item.
  portCheck_ = item("Check Port Forwarding/External Client Access...", &ZRKAppDelegate::doCheckPortForwarding);
  addSeparator();
  item("Quit Talvo", &ZRKAppDelegate::killOurself);
}

void StatusMenu::setPortCheckItem(const MenuItemState& item) {
  portCheck_->setText(qs(item.title));
  portCheck_->setEnabled(item.enabled);
  portCheck_->setToolTip(qs(item.toolTip));
  // Menu tooltips are turned on only while the port-check item has a tooltip to show.
  setToolTipsVisible(!item.toolTip.empty());
}

StatusWindow::StatusWindow(QMenu* menu, std::function<void()> closing, QWidget* parent)
    : QWidget(parent, Qt::Window), closing_(std::move(closing)) {
  setObjectName(QStringLiteral("statusWindow"));
  setWindowTitle(QStringLiteral("Talvo Server"));
  setWindowIcon(statusIcon());
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QMenuBar(this);
  bar->addMenu(menu);
  layout->setMenuBar(bar);
  auto* text = new QLabel(QStringLiteral("Talvo Server is running.\nThe Talvo menu above holds its commands."), this);
  text->setTextFormat(Qt::PlainText);
  layout->addWidget(text);
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  // The window stays until the answer: "Cancel" keeps the server (and this
  // window, its only way back to the menu) running.
  event->ignore();
  // closing_ is the delegate's killOurself in attach; whatever it decides, this window itself is
  // not closed here.
  if (closing_) closing_();
}

LogWindow::LogWindow(QWidget* parent) : QWidget(parent, Qt::Window), log_(new LogView(this)) {
  setObjectName(QStringLiteral("logWindow"));
  setWindowTitle(QStringLiteral("Talvo Server - Log"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(log_);
}

void LogWindow::closeEvent(QCloseEvent* event) {
  // Hidden, never closed: the server keeps running.
  event->ignore();
  hide();
}

// ---- Views ----------------------------------------------------------------

QtViews::QtViews() : about_(std::make_unique<AboutWindow>()), logWindow_(std::make_unique<LogWindow>()) {
  // Every lamp starts with image 0 until setTallyLamp replaces it.
  tally_.fill(tallyLampImage(0));
}

QtViews::~QtViews() {
  if (tray_) tray_->hide();
}

void QtViews::attach(ZRKAppDelegate& delegate, bool trayAvailable) {
  menu_ = std::make_unique<StatusMenu>(delegate);
  // A non-empty title means setPortCheckMenuItem ran before attach; that state is applied to the
  // new menu.
  if (!pendingPortCheck_.title.empty()) menu_->setPortCheckItem(pendingPortCheck_);
  // A tray icon on a desktop without a tray shows nowhere: the menu would
  // be out of reach.
  if (trayAvailable && QSystemTrayIcon::isSystemTrayAvailable()) {
    // The tray icon carries the menu as its context menu; no status window is made in this case.
    tray_ = std::make_unique<QSystemTrayIcon>(statusIcon());
    tray_->setToolTip(QStringLiteral("Talvo Server"));
    tray_->setContextMenu(menu_.get());
    // A click on the icon brings the settings window back, as activating
    // the application does on a desktop with a dock.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [&delegate](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) delegate.showWindow();
                     });
    tray_->show();
  } else {
    // Closing the status window runs killOurself, the same member Quit in the menu calls.
    statusWindow_ = std::make_unique<StatusWindow>(menu_.get(), [&delegate] { delegate.killOurself(); });
    statusWindow_->show();
  }
}

// The text tells where the user finds the menu: the tray, the status window by its title, or
// "nowhere yet" before attach.
std::string QtViews::menuPlace() const {
  if (tray_) return "in the desktop's tray";
  if (statusWindow_)
    return "in the \"" + statusWindow_->windowTitle().toStdString() + "\" window (the desktop has no tray)";
  return "nowhere yet";
}

QWidget* QtViews::alertParent() const {
  if (hooks_.window) {
    // A hook that returns null also falls back to the log window.
    if (QWidget* window = hooks_.window()) return window;
  }
  return logWindow_.get();
}

void QtViews::showSettingsWindow() {
  if (hooks_.show) {
    hooks_.show();
    // The status window is placed beside the window the hook reports, when there is one and it is
    // visible.
    keepStatusWindowInSight(hooks_.window ? hooks_.window() : nullptr);
    return;
  }
  // Only the first showing centres the log window; later showings leave it where it was.
  if (firstAppearance_) {
    firstAppearance_ = false;
    logWindow_->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      logWindow_->move(screen->availableGeometry().center() - logWindow_->rect().center());
    }
  }
  logWindow_->show();
  logWindow_->raise();
  logWindow_->activateWindow();
  keepStatusWindowInSight(logWindow_.get());
}

void QtViews::keepStatusWindowInSight(QWidget* shown) {
  // Acts only when there is a status window and the other window is visible.
  if (!statusWindow_ || shown == nullptr || !shown->isVisible()) return;
  // The placement happens once; later calls only raise the status window.
  if (!statusWindowPlaced_) {
    // Both would open centred, the status window under the other.
    statusWindowPlaced_ = true;
    const QScreen* screen = shown->screen() ? shown->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
      const QRect area = screen->availableGeometry();
      const QRect window = shown->frameGeometry();
      const QSize size = statusWindow_->frameGeometry().size();
      // placeBesideWindow takes the status window's size, the shown window's frame and the
      // screen's free area, all as doubles, and returns a top-left that is truncated to int here.
      const SettingsRect placed =
          placeBesideWindow({double(size.width()), double(size.height())},
                            {double(window.x()), double(window.y()), double(window.width()), double(window.height())},
                            {double(area.x()), double(area.y()), double(area.width()), double(area.height())});
      statusWindow_->move(int(placed.x), int(placed.y));
    }
  }
  // Raised every time, so it is not left under the window just shown.
  statusWindow_->raise();
}

void QtViews::showAboutWindow(const AboutInfo& info) {
  about_->setInfo(info);
  about_->showCentred();
}

void QtViews::setTallyLamp(int lamp, std::string_view image) {
  // Lamps are numbered from 1, so lamp 1 fills slot 0. A number outside the array makes at() throw
  // std::out_of_range.
  tally_.at(static_cast<std::size_t>(lamp - 1)) = image;
  if (hooks_.setTallyLamp) hooks_.setTallyLamp(lamp, image);
}

void QtViews::setUserOnlineStatus(int userID, int status, std::string_view image) {
  if (hooks_.setUserOnlineStatus) hooks_.setUserOnlineStatus(userID, status, image);
}

void QtViews::logLineAdded(const std::string& line, std::size_t removedChars) {
  // Any removed characters mean the oldest line goes; the count itself reaches only the hook.
  logWindow_->logView()->addLine(qs(line), removedChars > 0);
  if (hooks_.logLineAdded) hooks_.logLineAdded(line, removedChars);
}

bool QtViews::logViewShown() const {
  // The hook's answer wins; otherwise the log window's visibility answers.
  if (hooks_.logViewShown) return hooks_.logViewShown();
  return logWindow_->isVisible();
}

void QtViews::setLogButtonImage(std::string_view image) {
  // Stored whether or not a hook is set.
  logButton_ = image;
  if (hooks_.setLogButtonImage) hooks_.setLogButtonImage(image);
}

void QtViews::setPortCheckMenuItem(const MenuItemState& item) {
  // Stored for a later attach, and applied at once when the menu exists.
  pendingPortCheck_ = item;
  if (menu_) menu_->setPortCheckItem(item);
}

void QtViews::setBackupLamp(std::string_view image) {
  backupLamp_ = image;
  if (hooks_.setBackupLamp) hooks_.setBackupLamp(image);
}

void QtViews::channelToneStopped(int channelNumber) {
  if (hooks_.channelToneStopped) hooks_.channelToneStopped(channelNumber);
}

void QtViews::setTallyStatus(int status) {
  if (hooks_.setTallyStatus) hooks_.setTallyStatus(status);
}

void QtViews::setGPIOStatus(int status) {
  if (hooks_.setGPIOStatus) hooks_.setGPIOStatus(status);
}

void QtViews::setMonitoringStatus(bool success) {
  if (hooks_.setMonitoringStatus) hooks_.setMonitoringStatus(success);
}

void QtViews::configurationRestored(bool computerSettings) {
  if (hooks_.configurationRestored) hooks_.configurationRestored(computerSettings);
}

void QtViews::chooseFileToSave(const FileChoice& choice,
                               std::function<void(std::optional<std::filesystem::path>)> done) {
  auto* dialog = new QFileDialog(alertParent(), qs(choice.title));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  // Qt's own widget dialog rather than the desktop's; chooseFileToOpen adds its checkbox to this
  // kind of dialog's layout.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  // QFileDialog appends this suffix when the typed name has none.
  dialog->setDefaultSuffix(qs(choice.extension));
  dialog->setNameFilter(QStringLiteral("*.") + qs(choice.extension));
  dialog->selectFile(qs(choice.defaultName));
  // Accepted with a file gives the first selected path; a cancel, or no file, gives nullopt.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      done(std::filesystem::path(files.first().toStdString()));
    } else {
      done(std::nullopt);
    }
  });
  dialog->open();
}

void QtViews::chooseFileToOpen(const FileChoice& choice,
                               std::function<void(std::optional<std::filesystem::path>, bool)> done) {
  auto* dialog = new QFileDialog(alertParent(), qs(choice.title));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setNameFilter(QStringLiteral("*.") + qs(choice.extension));
  QCheckBox* checkbox = nullptr;
  // The checkbox is added only when a title is given, and it always starts unchecked.
  if (!choice.checkboxTitle.empty()) {
    checkbox = new QCheckBox(qs(choice.checkboxTitle), dialog);
    checkbox->setChecked(false);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
      grid->addWidget(checkbox, grid->rowCount(), 0, 1, grid->columnCount());
    }
  }
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, checkbox, done = std::move(done)](int result) {
    const QStringList files = dialog->selectedFiles();
    // Read inside the finished handler, while the dialog still exists. A cancel reports false
    // whatever the checkbox showed.
    const bool checked = checkbox && checkbox->isChecked();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      done(std::filesystem::path(files.first().toStdString()), checked);
    } else {
      done(std::nullopt, false);
    }
  });
  // open() shows the dialog window-modal and returns at once; the answer arrives through finished.
  dialog->open();
}

void QtViews::terminate(int exitCode) {
  // The requested code is recorded at once, even though the loop ends only when the queued exit
  // runs.
  terminatedWith_ = exitCode;
  // Queued, so that a quit asked before the event loop runs still ends it.
  QMetaObject::invokeMethod(
      qApp, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
}

}  // namespace talvo
