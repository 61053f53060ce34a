#include "app/qt/settings/SettingsWindowHost.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include "app/core/settings/SettingsTables.h"
#include "app/qt/settings/SettingsTableModel.h"
#include "app/qt/settings/SettingsTableViews.h"
#include "model/ZRKConfiguration.h"
#include "platform/PreferencesStore.h"

namespace talvo {

namespace {

// The tables' message boxes and file panels, always on the settings window:
// window-modal there, never free-standing, whatever widget asks.
class SettingsWindowTableAlerts final : public SettingsTableAlerts {
 public:
  explicit SettingsWindowTableAlerts(QWidget* window) : window_(window) {}

  void alert(QWidget* parent, AlertStyle style, const QString& title, const QString& text) override {
    boxes_.alert(owner(parent), style, title, text);
  }
  bool confirm(QWidget* parent, AlertStyle style, const QString& title, const QString& text,
               const QString& cancelButton, const QString& actButton) override {
    return boxes_.confirm(owner(parent), style, title, text, cancelButton, actButton);
  }
  QString chooseCSVFileToOpen(QWidget* parent, bool& forceUpdate) override {
    return boxes_.chooseCSVFileToOpen(owner(parent), forceUpdate);
  }
  QString chooseCSVFileToSave(QWidget* parent) override { return boxes_.chooseCSVFileToSave(owner(parent)); }
  void exportCompleted(QWidget* parent, const QString& title, const QString& text, const QString& path) override {
    boxes_.exportCompleted(owner(parent), title, text, path);
  }

 private:
  QWidget* owner(QWidget* parent) const { return window_ ? window_.data() : parent; }

