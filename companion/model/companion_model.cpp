/*
 * Mediates between the settings the user edits, a connector reached by requests and replies, and a
 * music source. Connecting, pairing, pausing and resetting each call newTransaction, which stops
 * the music and changes controlGeneration_, so that a late reply to an earlier configure, pair,
 * start or resetRoon is dropped. The usual path is connect, sendStart, startConnector and
 * startMusic, whose readings pass through takeSnapshot back to the connector. Discovery and music
 * authorization have ids of their own, so they can overlap with control actions. Callbacks hold a
 * QPointer because the model may be destroyed before they run.
 */
#include "model/companion_model.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QSysInfo>
#include <QThread>
#include <utility>

#include "model/origin_validator.h"
#include "model/status_texts.h"
#include "platform/texts.h"

Q_LOGGING_CATEGORY(discoveryLog, "com.marrowgate.kestrelbox.companion.discovery")

namespace kb::model {

using music::MusicPort;
using platform::shows;
using platform::Text;
using platform::text;
using protocol::Envelope;
using protocol::JSONObject;
using protocol::JSONValue;
using supervisor::ConnectorPort;
using supervisor::ReplyHandler;

namespace {

const QString kOriginSentence = QStringLiteral("Enter an HTTPS origin without a path, credentials, or query.");
// The connector's own sentence for a host it does not accept.
const QString kHostSentence = QStringLiteral("Roon host must be host:port");
const QString kPairFirst = QStringLiteral(
    "Pair this companion with KestrelBox to connect. Your existing pairing is kept until replacement succeeds.");

// Runs f on the main thread later, and only if the model still exists then.
template <class F>
void onMainThread(QPointer<CompanionModel> weak, F f) {
  // The call is queued on the application object, which does not depend on the model's lifetime.
  // The pointer is tested inside the queued call, because a test made earlier would leave time for
  // the model to go before f ran.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [weak, f = std::move(f)]() mutable {
        if (CompanionModel* model = weak.data()) f(*model);
      },
      Qt::QueuedConnection);
}

// No reply, no "ok" and an "ok" other than true all count as failure.
bool succeeded(const std::optional<Envelope>& reply) {
  if (!reply) return false;
  auto it = reply->payload.find(QStringLiteral("ok"));
  return it != reply->payload.end() && it.value().boolean() == true;
}

// The failure code of a reply; "failed" when there is none.
QString failureCode(const std::optional<Envelope>& reply) {
  if (!reply) return QStringLiteral("failed");
  return reply->payload.value(QStringLiteral("code")).string().value_or(QStringLiteral("failed"));
}

std::optional<JSONObject> dataOf(const std::optional<Envelope>& reply) {
  if (!reply) return std::nullopt;
  return reply->payload.value(QStringLiteral("data")).object();
}

// "/a/b//" becomes "a/b": slashes go from both ends, and those inside stay.
QString trimSlashes(QString text) {
  while (text.startsWith(u'/')) text.remove(0, 1);
  while (text.endsWith(u'/')) text.chop(1);
  return text;
}

}  // namespace

BuildInfo BuildInfo::current() {
  // An empty version would leave a gap in the diagnostics heading, so it reads "unknown".
  auto orUnknown = [](QString text) { return text.isEmpty() ? QStringLiteral("unknown") : text; };
  return BuildInfo{orUnknown(QStringLiteral(KB_COMPANION_SHORT_VERSION)),
                   orUnknown(QStringLiteral(KB_COMPANION_BUILD_VERSION)), QSysInfo::prettyProductName()};
}

QString CompanionModel::defaultBridgeOrigin() { return QStringLiteral(KB_DEFAULT_BRIDGE_ORIGIN); }

