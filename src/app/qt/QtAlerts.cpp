/*
 * Turns a ShellAlert into a QMessageBox and reports the answer through a callback. buildBox shows
 * every text as plain text and adds one action button per alert button, tagged with its index.
 * When asked, it also adds a digits field and a choice list above the buttons. showAlert picks the
 * parent and remembers the box in current_. When the box finishes, it reads the clicked index, the
 * field text and the chosen entry into an AlertAnswer.
 */
#include "app/qt/QtAlerts.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace talvo {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Informational, and any value the switch does not list, falls through to the Information icon.
QMessageBox::Icon iconOf(AlertStyle style) {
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

QMessageBox* QtAlerts::buildBox(const ShellAlert& alert, QWidget* parent) {
  auto* box = new QMessageBox(parent);
  // The box deletes itself once closed, so each box lives only until its alert is answered.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(iconOf(alert.style));
  box->setWindowTitle(QStringLiteral("Talvo Server"));
  box->setTextFormat(Qt::PlainText);
  box->setText(qs(alert.message));
  box->setInformativeText(qs(alert.informativeText));
  // The informative text has a label of its own: plain text too, whatever
  // the style would guess from its content.
  for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Room for a paragraph or an error text without a column of short lines.
  if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    informative->setMinimumWidth(360);
  }

  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    // ActionRole for every button, so no standard meaning is attached; the stored index is what
    // showAlert reads back. The first button is the default, taken by Enter.
    QPushButton* button = box->addButton(qs(alert.buttons[i]), QMessageBox::ActionRole);
    button->setProperty("talvoIndex", static_cast<qulonglong>(i));
    if (i == 0) box->setDefaultButton(button);
  }

  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  // The field or list goes above the buttons, where the eye looks for it.
  auto addAccessory = [&](QWidget* accessory) {
    if (!grid) return;
    auto* buttons = box->findChild<QDialogButtonBox*>();
    // Say the button row sits in grid row 2: the accessory takes row 2 and the buttons move to row
    // 3. Without a button box in the grid, the accessory is appended as the last row.
    const int index = buttons ? grid->indexOf(buttons) : -1;
    if (index < 0) {
      grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount(), Qt::AlignHCenter);
      return;
    }
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    grid->removeWidget(buttons);
    grid->addWidget(accessory, row, column, 1, columnSpan, Qt::AlignHCenter);
    grid->addWidget(buttons, row + 1, column, rowSpan, columnSpan);
  };
  if (alert.textField) {
    auto* field = new QLineEdit(qs(*alert.textField), box);
    field->setObjectName(QStringLiteral("alertTextField"));
    field->setAlignment(Qt::AlignCenter);
    field->setFixedWidth(60);
    // Up to five digits and nothing else; empty text is allowed. The validator is the field's
    // child and goes with it.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), field));
    addAccessory(field);
  }
  // With both a field and a list, the field is inserted first, so the order reads field, list,
  // buttons.
  if (!alert.choices.empty()) {
    auto* combo = new QComboBox(box);
    combo->setObjectName(QStringLiteral("alertChoices"));
    combo->setEditable(false);
    combo->setMinimumWidth(300);
    for (const std::string& choice : alert.choices) combo->addItem(qs(choice));
    combo->setCurrentIndex(0);
    addAccessory(combo);
  }
  // Application-modal when the alert asks for it, or when there is no parent window to be modal
  // to.
  box->setWindowModality(alert.applicationModal || !parent ? Qt::ApplicationModal : Qt::WindowModal);
  return box;
}

void QtAlerts::showAlert(ShellAlert alert, std::function<void(const AlertAnswer&)> done) {
  // An application-modal alert gets no parent; any other gets the window from parent_, when that
  // function is set.
  QMessageBox* box = buildBox(alert, alert.applicationModal ? nullptr : parent_ ? parent_() : nullptr);
  // QPointer, so current() reads null once the box is deleted.
  current_ = box;
  QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)](int) {
    AlertAnswer answer;
    // When the box closes without a click, for example by Escape or the frame, answer.button keeps
    // AlertAnswer's default.
    if (QAbstractButton* clicked = box->clickedButton()) {
      answer.button = static_cast<std::size_t>(clicked->property("talvoIndex").toULongLong());
    }
    if (auto* field = box->findChild<QLineEdit*>(QStringLiteral("alertTextField"))) {
      answer.text = field->text().toStdString();
    }
    if (auto* combo = box->findChild<QComboBox*>(QStringLiteral("alertChoices"))) {
      // currentIndex is -1 for an empty list; it is clamped to 0.
      answer.choice = static_cast<std::size_t>(std::max(0, combo->currentIndex()));
    }
    done(answer);
  });
  // show(), not open(): open() would make every box modal to its window only.
  box->show();
}

}  // namespace talvo
