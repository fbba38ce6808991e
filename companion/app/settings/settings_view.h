// SettingsView: the settings window's content, mirroring the model and the supervisor.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>

#include "app/settings/connector_view.h"
#include "model/companion_model.h"
#include "platform/login_item.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kb::app::settings {

// The settings window's content. It keeps no connector state of its own: every field mirrors the model or
// the supervisor, and every button calls one of their operations.
class SettingsView : public QWidget {
  Q_OBJECT
 public:
  using UrlOpener = std::function<void(const QUrl&)>;

  // The collaborators must outlive the view. `openUrl` defaults to the desktop's browser; `loginNotice` is the
  // notice an earlier view of the same window showed.
  SettingsView(model::CompanionModel& model, ConnectorView& connector, platform::LoginItemService& loginItems,
               UrlOpener openUrl = {}, QString loginNotice = {}, QWidget* parent = nullptr);

  bool replaceConfirmation() const { return replaceBox_ != nullptr; }
  bool resetConfirmation() const { return resetBox_ != nullptr; }
  bool loginEnabled() const { return loginEnabled_; }
  QString loginNotice() const { return loginNotice_; }

  // The open confirmation, if any (for the window's owner and tests).
  QMessageBox* confirmation() const;

  // The notice and the discovery sentence, for the window that keeps them in view.
  QLabel* noticeLabel() const { return notice_; }
  QLabel* discoveryLabel() const { return discovery_; }

 public Q_SLOTS:
  // Brings every text, visibility and enablement in line with the model and the supervisor. Switches are set
  // without their signals, so a refresh never acts.
  void refresh();

 Q_SIGNALS:
  void loginNoticeChanged(const QString& notice);

 private:
  QGroupBox* buildConnection();
  QGroupBox* buildPairing();
  QGroupBox* buildMusic();
  QGroupBox* buildThisComputer();

  void checkConnection();
  void openKestrelBox();
  void setLoginItem(bool enabled);
  void askToReplacePairing();
  // Enter in the code field: Pair, or Replace pairing… once paired; nothing while those buttons are disabled.
  void pairFromField();
  void askToResetRoon();
  QMessageBox* confirm(const QString& title, const QString& action, const QString& message,
                       std::function<void()> onConfirm);

  model::CompanionModel& model_;
  ConnectorView& connectorView_;
  platform::LoginItemService& loginItems_;
  UrlOpener openUrl_;

  QPointer<QMessageBox> replaceBox_;
  QPointer<QMessageBox> resetBox_;
  bool loginEnabled_ = false;
  QString loginNotice_;

  // Connection
  QLabel* connectorMessage_ = nullptr;
  QLabel* localHelper_ = nullptr;
  QLabel* connectionMusicState_ = nullptr;
  QLabel* scrobbling_ = nullptr;
  QLabel* cloudPairing_ = nullptr;
  QLabel* cloudState_ = nullptr;
  QPushButton* checkConnection_ = nullptr;
  QLabel* connector_ = nullptr;
  QLineEdit* bridgeOrigin_ = nullptr;
  QCheckBox* connectRoon_ = nullptr;
  QLineEdit* roonHost_ = nullptr;
  QWidget* findRow_ = nullptr;
  QPushButton* findRoonServer_ = nullptr;
  QProgressBar* finding_ = nullptr;
  QLabel* discovery_ = nullptr;
  QPushButton* saveAndConnect_ = nullptr;
  QPushButton* reconnect_ = nullptr;
  QPushButton* openKestrelBox_ = nullptr;
  // Pair with KestrelBox
  QLineEdit* pairingCode_ = nullptr;
  QPushButton* pair_ = nullptr;
  QPushButton* replacePairing_ = nullptr;
  QPushButton* resetRoon_ = nullptr;
  // The music source (absent controls stay null)
  QCheckBox* shareMusic_ = nullptr;
  QLabel* musicState_ = nullptr;
  QPushButton* allowMusic_ = nullptr;
  QPushButton* copyDiagnostics_ = nullptr;
  QLabel* musicHint_ = nullptr;
  // This computer
  QCheckBox* startAtLogin_ = nullptr;
  QLabel* loginNoticeLabel_ = nullptr;
  // Below the groups
  QLabel* notice_ = nullptr;
};

}  // namespace kb::app::settings