CompanionModel::CompanionModel(ConnectorPort& connector, MusicPort& music, Preferences& preferences,
                               Clipboard& clipboard, DiscoveryRequest discoveryRequest, BuildInfo build,
                               QObject* parent)
    : QObject(parent),
      connector_(connector),
      music_(music),
      preferences_(preferences),
      clipboard_(clipboard),
      discoveryRequest_(std::move(discoveryRequest)),
      build_(std::move(build)),
      musicState_(text(Text::waitingForPlayer)),
      controlGeneration_(QUuid::createUuid()),
      discoveryGeneration_(QUuid::createUuid()) {
  if (!discoveryRequest_) {
    // Without a caller's own request, discovery goes to the connector. The stored function holds a
    // plain pointer, so the connector must outlive it.
    ConnectorPort* h = &connector_;
    discoveryRequest_ = [h](ReplyHandler reply) { h->send(QStringLiteral("discoverRoon"), {}, std::move(reply)); };
  }
  bridgeOrigin_ = preferences_.text(QStringLiteral("bridgeOrigin")).value_or(defaultBridgeOrigin());
  roonHost_ = preferences_.text(QStringLiteral("roonHost")).value_or(QString());
  // On a first run, with nothing stored, player sharing is off and Roon is on.
  appleMusicEnabled_ = preferences_.boolean(QStringLiteral("appleMusicEnabled")).value_or(false);
  roonEnabled_ = preferences_.boolean(QStringLiteral("roonEnabled")).value_or(true);

  QPointer<CompanionModel> weak(this);
  // The destructor does not take these handlers back, so each one checks the weak pointer before
  // it calls the model.
  connector_.setOnReady([weak] {
    if (weak) weak->onReady();
  });
  connector_.setOnUnavailable([weak] {
    if (weak) weak->onUnavailable();
  });
  connector_.setOnNativeCommand([weak](const Envelope& command) {
    if (weak) weak->onNativeCommand(command);
  });
}

CompanionModel::~CompanionModel() = default;

// An equal value emits nothing, here and in the setters below, so a view that writes back what it
// was just shown starts no new round of signals. The origin is not saved here; connect does that
// once the connector has accepted it.
void CompanionModel::setBridgeOrigin(const QString& value) {
  if (bridgeOrigin_ == value) return;
  bridgeOrigin_ = value;
  Q_EMIT bridgeOriginChanged();
}

void CompanionModel::setRoonHost(const QString& value) {
  if (roonHost_ == value) return;
  roonHost_ = value;
  Q_EMIT roonHostChanged();
}

void CompanionModel::setPairingCode(const QString& value) {
  if (pairingCode_ == value) return;
  pairingCode_ = value;
  Q_EMIT pairingCodeChanged();
}

void CompanionModel::setNotice(const QString& value) {
  if (notice_ == value) return;
  notice_ = value;
  Q_EMIT noticeChanged();
}

void CompanionModel::setMusicState(const QString& value) {
  if (musicState_ == value) return;
  musicState_ = value;
  Q_EMIT musicStateChanged();
}

void CompanionModel::setBusy(bool value) {
  if (busy_ == value) return;
  busy_ = value;
  Q_EMIT busyChanged();
}

void CompanionModel::setRoonDiscovery(RoonDiscoveryState value) {
  if (roonDiscovery_ == value) return;
  roonDiscovery_ = value;
  Q_EMIT roonDiscoveryChanged();
}

void CompanionModel::setPaused(bool value) {
  if (paused_ == value) return;
  paused_ = value;
  Q_EMIT pausedChanged();
}

void CompanionModel::setNowPlaying(std::optional<NowPlaying> value) {
  if (nowPlaying_ == value) return;
  nowPlaying_ = std::move(value);
  Q_EMIT nowPlayingChanged();
}

// Ends the current share before a control action begins. The new id makes pending replies stale,
// and the cleared publishing_ and nativeGeneration_ make onNativeCommand refuse commands until a
// new start succeeds. A caller that may have to restore the share must read publishing_ before
// calling this.
QUuid CompanionModel::newTransaction() {
  controlGeneration_ = QUuid::createUuid();
  publishing_ = false;
  nativeGeneration_.reset();
  music_.stop();
  setNowPlaying(std::nullopt);
  return controlGeneration_;
}

// Supervisor callbacks.

void CompanionModel::onReady() {
  localHelperAvailable_ = true;
  if (roonEnabled_ && !attemptedAutomaticDiscovery_ && roonHost_.trimmed().isEmpty()) {
    // Set before the search and not reset, so a connector that becomes ready again does not search
    // by itself a second time.
    attemptedAutomaticDiscovery_ = true;
    findRoonServer();
  }
  connect();
}

void CompanionModel::onUnavailable() {
  newTransaction();
  // The new transaction makes a pending configure or pair reply return before it clears busy_.
  // Unless that is done here, connect and pair would keep returning at once.
  setBusy(false);
  localHelperAvailable_ = false;
  // A search still under way must not overwrite the unavailable state with its late answer.
  discoveryGeneration_ = QUuid::createUuid();
  setRoonDiscovery(RoonDiscoveryState::unavailable);
}

