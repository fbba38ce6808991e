/*
 * Builds the companion's long-lived objects and links them by reference. The Runtime constructor
 * makes the supervisor first, because its view and the model both refer to it, and the model last,
 * because it takes the supervisor, controller, preferences and clipboard. SupervisorView holds no
 * state: reads and reconnect() go straight to the supervisor, and its signals are passed on.
 * launch() is a separate step, so listeners can connect to the view before the connector is
 * started.
 */
#include "app/app_runtime.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcessEnvironment>

#include "model/companion_model.h"
#include "model/settings_preferences.h"
#include "music/native_music_controller.h"
#include "music/source/default_music_access.h"
#include "supervisor/helper_supervisor.h"

namespace kb::app {

using settings::ConnectorView;

// The desktop's clipboard.
class SystemClipboard : public model::Clipboard {
 public:
  void clear() override { QGuiApplication::clipboard()->clear(); }
  void setText(const QString& text) override { QGuiApplication::clipboard()->setText(text); }
};

SupervisorView::SupervisorView(supervisor::HelperSupervisor& supervisor, QObject* parent)
    : ConnectorView(parent), supervisor_(supervisor) {
  // Signal-to-signal connections: the view re-emits without a slot of its own. The view's signals
  // carry no value, so a receiver calls the getters below to learn what changed.
  connect(&supervisor_, &supervisor::HelperSupervisor::messageChanged, this, &ConnectorView::messageChanged);
  connect(&supervisor_, &supervisor::HelperSupervisor::readyChanged, this, &ConnectorView::readyChanged);
  connect(&supervisor_, &supervisor::HelperSupervisor::statusChanged, this, &ConnectorView::statusChanged);
}

QString SupervisorView::message() const { return supervisor_.message(); }
bool SupervisorView::ready() const { return supervisor_.ready(); }
protocol::JSONObject SupervisorView::status() const { return supervisor_.status(); }
void SupervisorView::reconnect() { supervisor_.reconnect(); }
bool SupervisorView::givenUp() const { return supervisor_.givenUp(); }
bool SupervisorView::keyUnavailable() const { return supervisor_.keyUnavailable(); }

Runtime::Runtime(const QString& executable, const QString& directory) {
  // No key provider: the supervisor's Secret Service provider is used.
  supervisor = std::make_unique<supervisor::HelperSupervisor>(executable, directory);
  connectorView = std::make_unique<SupervisorView>(*supervisor);
  // The simulated Music app when KESTRELBOX_MUSIC_SIMULATION names a script, else the desktop's MPRIS players.
  access = music::source::makeMusicAccess(QProcessEnvironment::systemEnvironment());
  controller = std::make_unique<music::NativeMusicController>(access);
  preferences = std::make_unique<model::SettingsPreferences>();
  clipboard = std::make_unique<SystemClipboard>();
  model = std::make_unique<model::CompanionModel>(*supervisor, *controller, *preferences, *clipboard);
}

// Defined here because the header only forward-declares the owned types, and unique_ptr needs the
// complete type to delete them.
Runtime::~Runtime() = default;

void Runtime::launch() { supervisor->launch(); }

}  // namespace kb::app
