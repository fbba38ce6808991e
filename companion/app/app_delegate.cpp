#include "app/app_delegate.h"

#include <errno.h>
#include <sys/resource.h>

#include <cstring>
#include <utility>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <sys/ptrace.h>
#include <sys/types.h>
#endif

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>

#include "app/about_box.h"
#include "app/app_runtime.h"
#include "app/settings/settings_window.h"
#include "app/startup_alert.h"
#include "app/tray/heart_icon.h"
#include "model/companion_model.h"
#include "model/origin_validator.h"
#include "platform/desktop_notifications.h"
#include "platform/login_item.h"
#include "platform/show_settings_signal.h"
#include "storage/instance_lock.h"
#include "storage/private_storage.h"
#include "storage/storage_error.h"
#include "supervisor/helper_supervisor.h"

namespace kb::app {

using platform::AutostartEntry;
using platform::postShowSettings;
using platform::ShowSettingsListener;
using settings::ConnectorView;
using settings::SettingsWindow;
using tray::buildTrayMenu;
using tray::heartIcon;
using tray::setStatusLine;

namespace {

// The storage key passes through this process: no core file, and (on Linux) no ptrace or /proc/<pid>/mem for the
// user's other processes, as for the connector.
void keepOutOfDumps() {
#if defined(__linux__)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) qWarning("cannot keep out of core dumps: %s", std::strerror(errno));
#else
  struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) qWarning("cannot keep out of core dumps: %s", std::strerror(errno));
#if defined(__APPLE__)
  if (::ptrace(PT_DENY_ATTACH, 0, nullptr, 0) != 0) qWarning("cannot deny debuggers: %s", std::strerror(errno));
#endif
#endif
}

int privateSettingsFailed(const char* why) {
  qWarning("private directory: %s", why);
  // The path the directory has or would have, so the user knows where to look.
  const QString path = storage::PrivateStorage::configBase() + u'/' + QLatin1String(storage::PrivateStorage::kName);
  privateSettingsAlert(path)->exec();
  return 1;
}

}  // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

AppDelegate::~AppDelegate() {
  applicationWillTerminate();
  delete window_.data();
}

std::optional<int> AppDelegate::applicationDidFinishLaunching() {
  // Before any path is looked up or the key is fetched.
  keepOutOfDumps();
  storage::PrivateStorage::ignoreRelativeXdgVariables();
  // The application has no main window; closing the settings leaves it in the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  QString directory;
  try {
    directory = storage::PrivateStorage::directory();
    lock_ = std::make_unique<storage::InstanceLock>(directory);
  } catch (const storage::StorageError& error) {
    if (error.kind() == storage::StorageError::Case::alreadyRunning) {
      // The running copy shows its settings; this one ends quietly.
      if (!postShowSettings()) qWarning("another copy is running, but the session bus did not take showSettings");
      return 0;
    }
    return privateSettingsFailed(error.what());
  } catch (const std::exception& error) {
    return privateSettingsFailed(error.what());
  }

  runtime_ = std::make_unique<Runtime>(supervisor::HelperSupervisor::bundledExecutable(), directory);

  buildStatusItem();

  ConnectorView* connectorView = runtime_->connectorView.get();
  QObject::connect(connectorView, &ConnectorView::messageChanged, this, [this] {
    const QString message = runtime_->connectorView->message();
    setStatusLine(menuItems_.statusLine, message);
    qInfo("status: %s", qUtf8Printable(message));
    updateStatusItem();
  });
  QObject::connect(connectorView, &ConnectorView::readyChanged, this, &AppDelegate::updateStatusItem);
  QObject::connect(connectorView, &ConnectorView::statusChanged, this, &AppDelegate::updateStatusItem);
  QObject::connect(runtime_->model.get(), &model::CompanionModel::pausedChanged, this, &AppDelegate::updateStatusItem);
  QObject::connect(runtime_->model.get(), &model::CompanionModel::nowPlayingChanged, this,
                   &AppDelegate::updateStatusItem);

  listener_ = new ShowSettingsListener(QDBusConnection::sessionBus(), this);
  if (!listener_->isListening()) qWarning("no session bus: a second launch cannot bring the settings forward");
  QObject::connect(listener_, &ShowSettingsListener::showSettingsRequested, this, &AppDelegate::showSettings);

  runtime_->launch();

  QSettings preferences;
  if (!preferences.value("openedSettings").toBool()) {
    showSettings();
    preferences.setValue("openedSettings", true);
  } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Without a tray there is nothing else to show; launching again brings the window back.
    showSettings();
  }
  return std::nullopt;
}