void CompanionModel::onNativeCommand(const Envelope& command) {
  const std::optional<QString> run = command.payload.value(QStringLiteral("nativeGeneration")).string();
  // The command must name the run that the last start returned. If that start gave no id,
  // nativeGeneration_ is empty and the command is refused, even when it names no run either.
  if (appleMusicEnabled_ && publishing_ && connector_.ready() && nativeGeneration_ && run == nativeGeneration_) {
    QPointer<CompanionModel> weak(this);
    music_.command(command, [weak](Envelope result) {
      // The result is queued to the main thread before the connector is called, whatever thread
      // the music port answers on.
      onMainThread(weak, [result = std::move(result)](CompanionModel& model) { model.connector_.reply(result); });
    });
    return;
  }
  // A refused command is still answered, under its own id, and the answer repeats whichever of the
  // two generations the command carried.
  JSONObject payload{{QStringLiteral("ok"), JSONValue(false)},
                     {QStringLiteral("code"), JSONValue(QStringLiteral("native_bridge_unavailable"))}};
  for (const QString& key : {QStringLiteral("generation"), QStringLiteral("nativeGeneration")}) {
    auto it = command.payload.find(key);
    if (it != command.payload.end()) payload.insert(key, it.value());
  }
  connector_.reply(Envelope(command.id, QStringLiteral("nativeResult"), std::move(payload)));
}

// Control actions.

void CompanionModel::connect() {
  if (busy_) return;
  const std::optional<QUrl> origin = OriginValidator::validate(bridgeOrigin_.trimmed());
  if (!origin) {
    setNotice(kOriginSentence);
    return;
  }
  // The limit counts UTF-8 bytes, not characters: 300 two-byte letters make 600 bytes and are
  // refused, while exactly 512 bytes pass.
  if (roonHost_.toUtf8().size() > 512) {
    setNotice(kHostSentence);
    return;
  }
  setBusy(true);
  setNotice(QString());
  // Read first, because newTransaction clears publishing_.
  const bool wasPublishing = publishing_;
  const QUuid transaction = newTransaction();
  JSONObject payload{
      {QStringLiteral("bridgeOrigin"), JSONValue(trimSlashes(origin->toString(QUrl::FullyEncoded)))},
      {QStringLiteral("roonHost"), JSONValue(roonHost_)},
      {QStringLiteral("appleMusicEnabled"), JSONValue(appleMusicEnabled_)},
      {QStringLiteral("roonEnabled"), JSONValue(roonEnabled_)},
  };
  QPointer<CompanionModel> weak(this);
  connector_.send(QStringLiteral("configure"), payload,
                  [weak, transaction, wasPublishing](std::optional<Envelope> reply) {
                    // When stop or onUnavailable has ended this attempt, it has cleared busy_
                    // itself and a later connect may have set it again. A stale reply must
                    // therefore leave before touching it.
                    if (!weak || weak->controlGeneration_ != transaction) return;
                    CompanionModel& model = *weak;
                    model.setBusy(false);
                    if (succeeded(reply)) {
                      // Stored only once the connector has accepted them, so a refused origin or
                      // host does not return at the next launch.
                      model.preferences_.setText(QStringLiteral("bridgeOrigin"), model.bridgeOrigin_);
                      model.preferences_.setText(QStringLiteral("roonHost"), model.roonHost_);
                      model.sendStart(transaction);
                      return;
                    }
                    model.setNotice(model.connector_.describeFailure(failureCode(reply)));
                    // newTransaction stopped the music although the new settings were refused, so
                    // a share that was running before is brought back.
                    if (wasPublishing && model.connector_.ready()) model.resumeMusic(transaction);
                  });
}

// Carries on the transaction of the action that led here instead of opening a new one, so
// startConnector can tell whether another action has begun since.
void CompanionModel::sendStart(QUuid transaction) {
  // Starting the engine ends a pause.
  setPaused(false);
  QPointer<CompanionModel> weak(this);
  connector_.send(QStringLiteral("start"), {}, [weak, transaction](std::optional<Envelope> reply) {
    if (weak) weak->startConnector(transaction, reply);
  });
}

