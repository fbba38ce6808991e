// The small widget helpers the settings window is built from: text sizes, labels, buttons, switches, fields,
// groups and rows, each carrying its title as its accessible name.
#pragma once

#include <QString>

class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kb::app::settings {

enum class TextSize { title2, body, callout, caption, caption2 };

// The system font's size stepped like the desktop's text styles.
void setTextSize(QWidget* widget, TextSize size);
// The placeholder colour, for secondary text.
void setSecondary(QWidget* widget);
// A wrapping plain-text label added to `layout`.
QLabel* text(QLayout* layout, TextSize size, bool secondary, const QString& content = {});
// Sets the label's text and accessible name.
void setText(QLabel* label, const QString& content);
QPushButton* button(QLayout* layout, const QString& title);
QCheckBox* toggle(QLayout* layout, const QString& title);
QLineEdit* field(QLayout* layout, const QString& title);
// A titled group; `layout` receives its vertical layout.
QGroupBox* group(const QString& title, QVBoxLayout** layout);
// A horizontal row added to `layout`; `holder` (optional) receives the row's widget.
QHBoxLayout* row(QVBoxLayout* layout, QWidget** holder = nullptr);
// Brings a field or a switch to the value without sending its change signal.
void follow(QLineEdit* edit, const QString& value);
void follow(QCheckBox* checkBox, bool value);

}  // namespace kb::app::settings
