/*
 * Builds the general settings page: server name and UDP port fields, combo boxes for the network
 * interface, input device, program feed, output device and sample rate, and three option check
 * boxes. Each user change is handed to the controller's general, devices or options part and is
 * followed by refresh, which rebuilds every control from the controller's state. The controller
 * therefore decides what is shown, not the widget. Text fields commit on editingFinished and
 * refresh with force; combo and check box changes refresh without it.
 */
#include "app/qt/settings/GeneralSettingsView.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

namespace talvo {

namespace {

QComboBox* makeCombo(const char* name, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  // The combo box widens to its longest item but is never narrower than 18 characters.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  combo->setMinimumContentsLength(18);
  return combo;
}

}  // namespace

GeneralSettingsView::GeneralSettingsView(SettingsWindowController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* layout = new QVBoxLayout(this);

  auto* serverBox = new QGroupBox(tr("Server"), this);
  auto* serverForm = new QFormLayout(serverBox);
  serverName_ = new QLineEdit(serverBox);
  serverName_->setObjectName(QStringLiteral("serverName"));
  udpPort_ = new QLineEdit(serverBox);
  udpPort_->setObjectName(QStringLiteral("udpPort"));
  // Five characters hold any port number up to 65535; the controller receives the text as typed
  // and decides what to keep.
  udpPort_->setMaxLength(5);
  networkInterface_ = makeCombo("networkInterfaces", serverBox);
  serverForm->addRow(tr("Server name:"), serverName_);
  serverForm->addRow(tr("UDP port:"), udpPort_);
  serverForm->addRow(tr("Network interface:"), networkInterface_);
  layout->addWidget(serverBox);

  auto* audioBox = new QGroupBox(tr("Audio"), this);
  auto* audioForm = new QFormLayout(audioBox);
  inputDevice_ = makeCombo("audioInputDevice", audioBox);
  programFeed_ = makeCombo("programFeed", audioBox);
  outputDevice_ = makeCombo("audioOutputDevice", audioBox);
  sampleRate_ = makeCombo("sampleRate", audioBox);
  audioForm->addRow(tr("Input device:"), inputDevice_);
  audioForm->addRow(tr("Program feed input:"), programFeed_);
  audioForm->addRow(tr("Output device:"), outputDevice_);
  audioForm->addRow(tr("Sample rate:"), sampleRate_);
  layout->addWidget(audioBox);

  auto* optionsBox = new QGroupBox(tr("Options"), this);
  auto* optionsLayout = new QVBoxLayout(optionsBox);
  optionsLayout->addWidget(optionBox("startAtLogin", tr("Start when I log in"), SettingsOption::startAtLogin));
  optionsLayout->addWidget(optionBox("showInDock", tr("Show in the task bar"), SettingsOption::showInDock));
  // Unlike the two boxes above it, this box takes its state from the monitoring part in refresh,
  // not from the option flags.
  optionsLayout->addWidget(optionBox("anonymousListAccess", tr("Restrict the user list to logged-in clients"),
                                     SettingsOption::anonymousListAccess));
  layout->addWidget(optionsBox);
  layout->addStretch(1);

  // editingFinished fires on Return or on losing focus; force is passed on to the text fields'
  // apply, so the field is rewritten from the controller even while it is being edited.
  connect(serverName_, &QLineEdit::editingFinished, this, [this] {
    controller_.general().serverNameChanged(serverName_->text().toStdString());
    refresh(true);
  });
  connect(udpPort_, &QLineEdit::editingFinished, this, [this] {
    controller_.general().udpPortNumberChanged(udpPort_->text().toStdString());
    refresh(true);
  });
  // activated: only a choice of the user, never a refill.
  connect(inputDevice_, &QComboBox::activated, this, [this](int index) {
    controller_.devices().inputDeviceChosen(inputDevice_->itemText(index).toStdString());
    refresh();
  });
  connect(programFeed_, &QComboBox::activated, this, [this](int index) {
    // The program feed is chosen by its index, while the other combo boxes hand over the item's
    // text.
    controller_.devices().programFeedChosen(index);
    refresh();
  });
  connect(outputDevice_, &QComboBox::activated, this, [this](int index) {
    controller_.devices().outputDeviceChosen(outputDevice_->itemText(index).toStdString());
    refresh();
  });
  connect(sampleRate_, &QComboBox::activated, this, [this](int index) {
    controller_.general().sampleRateChosen(sampleRate_->itemText(index).toStdString());
    refresh();
  });
  connect(networkInterface_, &QComboBox::activated, this, [this](int index) {
    controller_.devices().networkInterfaceChosen(networkInterface_->itemText(index).toStdString());
    refresh();
  });
  // The first fill uses force so that both text fields take the controller's values.
  refresh(true);
}

// Records the box in options_ so that refresh can set it, then sends each click through the
// options part like the advanced page does.
QCheckBox* GeneralSettingsView::optionBox(const char* name, const QString& text, SettingsOption option) {
  auto* box = new QCheckBox(text, this);
  box->setObjectName(QString::fromLatin1(name));
  options_.emplace_back(box, option);
  connect(box, &QCheckBox::clicked, this, [this, option](bool checked) {
    controller_.options().optionToggled(option, checked);
    refresh();
  });
  return box;
}

// Only the two text fields use force; the combo boxes and check boxes are set again on every call.
void GeneralSettingsView::refresh(bool force) {
  const GeneralSettingsControls controls = controller_.general().controls();
  serverNameText_.apply(*serverName_, controls.serverName, force);
  udpPortText_.apply(*udpPort_, controls.udpPort, force);

  DeviceSelection& devices = controller_.devices();
  // Each list is set before its selection so that the index refers to the items just put in.
  setComboItems(*inputDevice_, devices.inputDeviceItems());
  selectComboIndex(*inputDevice_, devices.selectedInputDevice());
  setComboItems(*programFeed_, devices.programFeedItems());
  selectComboIndex(*programFeed_, devices.selectedProgramFeed());
  setComboItems(*outputDevice_, devices.outputDeviceItems());
  selectComboIndex(*outputDevice_, devices.selectedOutputDevice());
  setComboItems(*networkInterface_, devices.interfaceItems());
  selectComboIndex(*networkInterface_, devices.selectedInterface());

  // The rate is matched by its text: if the controller's rate is the third item, index 2 is
  // selected, and if it is not in the list, -1 is passed.
  std::vector<std::string> rates = GeneralSettings::sampleRateItems();
  setComboItems(*sampleRate_, rates);
  const auto rate = std::find(rates.begin(), rates.end(), controls.sampleRate);
  selectComboIndex(*sampleRate_, rate == rates.end() ? -1 : static_cast<int>(rate - rates.begin()));

  for (auto& [box, option] : options_) {
    // Blocked so that setting the boxes here does not emit any of their signals.
    const QSignalBlocker block(box);
    if (option == SettingsOption::anonymousListAccess) {
      // This box can be greyed out, and both its enabled and checked states come from the
      // monitoring switch.
      const SwitchState state = controller_.monitoring().anonymousListSwitch();
      box->setEnabled(state.enabled);
      box->setChecked(state.checked);
    } else {
      box->setChecked(controller_.options().flag(option));
    }
  }
}

}  // namespace talvo
