// KeyringWatch: notices when the keyring that kept the key from us becomes usable.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace kb::storage {

// The session-bus connection the Secret Service is spoken over: one of its own, on which no message larger than
// `kLongestMessageBytes` is read (the bus would pass up to a gigabyte), so a service that answers with a flood
// costs the connection instead of the main thread. Made again when it was lost.
QDBusConnection secretServiceBus();
inline constexpr long kLongestMessageBytes = 256 << 10;

// Calls `changed` once when org.freedesktop.secrets gets an owner, or when `collection` (an object path; empty
// when not known) is unlocked. It follows the bus's signals and never asks by itself; destroying it stops it.
class KeyringWatch : public QObject {
  Q_OBJECT

 public:
  KeyringWatch(QString collection, std::function<void()> changed, QObject* parent = nullptr);
  ~KeyringWatch() override;

 private Q_SLOTS:
  void collectionChanged(const QDBusMessage& signal);
  void propertiesChanged(const QDBusMessage& signal);

 private:
  void fire();
  void askWhetherLocked();

  QDBusConnection bus_;
  QString collection_;
  std::function<void()> changed_;
  QDBusServiceWatcher* owner_ = nullptr;
  bool asking_ = false;
};

}  // namespace kb::storage
