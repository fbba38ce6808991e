// AppDelegate: builds the companion at launch, answers the tray menu and shuts down cleanly.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

#include "app/tray/heart_icon.h"
#include "app/tray/tray_menu.h"
#include "model/tray_status.h"

class QMenu;
class QSystemTrayIcon;

namespace kb::model {
class CompanionModel;
}
namespace kb::storage {
class InstanceLock;
}
namespace kb::platform {
class LoginItemService;
class ShowSettingsListener;
class DesktopNotifications;
}  // namespace kb::platform
namespace kb::app::settings {
class SettingsWindow;
}

namespace kb::app {

struct Runtime;

// Builds the companion at launch (private directory and lock, supervisor, music controller, model, tray
// item), answers the tray menu, and ends the model cleanly when the application quits.
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  // The start-up. Returns the exit status when the application should end at once (another copy runs, or the
  // private directory is unusable); nothing when it should run.
  std::optional<int> applicationDidFinishLaunching();
  // Stops the music controller and the connector.
  void applicationWillTerminate();

  // The settings window while it is open; it is deleted when closed and built again by showSettings.
  settings::SettingsWindow* window() const;
  const tray::TrayMenuItems& menuItems() const { return menuItems_; }
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  // What the tray shows now.
  const model::TrayStatus& trayStatus() const { return trayStatus_; }

 public Q_SLOTS:
  void showAbout();
  void showSettings();
  void openKestrelBox();
  void openDownloads();
  void reconnect();
  void pauseConnector();
  void quit();

 private:
  void buildStatusItem();
  // The heart and the tooltip follow the supervisor and the model; entering a state only the user can end is
  // notified once.
  void updateStatusItem();
  // Sizes and places the settings window on the screen it opens on.
  void placeWindow();

  std::unique_ptr<storage::InstanceLock> lock_;
  std::unique_ptr<Runtime> runtime_;  // supervisor, music, preferences, model
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<QMenu> menu_;
  tray::TrayMenuItems menuItems_;
  std::unique_ptr<platform::LoginItemService> loginItems_;
  QPointer<settings::SettingsWindow> window_;
  // What the window shows beyond the model, kept while it is closed.
  QString loginNotice_;
  std::optional<tray::HeartState> heart_;
  model::TrayStatus trayStatus_;
  std::unique_ptr<platform::DesktopNotifications> notifications_;
  platform::ShowSettingsListener* listener_ = nullptr;
  bool terminated_ = false;
};

}  // namespace kb::app
