// The "show settings" signal on the session bus: sending it and listening for it.
#pragma once

#include <QDBusConnection>
#include <QObject>

namespace kb::platform {

// The session-bus signal a second copy sends so that the running copy shows its settings window.
inline constexpr char kShowSettingsPath[] = "/com/marrowgate/kestrelbox";
inline constexpr char kShowSettingsInterface[] = "com.marrowgate.kestrelbox";
inline constexpr char kShowSettingsMember[] = "showSettings";

// Sends the signal (no arguments) and waits until the bus has it, so the caller may exit right after.
// False when there is no bus or the send failed.
bool postShowSettings(QDBusConnection bus = QDBusConnection::sessionBus());

// Receives the signal from any sender on the bus; the session bus is the user's own.
class ShowSettingsListener : public QObject {
  Q_OBJECT
 public:
  explicit ShowSettingsListener(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~ShowSettingsListener() override;

  bool isListening() const { return listening_; }

 Q_SIGNALS:
  void showSettingsRequested();

 private Q_SLOTS:
  void onShowSettings();

 private:
  QDBusConnection bus_;
  bool listening_ = false;
};

}  // namespace kb::platform
