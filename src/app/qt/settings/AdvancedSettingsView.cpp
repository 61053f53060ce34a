/*
 * Builds the advanced settings page from a table of three option check boxes, each with a greyed,
 * word-wrapped note beneath it, followed by a checkable record button. A click on a box goes to
 * the controller's options, and refresh then re-reads every flag, so each box shows what the
 * controller kept rather than what was clicked. The record button only relabels itself and passes
 * its state on to the handler given through setRecordHandler.
 */
#include "app/qt/settings/AdvancedSettingsView.h"

#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace talvo {

AdvancedSettingsView::AdvancedSettingsView(SettingsWindowController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* layout = new QVBoxLayout(this);
  const struct {
    const char* name;
    QString text;
    QString note;
    SettingsOption option;
  } boxes[] = {
      {"ullMode", tr("Ultra-low latency mode"),
       tr("For locally wired clients with their audio buffer set to Low; raises the processor load."),
       SettingsOption::ullMode},
      {"hogMode", tr("Exclusive use of the output audio device"),
       tr("Other applications cannot play through the same device."), SettingsOption::hogMode},
      {"leaveTCPOpen", tr("Leave the TCP port open while encryption is on"),
       tr("Keeps the HTTP user list and push service reachable for encrypted clients."), SettingsOption::leaveTCPOpen},
  };
  for (const auto& entry : boxes) {
    auto* box = new QCheckBox(entry.text, this);
    // The name comes from the table so that each box can be found by its object name.
    box->setObjectName(QString::fromLatin1(entry.name));
    auto* note = new QLabel(entry.note, this);
    note->setWordWrap(true);
    // The indent sets the note in from the edge, under the check box's text rather than its
    // square.
    note->setIndent(24);
    note->setEnabled(false);
    layout->addWidget(box);
    layout->addWidget(note);
    options_.emplace_back(box, entry.option);
    // The option is copied out of the table entry so that the lambda holds a value, because the
    // local table is gone once the constructor returns.
    const SettingsOption option = entry.option;
    connect(box, &QCheckBox::clicked, this, [this, option](bool checked) {
      controller_.options().optionToggled(option, checked);
      refresh();
    });
  }
  recordButton_ = new QPushButton(tr("Record Input 1"), this);
  recordButton_->setObjectName(QStringLiteral("recordButton"));
  recordButton_->setCheckable(true);
  recordButton_->setToolTip(tr("Records the first input of the input device to TalvoRecord.wav while pressed"));
  auto* recordNote = new QLabel(tr("The recording goes to TalvoRecord.wav in the documents folder."), this);
  recordNote->setWordWrap(true);
  recordNote->setEnabled(false);
  layout->addSpacing(12);
  layout->addWidget(recordButton_, 0, Qt::AlignLeft);
  layout->addWidget(recordNote);
  connect(recordButton_, &QPushButton::toggled, this, [this](bool on) {
    recordButton_->setText(on ? tr("Stop Recording") : tr("Record Input 1"));
    // With no handler set, toggling the button only changes its label.
    if (record_) record_(on);
  });
  layout->addStretch(1);
  // Sets the boxes from the controller's flags before the page is first shown.
  refresh();
}

void AdvancedSettingsView::refresh() {
  for (auto& [box, option] : options_) {
    // The blocker keeps the box from emitting any signal while it is set from the controller.
    const QSignalBlocker block(box);
    box->setChecked(controller_.options().flag(option));
  }
}

}  // namespace talvo
