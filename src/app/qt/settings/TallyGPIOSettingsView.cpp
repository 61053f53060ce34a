/*
 * Builds the tally and GPIO page: two group boxes, each with a type pop-up, address and port
 * fields and a status lamp, plus the include-feed box, above a slot for a hosted table. Each user
 * action goes to the controller first (a type chosen, a field checked, the option toggled), and
 * then refresh reads everything back from it. Refresh sets the pop-ups, the four field texts, the
 * enabled states, the check box and both lamps. Field texts pass through four RuleText members,
 * one per field, so a field's shown text is always set through its own member.
 */
#include "app/qt/settings/TallyGPIOSettingsView.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>

namespace talvo {

namespace {

// A fixed 16 by 16 label with an object name; it has no picture until refresh hands it to
// setStatusLamp.
QLabel* makeLamp(const char* name, QWidget* parent) {
  auto* lamp = new QLabel(parent);
  lamp->setObjectName(QString::fromLatin1(name));
  lamp->setFixedSize(16, 16);
  return lamp;
}

QLineEdit* makeField(const char* name, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(name));
  return field;
}

}  // namespace

TallyGPIOSettingsView::TallyGPIOSettingsView(SettingsWindowController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* layout = new QVBoxLayout(this);
  auto* sources = new QHBoxLayout;

  auto* tallyBox = new QGroupBox(tr("Tally"), this);
  tallyBox->setObjectName(QStringLiteral("tallyBox"));
  auto* tallyGrid = new QGridLayout(tallyBox);
  tallyType_ = new QComboBox(tallyBox);
  tallyType_->setObjectName(QStringLiteral("tallyType"));
  tallyIPAddress_ = makeField("tallyIPAddress", tallyBox);
  tallyPort_ = makeField("tallyPort", tallyBox);
  tallyPort_->setPlaceholderText(QStringLiteral("20110"));
  tallyStatusLabel_ = new QLabel(tr("Status:"), tallyBox);
  tallyStatusIndicator_ = makeLamp("tallyStatusIndicator", tallyBox);
  tallyStatusIndicator_->setToolTip(
      tr("Green - The tally source is connected.\nRed - The tally source cannot be reached.\n"
         "Grey - No tally source, or no state yet."));
  addressOfTallyLabel_ = new QLabel(tr("Address:"), tallyBox);
  tallyPortLabel_ = new QLabel(tr("Port:"), tallyBox);
  tallyGrid->addWidget(new QLabel(tr("Source:"), tallyBox), 0, 0);
  tallyGrid->addWidget(tallyType_, 0, 1);
  tallyGrid->addWidget(addressOfTallyLabel_, 1, 0);
  tallyGrid->addWidget(tallyIPAddress_, 1, 1);
  tallyGrid->addWidget(tallyPortLabel_, 2, 0);
  tallyGrid->addWidget(tallyPort_, 2, 1);
  tallyGrid->addWidget(tallyStatusLabel_, 3, 0);
  tallyGrid->addWidget(tallyStatusIndicator_, 3, 1);
  sources->addWidget(tallyBox);

  auto* gpioBox = new QGroupBox(tr("GPIO"), this);
  auto* gpioGrid = new QGridLayout(gpioBox);
  gpioType_ = new QComboBox(gpioBox);
  gpioType_->setObjectName(QStringLiteral("gpioType"));
  gpioIPAddress_ = makeField("gpioIPAddress", gpioBox);
  gpioPort_ = makeField("gpioPort", gpioBox);
  gpioPort_->setPlaceholderText(QStringLiteral("9800"));
  includeFeed_ = new QCheckBox(tr("Show program feed numbers on displays"), gpioBox);
  includeFeed_->setObjectName(QStringLiteral("includeFeed"));
  gpioStatusLabel_ = new QLabel(tr("Status:"), gpioBox);
  gpioStatusIndicator_ = makeLamp("gpioStatusIndicator", gpioBox);
  gpioStatusIndicator_->setToolTip(
      tr("Green - The GPIO device is connected.\nRed - The GPIO device cannot be reached.\n"
         "Grey - No GPIO device, or no state yet."));
  addressOfGPIOLabel_ = new QLabel(tr("Address:"), gpioBox);
  portOfGPIOLabel_ = new QLabel(tr("Port:"), gpioBox);
  gpioGrid->addWidget(new QLabel(tr("Device:"), gpioBox), 0, 0);
  gpioGrid->addWidget(gpioType_, 0, 1);
  gpioGrid->addWidget(addressOfGPIOLabel_, 1, 0);
  gpioGrid->addWidget(gpioIPAddress_, 1, 1);
  gpioGrid->addWidget(portOfGPIOLabel_, 2, 0);
  gpioGrid->addWidget(gpioPort_, 2, 1);
  gpioGrid->addWidget(includeFeed_, 3, 0, 1, 2);
  gpioGrid->addWidget(gpioStatusLabel_, 4, 0);
  gpioGrid->addWidget(gpioStatusIndicator_, 4, 1);
  sources->addWidget(gpioBox);
  layout->addLayout(sources);

  tableSlot_ = new QVBoxLayout;
  layout->addLayout(tableSlot_, 1);

  // The items are added after every widget exists and before the closing refresh(true), so the
  // indices refresh selects already have items.
  for (const std::string& item : GeneralSettings::tallyTypeItems()) tallyType_->addItem(qs(item));
  for (const std::string& item : GeneralSettings::gpioTypeItems()) gpioType_->addItem(qs(item));

  // QComboBox::activated fires only on a user's choice, not when refresh selects an index, so
  // refreshing never calls back into tallyTypeChosen. After a choice the refresh is forced, as in
  // the constructor, unlike the plain refresh after a field or the option.
  connect(tallyType_, &QComboBox::activated, this, [this](int index) {
    controller_.general().tallyTypeChosen(index);
    refresh(true);
  });
  connect(gpioType_, &QComboBox::activated, this, [this](int index) {
    controller_.general().gpioTypeChosen(index);
    refresh(true);
  });
  // editingFinished comes on Return and on losing focus; fieldLeft decides from isModified whether
  // anything was typed.
  connect(tallyIPAddress_, &QLineEdit::editingFinished, this,
          [this] { fieldLeft(tallyIPAddress_, TallyGPIOField::tallyIPAddress); });
  connect(tallyPort_, &QLineEdit::editingFinished, this, [this] { fieldLeft(tallyPort_, TallyGPIOField::tallyPort); });
  connect(gpioIPAddress_, &QLineEdit::editingFinished, this,
          [this] { fieldLeft(gpioIPAddress_, TallyGPIOField::gpioIPAddress); });
  connect(gpioPort_, &QLineEdit::editingFinished, this, [this] { fieldLeft(gpioPort_, TallyGPIOField::gpioPort); });
  // clicked is not emitted by setChecked, so the refresh below does not toggle the option again.
  connect(includeFeed_, &QCheckBox::clicked, this, [this](bool checked) {
    controller_.options().optionToggled(SettingsOption::includeFeed, checked);
    refresh();
  });
  refresh(true);
}