void CompanionModel::startConnector(QUuid transaction, const std::optional<Envelope>& reply) {
  if (controlGeneration_ != transaction) return;
  publishing_ = succeeded(reply);
  // Cleared first, so that a reply without an id cannot leave that of an earlier run in place.
  nativeGeneration_.reset();
  if (std::optional<JSONObject> data = dataOf(reply))
    nativeGeneration_ = data->value(QStringLiteral("nativeGeneration")).string();
  // The run id must be set by now: a reading can be taken at once, and takeSnapshot forwards it
  // only when the id is known.
  if (publishing_) startMusic();
  connector_.refreshStatus();
  if (!publishing_) setNotice(kPairFirst);
}

void CompanionModel::resumeMusic(QUuid transaction) {
  QPointer<CompanionModel> weak(this);
  // The outcome of the stop is ignored: the start follows a failed stop too, provided no other
  // action has begun meanwhile.
  connector_.send(QStringLiteral("stop"), {}, [weak, transaction](std::optional<Envelope>) {
    if (weak && weak->controlGeneration_ == transaction) weak->sendStart(transaction);
  });
}

void CompanionModel::startMusic() {
  // publishing_ is set only by a successful start, so switching the source on is not enough to
  // begin reading the player.
  if (!appleMusicEnabled_ || !publishing_ || !connector_.ready()) return;
  QPointer<CompanionModel> weak(this);
  music_.start([weak](JSONObject snapshot, QString player) {
    // A reading made on the main thread (an access that never blocks) is taken at once: no second wake-up.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
      if (CompanionModel* model = weak.data()) model->takeSnapshot(std::move(snapshot), player);
      return;
    }
    onMainThread(weak, [snapshot = std::move(snapshot), player = std::move(player)](CompanionModel& model) mutable {
      model.takeSnapshot(std::move(snapshot), player);
    });
  });
}

void CompanionModel::takeSnapshot(JSONObject snapshot, const QString& player) {
  const std::optional<QString> run = snapshot.value(QStringLiteral("generation")).string();
  // A queued reading can arrive after newTransaction has stopped the music, so its run is checked
  // against the music port's current one.
  if (!run || !music_.isCurrent(*run)) return;
  const std::optional<QString> code = snapshot.value(QStringLiteral("code")).string();
  // Where the OS asks no permission, a refusal shows as the state it leaves.
  if ((code == u"automation_required" || code == u"automation_denied") && shows(Text::automationState)) {
    setMusicState(text(Text::automationState));
  } else {
    setMusicState(
        musicStateLine(player, snapshot.value(QStringLiteral("state")).string().value_or(QStringLiteral("offline"))));
  }
  // Stays empty unless the state is "playing" and the track has both a name and an artist. A
  // paused track, or one without an artist, therefore clears the previous entry.
  std::optional<NowPlaying> playing;
  if (snapshot.value(QStringLiteral("state")) == JSONValue(QStringLiteral("playing"))) {
    if (const auto track = snapshot.value(QStringLiteral("track")).object()) {
      const std::optional<QString> title = track->value(QStringLiteral("name")).string();
      const std::optional<QString> artist = track->value(QStringLiteral("artist")).string();
      if (title && artist) playing = NowPlaying{player, *title, *artist};
    }
  }
  setNowPlaying(std::move(playing));
  // The texts above follow each current reading; only forwarding it needs a ready connector, a
  // successful start and a run id.
  if (connector_.ready() && publishing_ && nativeGeneration_) {
    // The snapshot's own "generation" names the music port's run. This added id names the
    // connector's run, the one onNativeCommand compares.
    snapshot.insert(QStringLiteral("nativeGeneration"), JSONValue(*nativeGeneration_));
    connector_.send(QStringLiteral("nativeSnapshot"), snapshot, {});
  }
}