  QPointer<QWidget> window_;
  MessageBoxAlerts boxes_;
};

}  // namespace

SettingsWindowHost::SettingsWindowHost(ZRKConfiguration& configuration, PreferencesStore& store,
                                       MainExecutor& mainExecutor, const AudioDeviceSource& devices,
                                       SettingsTableAlerts* tableAlerts, SettingsTablesContext* tables)
    : context_{configuration, alerts_} {
  if (tables == nullptr) {
    ownedTables_ = std::make_unique<SettingsTablesContext>(configuration);
    tables = ownedTables_.get();
  }
  tables_ = tables;
  controller_ = std::make_unique<SettingsWindowController>(context_, devices, mainExecutor, store);
  window_ = std::make_unique<SettingsWindow>(*controller_, alerts_);
  if (tableAlerts == nullptr) {
    ownedTableAlerts_ = std::make_unique<SettingsWindowTableAlerts>(window_.get());
    tableAlerts = ownedTableAlerts_.get();
  }
  tableAlerts_ = tableAlerts;

  syncTableLists();
  tables_->lists.rebuildChannelArray(configuration);
  tables_->lists.rebuildPfArray(configuration);
  SettingsWindow& window = *window_;
  window.setHostedView(SettingsViewTag::channels, makeChannelsTableView(*tables_, &window, tableAlerts_));
  window.setHostedView(SettingsViewTag::groups, makeGroupsTableView(*tables_, &window, tableAlerts_));
  window.setHostedView(SettingsViewTag::users, makeUsersTableView(*tables_, &window, tableAlerts_));
  window.setHostedView(SettingsViewTag::advancedAudio, makeProgramFeedsView(*tables_, &window, tableAlerts_));
  // The tally view: the 128 lamps above the users' tally and GPIO numbers.
  auto* tallyPage = new QWidget(&window);
  auto* tallyLayout = new QVBoxLayout(tallyPage);
  tallyLayout->setContentsMargins(0, 0, 0, 0);
  tallyLamps_ = new TallyLampsView(tallyPage);
  tallyLayout->addWidget(tallyLamps_);
  tallyLayout->addWidget(makeTallyGPIOUsersTableView(*tables_, tallyPage, tableAlerts_), 1);
  window.setHostedView(SettingsViewTag::tallyGPIO, tallyPage);
  window.setViewPreparation([this](SettingsViewTag view) { prepareView(view); });
  // Any change of the records (an enabled box, a delete, a paste, an import,
  // a restore) may change how many users are enabled.
  QObject::connect(&SettingsTablesHub::of(*tables_), &SettingsTablesHub::recordsChanged, window_.get(),
                   [this] { controller_->fieldEnabling().showEnabledCount(); });

  // The window keeps its own observer; the tables listen beside it, so a
  // device chosen in the general view reaches their pop-up cells. Other
  // changes of the window (options, monitoring answers) leave the tables
  // alone: a redraw would reset a cell the user is typing in.
  controller_->addChangedListener([this] {
    const DeviceSelection& devices = controller_->devices();
    if (devices.inputArray() == tables_->lists.inputArray && devices.outputArray() == tables_->lists.outputArray)
      return;
    recordsChanged();
  });
}

SettingsWindowHost::~SettingsWindowHost() {
  // The window's boxes answer into the controller, and its table views use
  // the tables' context and alerts: the window goes first.
  window_.reset();
}

void SettingsWindowHost::syncTableLists() {
  SettingsValueLists& lists = tables_->lists;
  lists.inputArray = controller_->devices().inputArray();
  lists.outputArray = controller_->devices().outputArray();
  lists.rebuildPfArray(tables_->configuration);
}

void SettingsWindowHost::recordsChanged() {
  syncTableLists();
  tables_->lists.rebuildChannelArray(tables_->configuration);
  tables_->channelHeaders.update(tables_->configuration);
  emit SettingsTablesHub::of(*tables_).recordsChanged();
}

void SettingsWindowHost::prepareView(SettingsViewTag view) {
  syncTableLists();
  switch (view) {
    case SettingsViewTag::groups:
      tables_->lists.rebuildChannelArray(tables_->configuration);
      break;
    case SettingsViewTag::users:
      settleSelectedGroup(*tables_);
      break;
    case SettingsViewTag::advancedAudio:
      tables_->lists.rebuildPfArray(tables_->configuration);
      break;
    case SettingsViewTag::channels:
    case SettingsViewTag::tallyGPIO:
      break;
    case SettingsViewTag::log:
      window_->setLogButtonImage("logNormal");
      return;
    default:
      return;  // no table on the page
  }
  emit SettingsTablesHub::of(*tables_).recordsChanged();
}

void SettingsWindowHost::sessionStarted(const std::vector<NetworkInterfaceAddress>& interfaces) {
  checkSavedLayoutVersion(controller_->store());
  // The start has settled the devices for this run and handed them to the
  // engine: the lists are filled, nothing is stored or pushed.
  controller_->devices().loadDefaultAudioInputDevices(DeviceSelection::Load::sessionStart);
  controller_->devices().loadDefaultAudioOutputDevices(DeviceSelection::Load::sessionStart);
  controller_->devices().getNetworkStuff(interfaces);
  controller_->setControlsForUserPreference();
  controller_->fieldEnabling().refreshFeatureControls();
  window_->refreshViews();
  recordsChanged();
  // Whatever opens the window first, the keyboard is in the input device
  // list: choosing the sound card is what a new server is opened for.
  window_->focusInputDevice();
}

void SettingsWindowHost::configurationRestored() {
  controller_->devices().loadDefaultAudioInputDevices(DeviceSelection::Load::restore);
  controller_->devices().loadDefaultAudioOutputDevices(DeviceSelection::Load::restore);
  controller_->setControlsForUserPreference();
  controller_->fieldEnabling().refreshFeatureControls();
  window_->switchToViewByTag(static_cast<int>(SettingsViewTag::general));
  window_->refreshViews();
  recordsChanged();
}

void SettingsWindowHost::showSettingsWindow() {
  if (firstAppearance_) {
    // Centred the first time only; later it opens where the user left it.
    firstAppearance_ = false;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = window_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      window_->move(frame.topLeft());
    }
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace talvo
