/*
 * Builds the companion's object graph and starts the connector. The constructor joins the
 * supervisor and the music controller to the model through two ports, while SupervisorView offers
 * the supervisor's state and signals to the interface. Views and ports hold references, so what
 * they refer to has to exist first and outlive them. Nothing runs the connector until launch is
 * called.
 */
#include "KestrelBoxCompanion/app_runtime.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcessEnvironment>

#include "CompanionCore/MusicAdapter/default_music_access.h"
#include "CompanionCore/MusicAdapter/music_error.h"
#include "CompanionCore/companion_model.h"
#include "CompanionCore/helper_supervisor.h"
#include "CompanionCore/native_music_controller.h"
#include "CompanionCore/settings_preferences.h"
#include "KestrelBoxCompanion/model_ports.h"

namespace kb::app {

// The desktop's clipboard.
class SystemClipboard : public companion::Clipboard {
 public:
  void clear() override { QGuiApplication::clipboard()->clear(); }
  void setText(const QString& text) override { QGuiApplication::clipboard()->setText(text); }
};

namespace {

// Stands in when this system offers no music player access: every reading reports the player as unavailable.
class NoMusicAccess : public music::MusicAccess {
 public:
  void requestAuthorization() override { fail(); }
  companion::JSONObject snapshot() override { fail(); }
  std::optional<companion::JSONObject> artworkSnapshot() override { fail(); }
  bool favorite(const QString&) override { fail(); }
  using MusicAccess::favorite;
  bool setFavorite(const QString&, bool, const music::Admission&) override { fail(); }

 private:
  // Being noreturn, this lets the overrides above that return a value consist of the bare call,
  // with no made-up result after it.
  [[noreturn]] static void fail() { throw music::MusicError::failure(music::code::musicUnavailable); }
};

}  // namespace

SupervisorView::SupervisorView(companion::HelperSupervisor& supervisor, QObject* parent)
    : HelperView(parent), supervisor_(supervisor) {
  // Signals are passed on signal to signal, and the getters below read the supervisor at call
  // time, so the view holds no copy that could go stale.
  connect(&supervisor_, &companion::HelperSupervisor::messageChanged, this, &HelperView::messageChanged);
  connect(&supervisor_, &companion::HelperSupervisor::readyChanged, this, &HelperView::readyChanged);
  connect(&supervisor_, &companion::HelperSupervisor::statusChanged, this, &HelperView::statusChanged);
}

QString SupervisorView::message() const { return supervisor_.message(); }
bool SupervisorView::ready() const { return supervisor_.ready(); }
companion::JSONObject SupervisorView::status() const { return supervisor_.status(); }
void SupervisorView::reconnect() { supervisor_.reconnect(); }

Runtime::Runtime(const QString& executable, const QString& directory) {
  // No key provider: the supervisor's Secret Service provider is used.
  supervisor = std::make_unique<companion::HelperSupervisor>(executable, directory);
  helperView = std::make_unique<SupervisorView>(*supervisor);
  helperPort = std::make_unique<SupervisorPort>(*supervisor);
  access = music::makeMusicAccess(QProcessEnvironment::systemEnvironment());
  if (!access) {
    qWarning("no music player access on this system; the Music source stays offline");
    access = std::make_shared<NoMusicAccess>();
  }
  controller = std::make_unique<companion::NativeMusicController>(access);
  musicPort = std::make_unique<ControllerPort>(*controller);
  preferences = std::make_unique<companion::SettingsPreferences>();
  clipboard = std::make_unique<SystemClipboard>();
  // Built last, because it takes references to both ports, the preferences and the clipboard.
  model = std::make_unique<companion::CompanionModel>(*helperPort, *musicPort, *preferences, *clipboard);
}

// Defaulted here, where the types held by the unique_ptr members are complete, as deleting them
// requires.
Runtime::~Runtime() = default;

void Runtime::launch() { supervisor->launch(); }

}  // namespace kb::app