void CompanionModel::pair(bool replace) {
  if (busy_) return;
  const QString code = pairingCode_.trimmed();
  if (code.isEmpty()) return;
  // The limit applies to the field as typed, in UTF-8 bytes with surrounding blanks included,
  // while the trimmed code is what gets sent.
  if (pairingCode_.toUtf8().size() > 128) {
    setNotice(QStringLiteral("That pairing code is too long."));
    return;
  }
  setBusy(true);
  const bool wasPublishing = publishing_;
  const QUuid transaction = newTransaction();
  // The field is emptied while the request is under way, so the typed text is kept for the failure
  // path.
  const QString typed = pairingCode_;
  setPairingCode(QString());
  JSONObject payload{{QStringLiteral("code"), JSONValue(code)}, {QStringLiteral("replace"), JSONValue(replace)}};
  QPointer<CompanionModel> weak(this);
  connector_.send(QStringLiteral("pair"), payload,
                  [weak, transaction, wasPublishing, typed](std::optional<Envelope> reply) {
    if (!weak || weak->controlGeneration_ != transaction) return;
    CompanionModel& model = *weak;
    model.setBusy(false);
    if (succeeded(reply)) {
      // If the start that follows fails, startConnector replaces this sentence with kPairFirst.
      model.setNotice(QStringLiteral("Paired. Enable your sources in KestrelBox Settings."));
      model.sendStart(transaction);
      return;
    }
    model.setNotice(model.connector_.describeFailure(failureCode(reply)));
    // The code is one-use at the service, not in the field: it comes back unless something new was typed.
    if (model.pairingCode_.isEmpty()) model.setPairingCode(typed);
    // As in connect, a failed attempt must not end a share that was running before it.
    if (wasPublishing && model.connector_.ready()) model.resumeMusic(transaction);
  });
}

void CompanionModel::stop() {
  newTransaction();
  // Pausing works even while busy_ is set. The pending reply is now stale and will not clear the
  // flag, so it is cleared here.
  setBusy(false);
  QPointer<CompanionModel> weak(this);
  connector_.send(QStringLiteral("stop"), {}, [weak](std::optional<Envelope>) {
    // This reply only asks for a fresh status, so it needs no transaction check.
    if (weak) weak->connector_.refreshStatus();
  });
  setNotice(QStringLiteral("Connector paused. Reconnect to resume."));
  // Set without waiting for the connector's reply. The next sendStart, from connect, pair or
  // resumeMusic, clears it.
  setPaused(true);
}

void CompanionModel::resetRoon() {
  if (busy_) return;
  const bool wasPublishing = publishing_;
  // busy_ stays unset during a reset, so connect or pair may begin meanwhile; their new
  // transaction then makes this reply stale.
  const QUuid transaction = newTransaction();
  QPointer<CompanionModel> weak(this);
  connector_.send(QStringLiteral("resetRoon"), {}, [weak, transaction, wasPublishing](std::optional<Envelope> reply) {
    if (!weak || weak->controlGeneration_ != transaction) return;
    CompanionModel& model = *weak;
    model.setNotice(succeeded(reply)
                        ? QStringLiteral("Approve this extension again in Roon Settings → Extensions.")
                        : QStringLiteral("Couldn’t reset Roon authorization. Pause the connector and try again."));
    // Needed after success as well as failure, since newTransaction ended the share in both cases.
    if (wasPublishing && model.connector_.ready()) model.resumeMusic(transaction);
    model.connector_.refreshStatus();
  });
}

void CompanionModel::findRoonServer() {
  if (!localHelperAvailable_) {
    setRoonDiscovery(RoonDiscoveryState::unavailable);
    return;
  }
  // One search at a time: a second request is ignored until the first has answered or the
  // connector has become unavailable.
  if (roonDiscovery_ == RoonDiscoveryState::searching) return;
  const QUuid search = QUuid::createUuid();
  // Kept apart from controlGeneration_, because onReady starts a search and then calls connect,
  // whose new transaction would otherwise discard the answer.
  discoveryGeneration_ = search;
  setRoonDiscovery(RoonDiscoveryState::searching);
  QPointer<CompanionModel> weak(this);
  discoveryRequest_([weak, search](std::optional<Envelope> reply) {
    if (!weak || !weak->localHelperAvailable_ || weak->discoveryGeneration_ != search) return;
    RoonDiscoveryState state = RoonDiscoveryState::unavailable;
    std::optional<JSONObject> data = dataOf(reply);
    // Found needs both a successful reply and a true "found" in its data. A reply with "ok" but
    // without "found" is judged by its code, and without a known code it stays unavailable.
    if (succeeded(reply) && data && data->value(QStringLiteral("found")).boolean() == true) {
      state = RoonDiscoveryState::found;
    } else if (reply) {
      const std::optional<QString> code = reply->payload.value(QStringLiteral("code")).string();
      if (code == u"roon_not_found") state = RoonDiscoveryState::notFound;
      if (code == u"local_network_denied") state = RoonDiscoveryState::networkDenied;
    }
    weak->setRoonDiscovery(state);
    const char* outcome = state == RoonDiscoveryState::found           ? "found"
                          : state == RoonDiscoveryState::networkDenied ? "permission_denied"
                          : state == RoonDiscoveryState::notFound      ? "not_found"
                                                                       : "unavailable";
    qCInfo(discoveryLog, "outcome=%s", outcome);
  });
}