void AppDelegate::buildStatusItem() {
  menu_ = std::make_unique<QMenu>();
  menu_->setAccessibleName("KestrelBox Companion");
  menuItems_ = buildTrayMenu(menu_.get(), runtime_->connectorView->message());
  connect(menuItems_.about, &QAction::triggered, this, &AppDelegate::showAbout);
  connect(menuItems_.settings, &QAction::triggered, this, &AppDelegate::showSettings);
  connect(menuItems_.openKestrelBox, &QAction::triggered, this, &AppDelegate::openKestrelBox);
  connect(menuItems_.checkForUpdates, &QAction::triggered, this, &AppDelegate::openDownloads);
  connect(menuItems_.reconnect, &QAction::triggered, this, &AppDelegate::reconnect);
  connect(menuItems_.pauseConnector, &QAction::triggered, this, &AppDelegate::pauseConnector);
  connect(menuItems_.quit, &QAction::triggered, this, &AppDelegate::quit);

  notifications_ = std::make_unique<platform::DesktopNotifications>();
  connect(notifications_.get(), &platform::DesktopNotifications::clicked, this, &AppDelegate::showSettings);

  statusItem_ = std::make_unique<QSystemTrayIcon>();
  updateStatusItem();
  statusItem_->setContextMenu(menu_.get());
  // A click on the heart opens the same menu, as a right click does.
  connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  statusItem_->show();
}

void AppDelegate::updateStatusItem() {
  if (!statusItem_) return;
  const ConnectorView& connector = *runtime_->connectorView;
  const model::CompanionModel& model = *runtime_->model;
  model::TrayInput input;
  input.ready = connector.ready();
  input.message = connector.message();
  input.givenUp = connector.givenUp();
  input.keyringUnavailable = connector.keyUnavailable();
  input.paused = model.paused();
  input.status = connector.status();
  input.playing = model.nowPlaying();
  const model::TrayStatus status = model::trayStatus(input);
  const model::TrayStatus before = std::exchange(trayStatus_, status);
  const tray::HeartState heart = status.sharing ? tray::HeartState::filled : tray::HeartState::hollow;
  // A new icon or tooltip only when it changes: the status is read again every few seconds.
  if (heart_ != heart) {
    heart_ = heart;
    statusItem_->setIcon(heartIcon(heart));
  }
  const QString toolTip = status.toolTip();
  if (statusItem_->toolTip() != toolTip) statusItem_->setToolTip(toolTip);
  // Once per entry into a state only the user can end (another cause, such as the terms after a pairing, is
  // another state); states that mend themselves say nothing.
  if (status.attention != model::Attention::none &&
      (status.attention != before.attention || status.line != before.line)) {
    qInfo("notified: %s", qUtf8Printable(status.line));
    notifications_->show(status.line);
  }
}

void AppDelegate::placeWindow() {
  const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) window_->fitTo(screen->availableGeometry());
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_ || !runtime_) return;
  terminated_ = true;
  runtime_->model->shutdown();
}

SettingsWindow* AppDelegate::window() const { return window_.data(); }

void AppDelegate::showAbout() { showAboutBox(aboutInfo()); }

void AppDelegate::showSettings() {
  if (!runtime_) return;
  if (!window_) {
    if (!loginItems_)
      loginItems_ =
          std::make_unique<AutostartEntry>(AutostartEntry::defaultFile(), QCoreApplication::applicationFilePath());
    // Deleted when closed (a closed window costs its widgets' memory for nothing); built again on demand.
    window_ = new SettingsWindow(*runtime_->model, *runtime_->connectorView, *loginItems_, {}, loginNotice_);
    window_->setAttribute(Qt::WA_DeleteOnClose);
    connect(window_->view(), &settings::SettingsView::loginNoticeChanged, this,
            [this](const QString& notice) { loginNotice_ = notice; });
    // The window's shortcuts match the menu's.
    window_->addAction(menuItems_.settings);
    window_->addAction(menuItems_.quit);
    placeWindow();
  }
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
  qInfo("settings window shown");
}

void AppDelegate::openKestrelBox() {
  if (!runtime_) return;
  if (const std::optional<QUrl> url = model::OriginValidator::validate(runtime_->model->bridgeOrigin()))
    QDesktopServices::openUrl(*url);
}

void AppDelegate::openDownloads() { QDesktopServices::openUrl(downloadsPage(aboutInfo().webOrigin)); }

void AppDelegate::reconnect() {
  if (runtime_) runtime_->connectorView->reconnect();
}

void AppDelegate::pauseConnector() {
  if (runtime_) runtime_->model->stop();
}

void AppDelegate::quit() { QCoreApplication::quit(); }

}  // namespace kb::app
