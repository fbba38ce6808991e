#include "app/settings/settings_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "model/origin_validator.h"
#include "model/status_texts.h"
#include "app/tray/heart_icon.h"
#include "app/tray/tray_menu.h"

namespace kb::app::settings {

using model::CompanionModel;
using model::RoonDiscoveryState;
using platform::LoginItemService;
using tray::heartIcon;
using tray::heartPixmap;
using tray::mnemonicSafe;


namespace {

enum class TextSize { title2, body, callout, caption, caption2 };

void setTextSize(QWidget* widget, TextSize size) {
  QFont font = widget->font();
  const qreal system = QApplication::font().pointSizeF();
  const qreal base = system > 0 ? system : 10;
  switch (size) {
    case TextSize::title2:
      font.setPointSizeF(base + 6);
      break;
    case TextSize::body:
      font.setPointSizeF(base);
      break;
    case TextSize::callout:
      font.setPointSizeF(base - 0.5);
      break;
    case TextSize::caption:
      font.setPointSizeF(qMax(7.0, base - 1.5));
      break;
    case TextSize::caption2:
      font.setPointSizeF(qMax(7.0, base - 2));
      break;
  }
  widget->setFont(font);
}

void setSecondary(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  widget->setPalette(palette);
}

QLabel* text(QLayout* layout, TextSize size, bool secondary, const QString& content = {}) {
  auto* label = new QLabel(content);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAccessibleName(content);
  setTextSize(label, size);
  if (secondary) setSecondary(label);
  layout->addWidget(label);
  return label;
}

void setText(QLabel* label, const QString& content) {
  if (label->text() != content) label->setText(content);
  label->setAccessibleName(content);
}

QPushButton* button(QLayout* layout, const QString& title) {
  auto* pushButton = new QPushButton(mnemonicSafe(title));
  pushButton->setObjectName(title);
  pushButton->setAccessibleName(title);
  pushButton->setAutoDefault(false);
  layout->addWidget(pushButton);
  return pushButton;
}

QCheckBox* toggle(QLayout* layout, const QString& title) {
  auto* checkBox = new QCheckBox(mnemonicSafe(title));
  checkBox->setObjectName(title);
  checkBox->setAccessibleName(title);
  layout->addWidget(checkBox);
  return checkBox;
}

QLineEdit* field(QLayout* layout, const QString& title) {
  auto* edit = new QLineEdit;
  edit->setObjectName(title);
  edit->setPlaceholderText(title);
  edit->setAccessibleName(title);
  edit->setClearButtonEnabled(false);
  layout->addWidget(edit);
  return edit;
}

QGroupBox* group(const QString& title, QVBoxLayout** layout) {
  auto* box = new QGroupBox(mnemonicSafe(title));
  box->setObjectName(title);
  box->setAccessibleName(title);
  *layout = new QVBoxLayout(box);
  (*layout)->setSpacing(10);
  (*layout)->setContentsMargins(6, 6, 6, 6);
  (*layout)->setAlignment(Qt::AlignTop);
  return box;
}

QHBoxLayout* row(QVBoxLayout* layout, QWidget** holder = nullptr) {
  auto* widget = new QWidget;
  auto* rowLayout = new QHBoxLayout(widget);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(widget);
  if (holder) *holder = widget;
  return rowLayout;
}

void follow(QLineEdit* edit, const QString& value) {
  if (edit->text() != value) edit->setText(value);
}

void follow(QCheckBox* checkBox, bool value) {
  if (checkBox->isChecked() != value) {
    const QSignalBlocker block(checkBox);
    checkBox->setChecked(value);
  }
}

// The cloud code of the status map, if it is text.
QString cloudCode(const protocol::JSONObject& status) {
  const auto cloud = model::objectMember(status, "cloud");
  if (!cloud) return {};
  return cloud->value("code").string().value_or(QString());
}

}  // namespace

SettingsView::SettingsView(CompanionModel& model, ConnectorView& connector, LoginItemService& loginItems, UrlOpener openUrl,
                           QWidget* parent)
    : QWidget(parent), model_(model), connectorView_(connector), loginItems_(loginItems), openUrl_(std::move(openUrl)) {
  if (!openUrl_) openUrl_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  setObjectName("SettingsView");
  loginEnabled_ = loginItems_.status() == LoginItemService::Status::enabled;

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(20);
  layout->setContentsMargins(24, 24, 24, 24);

  // Header
  auto* header = new QHBoxLayout;
  auto* heart = new QLabel;
  heart->setPixmap(heartPixmap(30, QColor(0xE0, 0x24, 0x3B), devicePixelRatioF()));
  heart->setAccessibleName("KestrelBox Companion");
  heart->setAlignment(Qt::AlignTop);
  header->addWidget(heart, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  QLabel* title = text(titles, TextSize::title2, false, "KestrelBox Companion");
  QFont titleFont = title->font();
  titleFont.setFamily("serif");
  titleFont.setStyleHint(QFont::Serif);
  titleFont.setBold(true);
  title->setFont(titleFont);
  QLabel* subtitle = text(titles, TextSize::body, true, "Your music. A little closer.");
  title->setWordWrap(false);
  subtitle->setWordWrap(false);
  header->addLayout(titles);
  header->addStretch(1);
  layout->addLayout(header);

  layout->addWidget(buildConnection());
  layout->addWidget(buildPairing());
  layout->addWidget(buildAppleMusic());
  layout->addWidget(buildOnThisMac());
  notice_ = text(layout, TextSize::callout, false);
  notice_->setObjectName("notice");
  text(layout, TextSize::caption2, true, "Beta · macOS 14 or later");
  layout->addStretch(1);

  const auto refreshOn = [this](auto* sender, auto signal) {
    QObject::connect(sender, signal, this, &SettingsView::refresh);
  };
  refreshOn(&model_, &CompanionModel::bridgeOriginChanged);
  refreshOn(&model_, &CompanionModel::roonHostChanged);
  refreshOn(&model_, &CompanionModel::pairingCodeChanged);
  refreshOn(&model_, &CompanionModel::noticeChanged);
  refreshOn(&model_, &CompanionModel::appleMusicEnabledChanged);
  refreshOn(&model_, &CompanionModel::roonEnabledChanged);
  refreshOn(&model_, &CompanionModel::musicStateChanged);
  refreshOn(&model_, &CompanionModel::busyChanged);
  refreshOn(&model_, &CompanionModel::roonDiscoveryChanged);
  refreshOn(&connectorView_, &ConnectorView::messageChanged);
  refreshOn(&connectorView_, &ConnectorView::readyChanged);
  refreshOn(&connectorView_, &ConnectorView::statusChanged);
  refresh();
}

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

void SettingsView::refresh() {
  const bool ready = connectorView_.ready();
  const bool busy = model_.busy();
  const bool roon = model_.roonEnabled();
  const bool music = model_.appleMusicEnabled();
  const bool searching = model_.roonDiscovery() == RoonDiscoveryState::searching;
  const protocol::JSONObject status = connectorView_.status();
  const auto labels = model::ConnectionLabels::from(ready, status, music);

  // Connection
  setText(connectorMessage_, connectorView_.message());
  setText(localHelper_, labels.localHelper);
  setText(connectionMusicState_, model_.musicState());
  connectionMusicState_->setVisible(music);
  setText(scrobbling_, labels.scrobbling.value_or(QString()));
  scrobbling_->setVisible(labels.scrobbling.has_value());
  setText(cloudPairing_, labels.cloudPairing.value_or(QString()));
  cloudPairing_->setVisible(labels.cloudPairing.has_value());
  setText(cloudState_, labels.cloudState.value_or(QString()));
  cloudState_->setVisible(labels.cloudState.has_value());
  checkConnection_->setVisible(cloudCode(status) == "legal_acceptance_required");
  setText(connector_, labels.connector.value_or(QString()));
  connector_->setVisible(labels.connector.has_value());
  follow(bridgeOrigin_, model_.bridgeOrigin());
  follow(connectRoon_, roon);
  connectRoon_->setEnabled(!busy);
  follow(roonHost_, model_.roonHost());
  roonHost_->setVisible(roon);
  findRow_->setVisible(roon);
  findRoonServer_->setEnabled(ready && !searching);
  finding_->setVisible(roon && searching);
  setText(discovery_, model::message(model_.roonDiscovery()));
  discovery_->setVisible(roon);
  saveAndConnect_->setEnabled(ready && !busy);

  // Pair with KestrelBox: a code of spaces still enables Pair; the model ignores it.
  follow(pairingCode_, model_.pairingCode());
  const bool canPair = ready && !busy && !model_.pairingCode().isEmpty();
  pair_->setEnabled(canPair);
  replacePairing_->setEnabled(canPair);
  resetRoon_->setEnabled(ready && !busy);

  // Apple Music · beta
  follow(shareMusic_, music);
  shareMusic_->setEnabled(!busy);
  setText(musicState_, model_.musicState());
  for (QWidget* w : {static_cast<QWidget*>(musicState_), static_cast<QWidget*>(allowMusic_),
                     static_cast<QWidget*>(copyDiagnostics_), static_cast<QWidget*>(musicHint_)})
    w->setVisible(music);

  // On this Mac
  follow(startAtLogin_, loginEnabled_);
  setText(loginNoticeLabel_, loginNotice_);
  loginNoticeLabel_->setVisible(!loginNotice_.isEmpty());

  setText(notice_, model_.notice());
  notice_->setVisible(!model_.notice().isEmpty());
}

void SettingsView::checkConnection() {
  supervisor::ConnectorPort* connector = &model_.connector();
  // Whatever the reply, the status line is read again.
  connector->send("retryCloud", {}, [connector](std::optional<protocol::Envelope>) { connector->refreshStatus(); });
}

void SettingsView::openKestrelBox() {
  if (const std::optional<QUrl> url = model::OriginValidator::validate(model_.bridgeOrigin())) openUrl_(*url);
}

void SettingsView::setLoginItem(bool enabled) {
  QString error;
  const bool changed = enabled ? loginItems_.registerItem(&error) : loginItems_.unregisterItem(&error);
  const LoginItemService::Status status = loginItems_.status();
  loginEnabled_ = status == LoginItemService::Status::enabled;
  if (!changed) {
    qWarning("login item: %s", qUtf8Printable(error));
    loginNotice_ = "Couldn’t change the login item. Move the app to Applications and try again.";
  } else if (status == LoginItemService::Status::requiresApproval) {
    loginNotice_ = "Approve KestrelBox in System Settings → General → Login Items.";
  } else {
    loginNotice_.clear();
  }
  refresh();
}

QMessageBox* SettingsView::confirmation() const {
  if (replaceBox_) return replaceBox_;
  return resetBox_;
}

QMessageBox* SettingsView::confirm(const QString& title, const QString& action, const QString& message,
                                   std::function<void()> onConfirm) {
  auto* box = new QMessageBox(QMessageBox::Warning, "KestrelBox Companion", title, QMessageBox::NoButton, this);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(message);
  box->setAccessibleName(title);
  QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  cancel->setAccessibleName("Cancel");
  QPushButton* confirmButton = box->addButton(mnemonicSafe(action), QMessageBox::DestructiveRole);
  confirmButton->setAccessibleName(action);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::buttonClicked, this, [confirmButton, onConfirm = std::move(onConfirm)](auto* clicked) {
    if (clicked == confirmButton) onConfirm();
  });
  // Dismissing the box, whichever way, clears its flag.
  connect(box, &QMessageBox::finished, this, [this, box] {
    if (replaceBox_ == box) replaceBox_ = nullptr;
    if (resetBox_ == box) resetBox_ = nullptr;
    refresh();
  });
  box->open();
  return box;
}

void SettingsView::askToReplacePairing() {
  if (replaceBox_ || resetBox_) return;
  replaceBox_ = confirm("Replace this companion’s cloud pairing?", "Replace pairing",
                        "The old pairing stays in place unless the new code succeeds. Enable sources for the new "
                        "account afterward.",
                        [this] { model_.pair(true); });
}

void SettingsView::askToResetRoon() {
  if (replaceBox_ || resetBox_) return;
  resetBox_ = confirm("Reset Roon authorization?", "Reset",
                      "Approve the extension again in Roon afterward. Your cloud pairing is preserved.",
                      [this] { model_.resetRoon(); });
}

SettingsWindow::SettingsWindow(CompanionModel& model, ConnectorView& connector, LoginItemService& loginItems,
                               SettingsView::UrlOpener openUrl, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint) {
  setObjectName("SettingsWindow");
  setWindowTitle("KestrelBox Companion");
  setAccessibleName("KestrelBox Companion");
  setWindowIcon(heartIcon());
  setFixedSize(560, 620);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Ctrl+W closes (hides) the window, as it does other windows of the desktop.
  auto* close = new QAction(this);
  close->setShortcut(QKeySequence::Close);
  connect(close, &QAction::triggered, this, &QWidget::close);
  addAction(close);
  view_ = new SettingsView(model, connector, loginItems, std::move(openUrl));
  scroll->setWidget(view_);
  layout->addWidget(scroll);
}

}  // namespace kb::app::settings
