// What start-up creates and owns: the supervisor and its view, the music access and controller, preferences, clipboard
// and model.
#pragma once

#include <QString>
#include <memory>

#include "app/settings/connector_view.h"

namespace kb::music {
class MusicAccess;
class NativeMusicController;
}  // namespace kb::music
namespace kb::model {
class CompanionModel;
class SettingsPreferences;
}  // namespace kb::model
namespace kb::supervisor {
class HelperSupervisor;
}

namespace kb::app {

class SystemClipboard;

// The supervisor as the window and the tray read it.
class SupervisorView : public settings::ConnectorView {
  Q_OBJECT
 public:
  explicit SupervisorView(supervisor::HelperSupervisor& supervisor, QObject* parent = nullptr);
  QString message() const override;
  bool ready() const override;
  protocol::JSONObject status() const override;
  void reconnect() override;
  bool givenUp() const override;
  bool keyUnavailable() const override;

 private:
  supervisor::HelperSupervisor& supervisor_;
};

// What the start-up creates, in its order: supervisor, music access and controller, preferences, model. Members
// are destroyed in the reverse order, the model first.
struct Runtime {
  // `executable` is the connector, `directory` the private directory.
  Runtime(const QString& executable, const QString& directory);
  ~Runtime();

  std::unique_ptr<supervisor::HelperSupervisor> supervisor;
  std::unique_ptr<SupervisorView> connectorView;
  std::shared_ptr<music::MusicAccess> access;
  std::unique_ptr<music::NativeMusicController> controller;
  std::unique_ptr<model::SettingsPreferences> preferences;
  std::unique_ptr<SystemClipboard> clipboard;
  std::unique_ptr<model::CompanionModel> model;

  // Starts the connector.
  void launch();
};

}  // namespace kb::app