// Sources and the Music app.

void CompanionModel::setAppleMusicEnabled(bool enabled) {
  if (busy_) return;
  // Worked out before the member changes, since afterwards switching on and staying on look the
  // same.
  const bool becameEnabled = enabled && !appleMusicEnabled_;
  if (appleMusicEnabled_ != enabled) {
    appleMusicEnabled_ = enabled;
    Q_EMIT appleMusicEnabledChanged();
  }
  // Forgetting the request makes its late answer count for nothing and lets allowMusic ask again
  // when the source is switched back on.
  if (!enabled) musicAuthorizationRequest_.reset();
  preferences_.setBoolean(QStringLiteral("appleMusicEnabled"), enabled);
  // When the connector is not ready, connect is skipped, so the music has to be stopped here.
  newTransaction();
  setMusicState(text(enabled ? Text::waitingForPlayer : Text::playerSharingOff));
  if (connector_.ready()) connect();
  // Only the change from off to on asks for access; setting an enabled source again merely
  // reconnects.
  if (becameEnabled) allowMusic();
}

void CompanionModel::setRoonEnabled(bool enabled) {
  if (busy_) return;
  if (roonEnabled_ != enabled) {
    roonEnabled_ = enabled;
    Q_EMIT roonEnabledChanged();
  }
  // The switches are saved at once, unlike the origin and the host, which wait for the connector
  // to accept them.
  preferences_.setBoolean(QStringLiteral("roonEnabled"), enabled);
  if (connector_.ready()) connect();
}

void CompanionModel::allowMusic() {
  // A second call while an answer is pending does nothing, so requests do not pile up.
  if (!appleMusicEnabled_ || musicAuthorizationRequest_) return;
  const QUuid request = QUuid::createUuid();
  musicAuthorizationRequest_ = request;
  QPointer<CompanionModel> weak(this);
  music_.requestAuthorization([weak, request](std::optional<QString> code) {
    onMainThread(weak, [request, code](CompanionModel& model) {
      // After off and on again, the first answer carries an old id and is ignored, while the
      // second request stays pending.
      if (!model.appleMusicEnabled_ || model.musicAuthorizationRequest_ != request) return;
      model.musicAuthorizationRequest_.reset();
      // An OS that asks no permission has nothing to say about it.
      const Text sentence = code ? Text::musicAccessNotice : Text::musicPermissionGranted;
      if (shows(sentence)) model.setNotice(text(sentence));
    });
  });
}

void CompanionModel::copyMusicDiagnostics() {
  QPointer<CompanionModel> weak(this);
  music_.diagnostics([weak](QString report) {
    onMainThread(weak, [report = std::move(report)](CompanionModel& model) {
      model.clipboard_.clear();
      // With short version "1.2" and version "34", the first line reads "KestrelBox Companion 1.2
      // (34) · " and the system's name; the report starts on the next line.
      model.clipboard_.setText(QStringLiteral("KestrelBox Companion ") + model.build_.shortVersion +
                               QStringLiteral(" (") + model.build_.version + QStringLiteral(u") · ") +
                               model.build_.system + QStringLiteral("\n") + report);
      model.setNotice(text(Text::diagnosticsCopied));
    });
  });
}

void CompanionModel::shutdown() {
  // An authorization answer that arrives after this finds no matching request and shows no notice.
  musicAuthorizationRequest_.reset();
  newTransaction();
  localHelperAvailable_ = false;
  discoveryGeneration_ = QUuid::createUuid();
  setRoonDiscovery(RoonDiscoveryState::unavailable);
  // Comes last: the ids have changed by now, so a control or discovery reply set off by the
  // closing connector is already stale and cannot alter the model.
  connector_.shutdown();
}

}  // namespace kb::model
