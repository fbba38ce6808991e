/*
 * Shares one named session-bus connection and waits on it for the keyring. The service's name
 * being registered fires the callback directly; a signal about the collection only leads to a
 * query of its Locked property, and the answer false fires it. Firing empties the callback, so
 * later signals and answers do nothing.
 */
#include "storage/keyring_watch.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QLoggingCategory>

#include "storage/bus_limit.h"

namespace kb::storage {

namespace {

Q_LOGGING_CATEGORY(keyringLog, "com.marrowgate.kestrelbox.companion.keyring")

const QString kConnectionName = QStringLiteral("kb-secret-service");
const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int kCallTimeoutMs = 10'000;

}  // namespace

QDBusConnection secretServiceBus() {
  {
    // The inner block drops this handle before the lost connection is removed by name. Without
    // that removal connectToBus would hand back the dead connection still registered under the
    // name.
    QDBusConnection bus(kConnectionName);
    if (bus.isConnected()) return bus;
  }
  QDBusConnection::disconnectFromBus(kConnectionName);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName);
  if (!limitIncomingMessages(bus, kLongestMessageBytes))
    qCWarning(keyringLog, "the size of the keyring's answers cannot be limited here");
  return bus;
}

KeyringWatch::KeyringWatch(QString collection, std::function<void()> changed, QObject* parent)
    : QObject(parent), bus_(secretServiceBus()), collection_(std::move(collection)), changed_(std::move(changed)) {
  // Without a bus nothing is subscribed, so this object never fires, even if a later call makes a
  // new connection.
  if (!bus_.isConnected()) return;
  owner_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
  connect(owner_, &QDBusServiceWatcher::serviceRegistered, this, [this] { fire(); });
  if (collection_.isEmpty()) return;
  bus_.connect(kService, kServicePath, kServiceInterface, QStringLiteral("CollectionChanged"), this,
               SLOT(collectionChanged(QDBusMessage)));
  bus_.connect(kService, collection_, kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(propertiesChanged(QDBusMessage)));
}

KeyringWatch::~KeyringWatch() {
  changed_ = nullptr;
  // Also from a lost connection: it is closed later and must not find this object among its receivers.
  if (collection_.isEmpty()) return;
  bus_.disconnect(kService, kServicePath, kServiceInterface, QStringLiteral("CollectionChanged"), this,
                  SLOT(collectionChanged(QDBusMessage)));
  bus_.disconnect(kService, collection_, kProperties, QStringLiteral("PropertiesChanged"), this,
                  SLOT(propertiesChanged(QDBusMessage)));
}

void KeyringWatch::fire() {
  if (!changed_) return;
  // Moved to a local because the callback may destroy this object, and the member with it, while
  // it runs. The member is then emptied explicitly, as a moved-from std::function has no specified
  // state and the tests of changed_ rely on it being empty.
  auto changed = std::move(changed_);
  changed_ = nullptr;
  changed();  // may destroy this
}

void KeyringWatch::collectionChanged(const QDBusMessage& signal) {
  // The signature is checked first, so that an argument exists at index 0 and is an object path.
  if (signal.signature() != QLatin1String("o")) return;
  if (signal.arguments()[0].value<QDBusObjectPath>().path() != collection_) return;
  askWhetherLocked();
}

void KeyringWatch::propertiesChanged(const QDBusMessage& signal) {
  if (signal.path() != collection_ || signal.signature() != QLatin1String("sa{sv}as")) return;
  // Which properties changed is not trusted to be complete; the service is asked.
  askWhetherLocked();
}

void KeyringWatch::askWhetherLocked() {
  // Signals that come while a query is pending start no second one, and after firing none is sent.
  if (asking_ || !changed_) return;
  asking_ = true;
  QDBusMessage get = QDBusMessage::createMethodCall(kService, collection_, kProperties, QStringLiteral("Get"));
  get << kCollectionInterface << QStringLiteral("Locked");
  // The watcher is a child of this object, so destroying the watch also drops the pending answer.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    // Cleared before the reply is judged, so that after an error or a time-out the next signal can
    // ask again.
    asking_ = false;
    const QDBusMessage reply = watcher->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v")) return;
    const QVariant locked = reply.arguments()[0].value<QDBusVariant>().variant();
    // The type must be bool because toBool() converts others: the number 0 or the text "false"
    // would pass for unlocked.
    if (locked.metaType() == QMetaType::fromType<bool>() && !locked.toBool()) fire();
  });
}

}  // namespace kb::storage
