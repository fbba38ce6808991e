// The settings window: the settings view in a fixed, titled window that only hides when closed.
#pragma once

#include <QWidget>

#include "app/settings/settings_view.h"

namespace kb::app::settings {

// The top-level window: fixed 560 × 620, titled "KestrelBox Companion", the view in a scroll area. Closing
// it only hides it.
class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  SettingsWindow(model::CompanionModel& model, ConnectorView& connector, platform::LoginItemService& loginItems,
                 SettingsView::UrlOpener openUrl = {}, QWidget* parent = nullptr);

  SettingsView* view() const { return view_; }

 private:
  SettingsView* view_;
};

}  // namespace kb::app::settings
