// The settings window's four groups: Connection, Pair with KestrelBox, Apple Music and On this Mac.
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/settings/settings_view.h"
#include "app/settings/settings_widgets.h"

namespace kb::app::settings {

using model::CompanionModel;

QGroupBox* SettingsView::buildConnection() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* box = group("Connection", &layout);
  connectorMessage_ = text(layout, TextSize::callout, false);
  connectorMessage_->setObjectName("helperMessage");
  localHelper_ = text(layout, TextSize::caption, false);
  localHelper_->setObjectName("localHelper");
  connectionMusicState_ = text(layout, TextSize::caption, true);
  connectionMusicState_->setObjectName("connectionMusicState");
  scrobbling_ = text(layout, TextSize::callout, true);
  scrobbling_->setObjectName("scrobbling");
  cloudPairing_ = text(layout, TextSize::caption, false);
  cloudPairing_->setObjectName("cloudPairing");
  cloudState_ = text(layout, TextSize::callout, false);
  cloudState_->setObjectName("cloudState");
  checkConnection_ = button(layout, "Check connection");
  checkConnection_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  connector_ = text(layout, TextSize::caption, false);
  connector_->setObjectName("connector");
  bridgeOrigin_ = field(layout, "KestrelBox HTTPS origin");
  connectRoon_ = toggle(layout, "Connect Roon");
  roonHost_ = field(layout, "Roon host:port (optional; blank discovers on LAN)");

  QHBoxLayout* find = row(layout, &findRow_);
  findRoonServer_ = button(find, "Find Roon Server");
  finding_ = new QProgressBar;
  finding_->setRange(0, 0);  // indeterminate
  finding_->setTextVisible(false);
  finding_->setFixedSize(48, 10);
  finding_->setAccessibleName("Finding Roon Server");
  finding_->setObjectName("Finding Roon Server");
  find->addWidget(finding_);
  find->addStretch(1);
  discovery_ = text(layout, TextSize::caption, true);
  discovery_->setObjectName("discoveryMessage");

  QHBoxLayout* actions = row(layout);
  saveAndConnect_ = button(actions, "Save & connect");
  reconnect_ = button(actions, "Reconnect");
  openKestrelBox_ = button(actions, "Open KestrelBox");
  actions->addStretch(1);

  connect(checkConnection_, &QPushButton::clicked, this, &SettingsView::checkConnection);
  connect(bridgeOrigin_, &QLineEdit::textEdited, &model_, &CompanionModel::setBridgeOrigin);
  connect(roonHost_, &QLineEdit::textEdited, &model_, &CompanionModel::setRoonHost);
  connect(connectRoon_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setRoonEnabled(on);
    refresh();  // the model may have refused
  });
  connect(findRoonServer_, &QPushButton::clicked, &model_, &CompanionModel::findRoonServer);
  connect(saveAndConnect_, &QPushButton::clicked, &model_, &CompanionModel::connect);
  connect(reconnect_, &QPushButton::clicked, &connectorView_, &ConnectorView::reconnect);
  connect(openKestrelBox_, &QPushButton::clicked, this, &SettingsView::openKestrelBox);
  return box;
}

QGroupBox* SettingsView::buildPairing() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* box = group("Pair with KestrelBox", &layout);
  text(layout, TextSize::callout, false,
       "Create a companion pairing code in KestrelBox Settings, enter it here, and choose Pair. Then enable your "
       "sources in KestrelBox. For Roon, also approve this Mac in Roon → Settings → Extensions.");
  pairingCode_ = field(layout, "One-use pairing code");
  QHBoxLayout* actions = row(layout);
  pair_ = button(actions, "Pair");
  replacePairing_ = button(actions, "Replace pairing…");
  resetRoon_ = button(actions, "Reset Roon…");
  actions->addStretch(1);

  connect(pairingCode_, &QLineEdit::textEdited, &model_, &CompanionModel::setPairingCode);
  connect(pair_, &QPushButton::clicked, this, [this] { model_.pair(false); });
  connect(replacePairing_, &QPushButton::clicked, this, &SettingsView::askToReplacePairing);
  connect(resetRoon_, &QPushButton::clicked, this, &SettingsView::askToResetRoon);
  return box;
}

QGroupBox* SettingsView::buildAppleMusic() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* box = group("Apple Music · beta", &layout);
  shareMusic_ = toggle(layout, "Share what’s playing on this Mac");
  text(layout, TextSize::callout, true,
       "Shows playback from the Music app in KestrelBox. Supported library songs and captured Apple Music streams "
       "can be favorited there. Choose Apple Music, Last.fm, or Both as the heart destination in KestrelBox "
       "Settings. Optional Last.fm scrobbling is configured in KestrelBox Settings.");
  musicState_ = text(layout, TextSize::callout, false);
  musicState_->setObjectName("musicState");
  allowMusic_ = button(layout, "Allow Music access…");
  copyDiagnostics_ = button(layout, "Copy Music diagnostics");
  for (QPushButton* b : {allowMusic_, copyDiagnostics_}) b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  musicHint_ = text(layout, TextSize::caption, true,
                    "Pair this companion, allow Automation access, and enable Apple Music in KestrelBox Settings.");
  musicHint_->setObjectName("musicHint");

  connect(shareMusic_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setAppleMusicEnabled(on);
    refresh();
  });
  connect(allowMusic_, &QPushButton::clicked, &model_, &CompanionModel::allowMusic);
  connect(copyDiagnostics_, &QPushButton::clicked, &model_, &CompanionModel::copyMusicDiagnostics);
  return box;
}

QGroupBox* SettingsView::buildOnThisMac() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* box = group("On this Mac", &layout);
  startAtLogin_ = toggle(layout, "Start at login");
  text(layout, TextSize::caption, true,
       "Off by default. Closing this window keeps the companion in your menu bar. Choose Quit KestrelBox to stop it.");
  loginNoticeLabel_ = text(layout, TextSize::caption, false);
  loginNoticeLabel_->setObjectName("loginNotice");
  connect(startAtLogin_, &QCheckBox::clicked, this, &SettingsView::setLoginItem);
  return box;
}

}  // namespace kb::app::settings
