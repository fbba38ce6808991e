/*
 * Assembles a companion model with a real helper supervisor and a simulated music source, so that
 * end-to-end runs can drive them in one process. Settings, private directory and storage key
 * belong to the rig and come from its options or are made on the spot. Construction wires the
 * parts together, start() launches the helper, and waitFor() turns the event loop until a
 * condition holds. The free functions produce and replace the script that describes the simulated
 * player.
 */
#include "e2e_companion_rig.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QThread>

#include "model/settings_preferences.h"
#include "music/native_music_controller.h"
#include "music/source/default_music_access.h"
#include "supervisor/helper_supervisor.h"

namespace kb::companion::testing {

using model::Clipboard;
using model::CompanionModel;
using model::SettingsPreferences;
using music::NativeMusicController;
using protocol::JSONObject;
using supervisor::HelperSupervisor;

namespace {

// The diagnostics copy is not part of these runs.
class NoClipboard : public Clipboard {
 public:
  void clear() override {}
  void setText(const QString&) override {}
};

// The supervisor, with a look at what the model sends.
class WatchedSupervisor : public HelperSupervisor {
 public:
  WatchedSupervisor(const QString& executable, const QString& directory, StorageKeyProvider storageKey,
                    std::function<void(const QString&, const JSONObject&)> watch)
      : HelperSupervisor(executable, directory, std::move(storageKey)), watch_(std::move(watch)) {}
  // The watcher runs before the message is forwarded, so it sees each attempt whatever the
  // outcome, and payload is still intact for the base class.
  void send(const QString& type, const JSONObject& payload, Completion completion) override {
    if (watch_) watch_(type, payload);
    HelperSupervisor::send(type, payload, std::move(completion));
  }

 private:
  std::function<void(const QString&, const JSONObject&)> watch_;
};

QString randomKeyHex() {
  QByteArray key(32, '\0');
  // fillRange counts 32-bit words, so 32 bytes are 8 words; the hex result has 64 characters.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), key.size() / 4);
  return QString::fromLatin1(key.toHex());
}

}  // namespace

// The ids derive from trackId: 26 gives the persistentID "000000000000001A" and the databaseID
// 1026. JSON numbers are doubles, so ids stay exact only up to 2^53.
QByteArray musicScript(qint64 trackId, const QString& name, double durationSeconds, double positionSeconds,
                       bool playing) {
  const QJsonObject track{{"id", double(trackId)},
                          {"persistentID", QStringLiteral("%1").arg(trackId, 16, 16, QLatin1Char('0')).toUpper()},
                          {"databaseID", double(1000 + trackId)},
                          {"name", name},
                          {"artist", QStringLiteral("Simulated Artist")},
                          {"album", QStringLiteral("Simulated Album")},
                          {"duration", durationSeconds},
                          {"artwork", QJsonObject{{"width", 64}, {"height", 64}, {"color", "#884422"}}}};
  const QJsonObject entry{
      {"at", 0}, {"state", playing ? "playing" : "paused"}, {"track", double(trackId)}, {"position", positionSeconds}};
  const QJsonObject script{
      {"running", true}, {"permission", "allowed"}, {"tracks", QJsonArray{track}}, {"timeline", QJsonArray{entry}}};
  return QJsonDocument(script).toJson();
}

// QSaveFile writes to a temporary file and renames it on commit, so a reader finds either the old
// script or the new one, never half of one. On a short write commit is skipped and the old file
// stays.
bool replaceFile(const QString& path, const QByteArray& content) {
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}

struct CompanionRig::Parts {
  // The key is drawn once, when the lambda is created, so repeated requests within one rig get the
  // same key, while another rig gets a different one.
  explicit Parts(const RigOptions& o)
      : preferences(QDir(o.workDirectory).filePath(QStringLiteral("preferences.conf"))),
        supervisor(
            o.connector, privateDirectory(o.workDirectory),
            [key = randomKeyHex()](storage::KeyCallback<QStringList> done) { done(QStringList{key}); }, o.onSend),
        controller(std::shared_ptr<music::MusicAccess>(music::source::makeSimulatedMusicAccess(o.simulationScript))) {
    // Preferences are filled in before the model is built, so its constructor already sees the
    // values of this run.
    preferences.setText(QStringLiteral("bridgeOrigin"), o.bridgeOrigin);
    preferences.setText(QStringLiteral("roonHost"), o.roonHost);
    preferences.setBoolean(QStringLiteral("appleMusicEnabled"), o.appleMusicEnabled);
    preferences.setBoolean(QStringLiteral("roonEnabled"), o.roonEnabled);
    model = std::make_unique<CompanionModel>(supervisor, controller, preferences, clipboard);
  }
  // Static because it is called from the initializer list, before the object is complete. The
  // permissions are set explicitly to owner only, whatever the umask left on the new directory.
  static QString privateDirectory(const QString& work) {
    const QString path = QDir(work).filePath(QStringLiteral("private"));
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  }

  SettingsPreferences preferences;
  NoClipboard clipboard;
  WatchedSupervisor supervisor;
  NativeMusicController controller;
  // Declared last so that it is destroyed first, while the supervisor, controller, preferences and
  // clipboard passed to it still exist.
  std::unique_ptr<CompanionModel> model;
};

CompanionRig::CompanionRig(const RigOptions& options) : parts_(std::make_unique<Parts>(options)) {}

CompanionRig::~CompanionRig() {
  // Also runs after an explicit shutdown(), so the model must accept a second call.
  if (parts_->model) parts_->model->shutdown();
}

void CompanionRig::start() { parts_->supervisor.launch(); }

void CompanionRig::shutdown() { parts_->model->shutdown(); }

CompanionModel& CompanionRig::model() { return *parts_->model; }

HelperSupervisor& CompanionRig::supervisor() { return parts_->supervisor; }

qint64 CompanionRig::connectorPid() const { return parts_->supervisor.processId(); }

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit. It must be called on the thread whose events the rig depends on.
bool CompanionRig::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is pending; the short sleep keeps the loop from
    // spinning.
    QThread::msleep(5);
  }
  return true;
}

}  // namespace kb::companion::testing
