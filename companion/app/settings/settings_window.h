// The settings window: the settings view in a fixed, titled window.
#pragma once

#include <QWidget>

#include "app/settings/settings_view.h"

class QScrollArea;

namespace kb::app::settings {

// The top-level window: 560 × 620 (less where the screen is smaller), titled "KestrelBox Companion", the view in
// a scroll area that brings the notice and the discovery sentence into view when they change. Escape closes it.
// Its owner decides whether closing hides or deletes it.
class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr QSize kSize{560, 620};
  // Room kept for the title bar the window manager adds, which is not known before the window is shown.
  static constexpr int kTitleBarAllowance = 40;

  SettingsWindow(model::CompanionModel& model, ConnectorView& connector, platform::LoginItemService& loginItems,
                 SettingsView::UrlOpener openUrl = {}, QString loginNotice = {}, QWidget* parent = nullptr);

  SettingsView* view() const { return view_; }
  QScrollArea* scrollArea() const { return scroll_; }

  // Sizes the window to fit `available` (a screen's available area, in its logical pixels) and places it in the
  // middle of it, its title bar inside.
  void fitTo(const QRect& available);

 private:
  // Scrolls `label` into view once the layout has taken its new text.
  void reveal(QWidget* label);

  SettingsView* view_;
  QScrollArea* scroll_;
};

}  // namespace kb::app::settings
