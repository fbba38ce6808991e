/*
 * Builds the widgets of the settings window in one style and later brings them in line with
 * changed values. The builders add each new widget to the layout passed in, whose widget then owns
 * it; a group is returned without a parent, for the caller to place. Button, switch and group
 * titles are escaped for display, while object names and accessible names keep the raw title.
 */
#include "app/settings/settings_widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/tray/tray_menu.h"

namespace kb::app::settings {

using tray::mnemonicSafe;

void setTextSize(QWidget* widget, TextSize size) {
  QFont font = widget->font();
  const qreal system = QApplication::font().pointSizeF();
  // A font sized in pixels reports a point size of -1, so 10 stands in; title2 is then 16 points
  // and caption 8.5.
  const qreal base = system > 0 ? system : 10;
  switch (size) {
    case TextSize::title2:
      font.setPointSizeF(base + 6);
      break;
    case TextSize::body:
      font.setPointSizeF(base);
      break;
    case TextSize::callout:
      font.setPointSizeF(base - 0.5);
      break;
    case TextSize::caption:
      // With a base of 8 the step would give 6.5, so the floor holds it at 7 points.
      font.setPointSizeF(qMax(7.0, base - 1.5));
      break;
    case TextSize::caption2:
      font.setPointSizeF(qMax(7.0, base - 2));
      break;
  }
  widget->setFont(font);
}

void setSecondary(QWidget* widget) {
  QPalette palette = widget->palette();
  // A label draws plain text in the WindowText role, so that is the role to replace.
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  widget->setPalette(palette);
}

QLabel* text(QLayout* layout, TextSize size, bool secondary, const QString& content) {
  auto* label = new QLabel(content);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAccessibleName(content);
  setTextSize(label, size);
  if (secondary) setSecondary(label);
  layout->addWidget(label);
  return label;
}

void setText(QLabel* label, const QString& content) {
  if (label->text() != content) label->setText(content);
  label->setAccessibleName(content);
}

QPushButton* button(QLayout* layout, const QString& title) {
  auto* pushButton = new QPushButton(mnemonicSafe(title));
  pushButton->setObjectName(title);
  pushButton->setAccessibleName(title);
  // Inside a dialog a push button is auto-default unless told otherwise, and Enter could then
  // press it.
  pushButton->setAutoDefault(false);
  layout->addWidget(pushButton);
  return pushButton;
}

QCheckBox* toggle(QLayout* layout, const QString& title) {
  auto* checkBox = new QCheckBox(mnemonicSafe(title));
  checkBox->setObjectName(title);
  checkBox->setAccessibleName(title);
  layout->addWidget(checkBox);
  return checkBox;
}

QLineEdit* field(QLayout* layout, const QString& title) {
  auto* edit = new QLineEdit;
  edit->setObjectName(title);
  edit->setPlaceholderText(title);
  edit->setAccessibleName(title);
  edit->setClearButtonEnabled(false);
  layout->addWidget(edit);
  return edit;
}

QGroupBox* group(const QString& title, QVBoxLayout** layout) {
  auto* box = new QGroupBox(mnemonicSafe(title));
  box->setObjectName(title);
  box->setAccessibleName(title);
  *layout = new QVBoxLayout(box);
  (*layout)->setSpacing(10);
  (*layout)->setContentsMargins(6, 6, 6, 6);
  (*layout)->setAlignment(Qt::AlignTop);
  return box;
}

QHBoxLayout* row(QVBoxLayout* layout, QWidget** holder) {
  auto* widget = new QWidget;
  auto* rowLayout = new QHBoxLayout(widget);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(widget);
  if (holder) *holder = widget;
  return rowLayout;
}

void follow(QLineEdit* edit, const QString& value) {
  // An equal text is left alone because setText moves the cursor to the end and drops the undo
  // history.
  if (edit->text() != value) edit->setText(value);
}

void follow(QCheckBox* checkBox, bool value) {
  if (checkBox->isChecked() != value) {
    // Without the blocker, a handler of toggled would run as if the user had clicked.
    const QSignalBlocker block(checkBox);
    checkBox->setChecked(value);
  }
}

}  // namespace kb::app::settings
