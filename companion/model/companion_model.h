// The observable state and the actions behind the settings window and the tray menu. It owns no
// process and no window: it drives the connector through its supervisor and the Music app through the
// music controller, keeps four preferences, and turns replies into one sentence (`notice`) or one
// state value. Everything runs on the main thread; callbacks from elsewhere are re-posted there
// and hold the model weakly.
#pragma once

#include <QObject>
#include <QString>
#include <QUuid>
#include <optional>

#include "model/model_ports.h"
#include "model/roon_discovery_state.h"
#include "model/tray_status.h"

namespace kb::model {

class CompanionModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString bridgeOrigin READ bridgeOrigin WRITE setBridgeOrigin NOTIFY bridgeOriginChanged)
  Q_PROPERTY(QString roonHost READ roonHost WRITE setRoonHost NOTIFY roonHostChanged)
  Q_PROPERTY(QString pairingCode READ pairingCode WRITE setPairingCode NOTIFY pairingCodeChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(bool appleMusicEnabled READ appleMusicEnabled WRITE setAppleMusicEnabled NOTIFY appleMusicEnabledChanged)
  Q_PROPERTY(bool roonEnabled READ roonEnabled WRITE setRoonEnabled NOTIFY roonEnabledChanged)
  Q_PROPERTY(QString musicState READ musicState NOTIFY musicStateChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(kb::model::RoonDiscoveryState roonDiscovery READ roonDiscovery NOTIFY roonDiscoveryChanged)

 public:
  // Reads the four preferences and registers the connector's callbacks. An empty discoveryRequest
  // sends "discoverRoon" through the connector. The collaborators must outlive the model.
  CompanionModel(supervisor::ConnectorPort& connector, music::MusicPort& music, Preferences& preferences,
                 Clipboard& clipboard, DiscoveryRequest discoveryRequest = {}, BuildInfo build = BuildInfo::current(),
                 QObject* parent = nullptr);
  ~CompanionModel() override;

  QString bridgeOrigin() const { return bridgeOrigin_; }
  void setBridgeOrigin(const QString& value);
  QString roonHost() const { return roonHost_; }
  void setRoonHost(const QString& value);
  QString pairingCode() const { return pairingCode_; }
  void setPairingCode(const QString& value);
  QString notice() const { return notice_; }
  bool appleMusicEnabled() const { return appleMusicEnabled_; }
  bool roonEnabled() const { return roonEnabled_; }
  QString musicState() const { return musicState_; }
  bool busy() const { return busy_; }
  RoonDiscoveryState roonDiscovery() const { return roonDiscovery_; }
  // Paused from the menu and not resumed since (the tray says so).
  bool paused() const { return paused_; }
  // What the shared player plays; nothing while it does not play, or no run of the music source is current.
  const std::optional<NowPlaying>& nowPlaying() const { return nowPlaying_; }

  // The connector's supervisor (the window reads its ready flag, status and message).
  supervisor::ConnectorPort& connector() const { return connector_; }

  // The built-in bridge origin offered when none is stored.
  static QString defaultBridgeOrigin();

 public Q_SLOTS:
  // Validates and sends the settings, then starts the engine.
  void connect();
  // Sends the pairing code.
  void pair(bool replace);
  // Pauses the connector.
  void stop();
  // Asks the connector to forget its Roon authorization.
  void resetRoon();
  // Starts a search for Roon Servers on the local network.
  void findRoonServer();
  // Switch a source and reconfigure.
  void setAppleMusicEnabled(bool enabled);
  void setRoonEnabled(bool enabled);
  // Asks the music controller for permission to control the Music app.
  void allowMusic();
  // Puts a privacy-filtered diagnostic report on the clipboard.
  void copyMusicDiagnostics();
  // Stops everything before the application ends.
  void shutdown();

 Q_SIGNALS:
  void bridgeOriginChanged();
  void roonHostChanged();
  void pairingCodeChanged();
  void noticeChanged();
  void appleMusicEnabledChanged();
  void roonEnabledChanged();
  void musicStateChanged();
  void busyChanged();
  void roonDiscoveryChanged();
  void pausedChanged();
  void nowPlayingChanged();

 private:
  void onReady();
  void onUnavailable();
  void onNativeCommand(const protocol::Envelope& command);
  QUuid newTransaction();
  void startConnector(QUuid transaction, const std::optional<protocol::Envelope>& reply);
  void resumeMusic(QUuid transaction);
  void startMusic();
  void takeSnapshot(protocol::JSONObject snapshot, const QString& player);
  void sendStart(QUuid transaction);

  void setNotice(const QString& value);
  void setMusicState(const QString& value);
  void setBusy(bool value);
  void setRoonDiscovery(RoonDiscoveryState value);
  void setPaused(bool value);
  void setNowPlaying(std::optional<NowPlaying> value);

  supervisor::ConnectorPort& connector_;
  music::MusicPort& music_;
  Preferences& preferences_;
  Clipboard& clipboard_;
  DiscoveryRequest discoveryRequest_;
  BuildInfo build_;

  QString bridgeOrigin_;
  QString roonHost_;
  QString pairingCode_;
  QString notice_;
  bool appleMusicEnabled_ = false;
  bool roonEnabled_ = true;
  QString musicState_;
  bool busy_ = false;
  RoonDiscoveryState roonDiscovery_ = RoonDiscoveryState::idle;
  bool paused_ = false;
  std::optional<NowPlaying> nowPlaying_;

  bool publishing_ = false;
  std::optional<QString> nativeGeneration_;
  QUuid controlGeneration_;
  QUuid discoveryGeneration_;
  bool localHelperAvailable_ = false;
  bool attemptedAutomaticDiscovery_ = false;
  std::optional<QUuid> musicAuthorizationRequest_;
};

}  // namespace kb::model
