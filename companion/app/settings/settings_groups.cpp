// The settings window's four groups: Connection, Pair with KestrelBox, the music source and this computer. The
// switches act on `toggled`, which the mouse, the keyboard and assistive technology all send; the view's own
// refreshes set them with signals blocked.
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
#include "platform/texts.h"

namespace kb::app::settings {

using model::CompanionModel;
using platform::shows;
using platform::Text;
using platform::text;

// Creates the widgets and their connections only. The labels start without text; refresh() later
// fills them and decides which are visible, so a widget added here with changing content needs a
// matching line there.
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
  // A Maximum width policy keeps the button at its natural width instead of letting it stretch
  // across the column.
  checkConnection_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  connector_ = text(layout, TextSize::caption, false);
  connector_->setObjectName("connector");
  bridgeOrigin_ = field(layout, "KestrelBox HTTPS origin");
  connectRoon_ = toggle(layout, "Connect Roon");
  roonHost_ = field(layout, "Roon host:port (optional; blank discovers on LAN)");

  // findRow_ receives the row's container, so refresh() can hide the button and the progress bar
  // together while Roon is off. The bar has a second condition of its own and shows only during a
  // search.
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
  // textEdited fires for the user's typing but not for setText(), so a refresh that writes the
  // model's value into the field does not send it back to the model.
  connect(bridgeOrigin_, &QLineEdit::textEdited, &model_, &CompanionModel::setBridgeOrigin);
  connect(roonHost_, &QLineEdit::textEdited, &model_, &CompanionModel::setRoonHost);
  // The box has already changed when this runs. If the model keeps its old value it may emit no
  // change signal, so the explicit refresh is what puts the box back to roonEnabled().
  connect(connectRoon_, &QCheckBox::toggled, this, [this](bool on) {
    model_.setRoonEnabled(on);
    refresh();  // the model may have refused
  });
  connect(findRoonServer_, &QPushButton::clicked, &model_, &CompanionModel::findRoonServer);
  connect(saveAndConnect_, &QPushButton::clicked, &model_, &CompanionModel::connect);
  // Reconnect goes to the supervisor through the connector view, while "Save & connect" goes to
  // the model, which holds the edited origin and host.
  connect(reconnect_, &QPushButton::clicked, &connectorView_, &ConnectorView::reconnect);
  connect(openKestrelBox_, &QPushButton::clicked, this, &SettingsView::openKestrelBox);
  return box;
}

QGroupBox* SettingsView::buildPairing() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* box = group("Pair with KestrelBox", &layout);
  // Two overloads of text meet here: the inner one turns a Text key into wording, the outer one
  // adds a label with that wording to the layout.
  settings::text(layout, TextSize::callout, false, text(Text::pairingHelp));
  pairingCode_ = field(layout, "One-use pairing code");
  QHBoxLayout* actions = row(layout);
  pair_ = button(actions, "Pair");
  replacePairing_ = button(actions, "Replace pairing…");
  resetRoon_ = button(actions, "Reset Roon…");
  actions->addStretch(1);

  connect(pairingCode_, &QLineEdit::textEdited, &model_, &CompanionModel::setPairingCode);
  // false asks for a plain pairing. Replacing an existing one passes true, and that happens only
  // after the user confirms in askToReplacePairing().
  connect(pair_, &QPushButton::clicked, this, [this] { model_.pair(false); });
  connect(replacePairing_, &QPushButton::clicked, this, &SettingsView::askToReplacePairing);
  connect(resetRoon_, &QPushButton::clicked, this, &SettingsView::askToResetRoon);
  // Enter in the field does what the button beside it would.
  connect(pairingCode_, &QLineEdit::returnPressed, this, &SettingsView::pairFromField);
  return box;
}

QGroupBox* SettingsView::buildMusic() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* box = group(text(Text::musicGroup), &layout);
  shareMusic_ = toggle(layout, text(Text::shareMusic));
  settings::text(layout, TextSize::callout, true, text(Text::musicDescription));
  // Shows the same model text as connectionMusicState_ in the Connection group; refresh() sets
  // both, so they cannot disagree.
  musicState_ = settings::text(layout, TextSize::callout, false);
  musicState_->setObjectName("musicState");
  // Only where the OS asks the user's permission to read the player.
  if (shows(Text::allowMusicAccess)) {
    // Where this branch is skipped allowMusic_ gets no button, which is why refresh() tests the
    // pointer before it sets the visibility.
    allowMusic_ = button(layout, text(Text::allowMusicAccess));
    allowMusic_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(allowMusic_, &QPushButton::clicked, &model_, &CompanionModel::allowMusic);
  }
  copyDiagnostics_ = button(layout, text(Text::copyDiagnostics));
  copyDiagnostics_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  musicHint_ = settings::text(layout, TextSize::caption, true, text(Text::musicHint));
  musicHint_->setObjectName("musicHint");

  // Works like the Roon switch: the model decides, and the refresh makes the box show what the
  // model now holds, even if it turned the change down.
  connect(shareMusic_, &QCheckBox::toggled, this, [this](bool on) {
    model_.setAppleMusicEnabled(on);
    refresh();
  });
  connect(copyDiagnostics_, &QPushButton::clicked, &model_, &CompanionModel::copyMusicDiagnostics);
  return box;
}

QGroupBox* SettingsView::buildThisComputer() {
  QVBoxLayout* layout = nullptr;
  QGroupBox* box = group(text(Text::localGroup), &layout);
  startAtLogin_ = toggle(layout, "Start at login");
  settings::text(layout, TextSize::caption, true, text(Text::loginFooter));
  loginNoticeLabel_ = settings::text(layout, TextSize::caption, false);
  loginNoticeLabel_->setObjectName("loginNotice");
  // The switch only asks for a change. setLoginItem() reads the service's status afterwards, so
  // the box can fall back to off when the request fails or still waits for approval.
  connect(startAtLogin_, &QCheckBox::toggled, this, &SettingsView::setLoginItem);
  return box;
}

}  // namespace kb::app::settings
