/*
 * Shows the model and the connector's state in one form and sends the user's actions back to them.
 * The constructor builds the groups, connects the change signals of both sources to refresh(),
 * then calls it once; from then on each signal redraws the whole form from current values. The
 * login switch is the exception: its flag and notice live in this view and change in
 * setLoginItem(). Pairing replacement and Roon reset first pass through a non-blocking
 * confirmation box, at most one at a time.
 */
#include "app/settings/settings_view.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/settings/settings_widgets.h"
#include "app/tray/heart_icon.h"
#include "app/tray/tray_menu.h"
#include "model/origin_validator.h"
#include "model/status_texts.h"
#include "platform/texts.h"

namespace kb::app::settings {

using model::CompanionModel;
using model::RoonDiscoveryState;
using platform::LoginItemService;
using platform::Text;
using tray::heartPixmap;
using tray::mnemonicSafe;

namespace {

// The cloud code of the status map, if it is text.
QString cloudCode(const protocol::JSONObject& status) {
  // A missing "cloud" object and a code that is not text both give an empty string, which matches
  // no code the caller compares with.
  const auto cloud = model::objectMember(status, "cloud");
  if (!cloud) return {};
  return cloud->value("code").string().value_or(QString());
}

}  // namespace

SettingsView::SettingsView(CompanionModel& model, ConnectorView& connector, LoginItemService& loginItems,
                           UrlOpener openUrl, QString loginNotice, QWidget* parent)
    : QWidget(parent),
      model_(model),
      connectorView_(connector),
      loginItems_(loginItems),
      openUrl_(std::move(openUrl)),
      loginNotice_(std::move(loginNotice)) {
  // A caller may supply its own opener; an empty one falls back to the desktop's handler, so
  // openKestrelBox() can call openUrl_ without a test.
  if (!openUrl_) openUrl_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  setObjectName("SettingsView");
  // Read once here and again after each change in setLoginItem(). refresh() uses this stored flag
  // and does not ask the service. A status of requiresApproval counts as off.
  loginEnabled_ = loginItems_.status() == LoginItemService::Status::enabled;

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(20);
  layout->setContentsMargins(24, 24, 24, 24);

  // Header
  auto* header = new QHBoxLayout;
  auto* heart = new QLabel;
  heart->setPixmap(heartPixmap(30, tray::kHeartColor, devicePixelRatioF()));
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

  // The builders assign the widget pointers that refresh() uses without a null test, so they must
  // run before the first refresh.
  layout->addWidget(buildConnection());
  layout->addWidget(buildPairing());
  layout->addWidget(buildMusic());
  layout->addWidget(buildThisComputer());
  notice_ = text(layout, TextSize::callout, false);
  notice_->setObjectName("notice");
  text(layout, TextSize::caption2, true, platform::text(Text::betaFooter));
  layout->addStretch(1);

  // Generic parameters let one helper serve both the model and the connector view.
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

// Sets text, visibility and enabled state from scratch, so it can run at any time and in any order
// of signals. A condition that changes without one of the connected signals stays unseen until the
// next refresh.
void SettingsView::refresh() {
  const bool ready = connectorView_.ready();
  const bool busy = model_.busy();
  const bool roon = model_.roonEnabled();
  const bool music = model_.appleMusicEnabled();
  const bool searching = model_.roonDiscovery() == RoonDiscoveryState::searching;
  const protocol::JSONObject status = connectorView_.status();
  // Several labels are optional: one without a value is emptied and hidden, so it leaves no blank
  // line in the group.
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
  // Example: with Roon on, the connector ready and a search running, the button is disabled and
  // the progress bar shows; when the search ends the two swap.
  findRoonServer_->setEnabled(ready && !searching);
  finding_->setVisible(roon && searching);
  setText(discovery_, model::message(model_.roonDiscovery()));
  discovery_->setVisible(roon);
  saveAndConnect_->setEnabled(ready && !busy);

  // Pair with KestrelBox: a code of spaces still enables Pair; the model ignores it.
  follow(pairingCode_, model_.pairingCode());
  // Example: ready, not busy and a code of "AB12" enables both buttons; clearing the field, or the
  // model becoming busy, disables them. pairFromField() relies on the same result.
  const bool canPair = ready && !busy && !model_.pairingCode().isEmpty();
  pair_->setEnabled(canPair);
  replacePairing_->setEnabled(canPair);
  resetRoon_->setEnabled(ready && !busy);

  // The music source
  follow(shareMusic_, music);
  shareMusic_->setEnabled(!busy);
  setText(musicState_, model_.musicState());
  // The casts give the list a single element type. The null test is for allowMusic_, which exists
  // only on some platforms.
  for (QWidget* w : {static_cast<QWidget*>(musicState_), static_cast<QWidget*>(allowMusic_),
                     static_cast<QWidget*>(copyDiagnostics_), static_cast<QWidget*>(musicHint_)})
    if (w) w->setVisible(music);

  // This computer
  follow(startAtLogin_, loginEnabled_);
  setText(loginNoticeLabel_, loginNotice_);
  loginNoticeLabel_->setVisible(!loginNotice_.isEmpty());

  setText(notice_, model_.notice());
  notice_->setVisible(!model_.notice().isEmpty());
}

void SettingsView::checkConnection() {
  // The reply handler captures the connector and not this view, because the window may be closed
  // and deleted before the reply comes.
  supervisor::ConnectorPort* connector = &model_.connector();
  // Whatever the reply, the status line is read again.
  connector->send("retryCloud", {}, [connector](std::optional<protocol::Envelope>) { connector->refreshStatus(); });
}

void SettingsView::openKestrelBox() {
  // An origin that does not validate yields no URL, and the click then does nothing.
  if (const std::optional<QUrl> url = model::OriginValidator::validate(model_.bridgeOrigin())) openUrl_(*url);
}

void SettingsView::setLoginItem(bool enabled) {
  QString error;
  const bool changed = enabled ? loginItems_.registerItem(&error) : loginItems_.unregisterItem(&error);
  // The status is read after the attempt, so the switch shows the real outcome and not the wish.
  // Example: switching on succeeds but needs approval, so changed is true, loginEnabled_ is false,
  // the box returns to off and the approval notice explains why.
  const LoginItemService::Status status = loginItems_.status();
  loginEnabled_ = status == LoginItemService::Status::enabled;
  if (!changed) {
    qWarning("login item: %s", qUtf8Printable(error));
    loginNotice_ = platform::loginChangeFailed(loginItems_.folder());
  } else if (status == LoginItemService::Status::requiresApproval) {
    loginNotice_ = platform::text(Text::loginApproval);
  } else {
    loginNotice_.clear();
  }
  // Sent for an emptied notice too, so a listener that keeps the text for the next window also
  // drops an old one.
  Q_EMIT loginNoticeChanged(loginNotice_);
  refresh();
}

QMessageBox* SettingsView::confirmation() const {
  // At most one of the two is set, since both askTo functions return early while either box is
  // open. Null means no question is pending.
  if (replaceBox_) return replaceBox_;
  return resetBox_;
}

// Opens the box and returns at once; the answer arrives later through buttonClicked. The box
// deletes itself on closing, so the returned pointer is valid only until then.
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
  // Enter and Escape both land on Cancel, so the destructive action needs a deliberate choice.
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
  // confirm() does not wait for an answer, so replaceBox_ is set before the finished handler can
  // compare against it and clear it.
  replaceBox_ = confirm("Replace this companion’s cloud pairing?", "Replace pairing",
                        "The old pairing stays in place unless the new code succeeds. Enable sources for the new "
                        "account afterward.",
                        [this] { model_.pair(true); });
}

void SettingsView::pairFromField() {
  // Enter bypasses the Pair button, so its enabled state is checked here; otherwise a code could
  // be sent while the connector is not ready or the model is busy.
  if (!pair_->isEnabled()) return;
  // Only a "paired" value of true leads to the question. A missing or non-boolean value counts as
  // not paired and pairs directly.
  if (connectorView_.status().value(QStringLiteral("paired")).boolean() == true) {
    askToReplacePairing();
  } else {
    model_.pair(false);
  }
}

void SettingsView::askToResetRoon() {
  if (replaceBox_ || resetBox_) return;
  resetBox_ = confirm("Reset Roon authorization?", "Reset",
                      "Approve the extension again in Roon afterward. Your cloud pairing is preserved.",
                      [this] { model_.resetRoon(); });
}

}  // namespace kb::app::settings