void TallyGPIOSettingsView::fieldLeft(QLineEdit* field, TallyGPIOField which) {
  // Only a field the user typed in is checked and handed over (the same
  // text retyped too); passing through a field restarts no client.
  if (!field->isModified()) return;
  // The controller judges the raw text for this field and returns whether it is accepted and the
  // text to show for it.
  const FieldCheck check = controller_.general().validateField(which, field->text().toStdString());
  if (!check.accepted) {
    // The field stays as typed, for the user to correct; the record kept its value.
    field->selectAll();
    return;
  }
  // Cleared only after acceptance, so tabbing through the field later does not check and hand it
  // over again, while a refused field stays modified.
  field->setModified(false);
  // Picks the field's own RuleText; anything that is not one of the first three lands on
  // gpioPortText_, so a tallyPort field uses tallyPortText_ and a gpioPort field uses
  // gpioPortText_.
  RuleText& text = which == TallyGPIOField::tallyIPAddress  ? tallyAddressText_
                   : which == TallyGPIOField::tallyPort     ? tallyPortText_
                   : which == TallyGPIOField::gpioIPAddress ? gpioAddressText_
                                                            : gpioPortText_;
  // The controller's form of the accepted text is applied with force set, and then the rest of the
  // page refreshes unforced.
  text.apply(*field, check.shownText, true);
  refresh();
}

// A null table removes the old one and leaves the slot empty. deleteLater defers the deletion to
// the event loop, so a table replaced from inside one of its own handlers lives until that handler
// returns.
void TallyGPIOSettingsView::setTableView(QWidget* table) {
  if (table_ != nullptr) {
    tableSlot_->removeWidget(table_);
    table_->deleteLater();
  }
  table_ = table;
  if (table_ != nullptr) tableSlot_->addWidget(table_);
}

void TallyGPIOSettingsView::refresh(bool force) {
  const GeneralSettingsControls controls = controller_.general().controls();
  selectComboIndex(*tallyType_, controls.tallyTypeIndex);
  selectComboIndex(*gpioType_, controls.gpioTypeIndex);
  tallyAddressText_.apply(*tallyIPAddress_, controls.tallyIPAddress, force);
  tallyPortText_.apply(*tallyPort_, controls.tallyPort, force);
  gpioAddressText_.apply(*gpioIPAddress_, controls.gpioIPAddress, force);
  gpioPortText_.apply(*gpioPort_, controls.gpioPort, force);

  // The include-feed box follows the GPIO port's state and the GPIO status label follows the GPIO
  // address's state, while the tally status label has a flag of its own.
  const TallyGPIOFieldStates states = controller_.fieldEnabling().fieldStates();
  tallyStatusLabel_->setEnabled(states.tallyStatusLabel);
  tallyPortLabel_->setEnabled(states.tallyPort);
  tallyPort_->setEnabled(states.tallyPort);
  addressOfTallyLabel_->setEnabled(states.tallyIPAddress);
  tallyIPAddress_->setEnabled(states.tallyIPAddress);
  portOfGPIOLabel_->setEnabled(states.gpioPort);
  gpioPort_->setEnabled(states.gpioPort);
  includeFeed_->setEnabled(states.gpioPort);
  addressOfGPIOLabel_->setEnabled(states.gpioIPAddress);
  gpioIPAddress_->setEnabled(states.gpioIPAddress);
  gpioStatusLabel_->setEnabled(states.gpioIPAddress);
  {
    // setChecked still emits toggled and stateChanged; the blocker keeps any listener on those
    // from firing while the record's value is shown.
    const QSignalBlocker block(includeFeed_);
    includeFeed_->setChecked(controller_.options().flag(SettingsOption::includeFeed));
  }
  setStatusLamp(*tallyStatusIndicator_, controller_.fieldEnabling().tallyLamp());
  setStatusLamp(*gpioStatusIndicator_, controller_.fieldEnabling().gpioLamp());
}

}  // namespace talvo
