// The settings window: the settings view in a fixed, titled window.
#pragma once

#include <QWidget>

#include "app/settings/settings_view.h"

namespace kb::app::settings {

// The top-level window: fixed 560 × 620, titled "KestrelBox Companion", the view in a scroll area. Its owner
// decides whether closing hides or deletes it.
class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  SettingsWindow(model::CompanionModel& model, ConnectorView& connector, platform::LoginItemService& loginItems,
                 SettingsView::UrlOpener openUrl = {}, QString loginNotice = {}, QWidget* parent = nullptr);

  SettingsView* view() const { return view_; }

 private:
  SettingsView* view_;
};

}  // namespace kb::app::settings
