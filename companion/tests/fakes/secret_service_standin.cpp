/*
 * Plays a Secret Service over D-Bus from in-memory state that a test can set and read directly.
 * Each call enters through handleMessage, which records it, applies the requested misbehaviour and
 * then dispatches on the method name. Secrets travel only under a session, so OpenSession has to
 * come before GetSecret and CreateItem. Unlocking something locked and creating a collection
 * change nothing at once: they hand out a prompt path, and the stored change runs when a later
 * Prompt call completes it. Sessions, prompts and numbered items draw their paths from one shared
 * counter.
 */
#include "fakes/secret_service_standin.h"

#include <QDBusArgument>
#include <vector>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace kb::companion::testing {

namespace {

// Connection names are process-wide in QtDBus, so two instances alive at once would share this
// connection.
const QString kConnection = QStringLiteral("kb-secret-service-standin");
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QString kNone = QStringLiteral("/");

using Paths = QList<QDBusObjectPath>;

// Wraps the paths as typed object paths, which go out as a D-Bus array of object paths; a plain
// QStringList would go out as an array of strings.
QVariant pathList(const QStringList& paths) {
  Paths list;
  for (const QString& path : paths) list.append(QDBusObjectPath(path));
  return QVariant::fromValue(list);
}

QStringList pathsOf(const QVariant& value) {
  QStringList paths;
  for (const QDBusObjectPath& path : qdbus_cast<Paths>(value)) paths.append(path.path());
  return paths;
}

}  // namespace

// The object is registered before the name is requested, so a client that sees the name can
// already reach it. If the first step fails, the name is never requested.
SecretServiceStandIn::SecretServiceStandIn()
    : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection)) {
  // From the root, so that calls on "/" reach it too.
  registered_ = bus_.registerVirtualObject(kNone, this, QDBusConnection::SubPath) &&
                bus_.interface()->registerService(QStringLiteral("org.freedesktop.secrets")).value() ==
                    QDBusConnectionInterface::ServiceRegistered;
}

SecretServiceStandIn::~SecretServiceStandIn() {
  bus_.interface()->unregisterService(QStringLiteral("org.freedesktop.secrets"));
  bus_.unregisterObject(kNone, QDBusConnection::UnregisterTree);
  // Drops the named connection, so that the next instance gets a fresh one from connectToBus
  // instead of this one.
  QDBusConnection::disconnectFromBus(kConnection);
}

QString SecretServiceStandIn::addItem(Item item) { return addItemTo(collectionPath(), std::move(item)); }

// The counter is raised before use and never reset, so a path is not reused after its item is
// erased.
QString SecretServiceStandIn::addItemTo(const QString& collection, Item item) {
  const QString path = collection + QStringLiteral("/") + QString::number(++serial_);
  items[path] = std::move(item);
  return path;
}

// The state changes before the signal goes out, so a client that reacts by asking again finds the
// collection open. Items with a lock of their own stay locked.
void SecretServiceStandIn::unlockFromElsewhere() {
  collectionLocked = false;
  QDBusMessage changed = QDBusMessage::createSignal(kRoot, QStringLiteral("org.freedesktop.Secret.Service"),
                                                    QStringLiteral("CollectionChanged"));
  changed << QVariant::fromValue(QDBusObjectPath(collectionPath()));
  bus_.send(changed);
}

QString SecretServiceStandIn::introspect(const QString&) const { return {}; }

void SecretServiceStandIn::answer(const QDBusMessage& message, const QList<QVariant>& values) {
  bus_.send(message.createReply(values));
}

void SecretServiceStandIn::fault(const QDBusMessage& message, const QString& text) {
  bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), text));
}

// Only stores the outcome and the change to make; runPrompt uses them once the client calls the
// returned path.
QString SecretServiceStandIn::newPrompt(const QVariant& result, std::function<void()> onComplete) {
  const QString path = kRoot + QStringLiteral("/prompt/") + QString::number(++serial_);
  prompts_[path] = Prompt{result, std::move(onComplete)};
  return path;
}

// Apart from Get, methods are matched by name alone, whatever their interface. The name is
// recorded first, so calls also lists those that go unanswered or fail.
bool SecretServiceStandIn::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
  const QString method = message.member();
  const QString path = message.path();
  const QList<QVariant> arguments = message.arguments();
  calls.append(method);
  if (silent) {
    message.setDelayedReply(true);  // and never answered
    return true;
  }
  // Comes before the dispatch, so a call answered this way has no effect: OpenSession, for
  // example, leaves no session behind.
  if (method == wrongTypesFor) {
    answer(message, {QStringLiteral("wrong")});
    return true;
  }

  if (method == u"OpenSession") {
    openSession(message);
  } else if (method == u"SearchItems") {
    const auto query = qdbus_cast<QMap<QString, QString>>(arguments.value(0));
    QStringList unlocked, locked;
    if (floodSearch) {
      // These paths ignore the query and have no entry in items. With floodSearch at 3 the locked
      // list ends in /f0, /f1 and /f2.
      for (int i = 0; i < floodSearch; ++i) locked.append(collectionPath() + QStringLiteral("/f") + QString::number(i));
      answer(message, {pathList(unlocked), pathList(locked)});
      return true;
    }
    // Other collections first, as gnome-keyring lists its session collection before login.
    std::vector<std::pair<QString, const Item*>> ordered;
    // Two passes are needed because the map sorts by path, which would put collection/login ahead
    // of collection/session. Within a pass the order is textual too: item 10 comes before item 2.
    for (const auto& [itemPath, item] : items)
      if (!itemPath.startsWith(collectionPath() + u'/')) ordered.emplace_back(itemPath, &item);
    for (const auto& [itemPath, item] : items)
      if (itemPath.startsWith(collectionPath() + u'/')) ordered.emplace_back(itemPath, &item);
    for (const auto& [itemPath, itemPointer] : ordered) {
      const Item& item = *itemPointer;
      // An item matches when it agrees with each attribute asked for; further attributes on it do
      // not matter, and an empty query matches every item.
      bool matches = true;
      for (auto it = query.begin(); it != query.end(); ++it)
        matches = matches && item.attributes.value(it.key()) == it.value();
      const bool inLockedCollection = collectionLocked && itemPath.startsWith(collectionPath() + u'/');
      // Only the collection's lock hides an item. One locked by its own flag is still listed as
      // locked.
      if (hidesLockedItems && inLockedCollection) matches = false;
      if (matches) (item.locked || inLockedCollection ? locked : unlocked).append(itemPath);
    }
    answer(message, {pathList(unlocked), pathList(locked)});
  } else if (method == u"Unlock") {
    const QStringList objects = pathsOf(arguments.value(0));
    QStringList open, closed;
    for (const QString& object : objects) {
      const bool inCollection = object.startsWith(collectionPath() + u'/');
      // An item counts as locked through its own flag or through its collection. A path that is
      // not known counts as open.
      const bool isLocked = object == collectionPath()
                                ? collectionLocked
                                : items.count(object) && (items[object].locked || (inCollection && collectionLocked));
      (isLocked ? closed : open).append(object);
    }
    if (closed.isEmpty()) {
      answer(message, {pathList(open), QVariant::fromValue(QDBusObjectPath(kNone))});
    } else {
      // The closed list is captured by value because the change runs in a later call. The prompt's
      // result names all the requested objects, including those already open.
      const QString prompt = newPrompt(pathList(objects), [this, closed] {
        for (const QString& object : closed) {
          // Unlocking one item of the default collection opens the whole collection.
          if (object == collectionPath() || object.startsWith(collectionPath() + u'/')) collectionLocked = false;
          if (items.count(object)) items[object].locked = false;
        }
      });
      answer(message, {pathList(open), QVariant::fromValue(QDBusObjectPath(prompt))});
    }
  } else if (method == u"ReadAlias") {
    const bool known = hasCollection && arguments.value(0).toString() == u"default";
    answer(message, {QVariant::fromValue(QDBusObjectPath(known ? collectionPath() : kNone))});
  } else if (method == u"Get" && message.interface() == u"org.freedesktop.DBus.Properties") {
    // The comma makes the function return true after the fault is sent, as the message has been
    // handled.
    if (path != collectionPath() || arguments.value(1).toString() != u"Locked") return fault(message, path), true;
    answer(message, {QVariant::fromValue(QDBusVariant(collectionLocked))});
  } else if (method == u"CreateCollection" && createsNothing) {
    answer(message, {QVariant::fromValue(QDBusObjectPath(kNone)), QVariant::fromValue(QDBusObjectPath(kNone))});
  } else if (method == u"CreateCollection") {
    // The collection path is fixed, whatever the client asked for, and ReadAlias reports it only
    // after the prompt completes.
    const QString prompt =
        newPrompt(QVariant::fromValue(QDBusObjectPath(collectionPath())), [this] { hasCollection = true; });
    answer(message, {QVariant::fromValue(QDBusObjectPath(kNone)), QVariant::fromValue(QDBusObjectPath(prompt))});
  } else if (method == u"CreateItem") {
    createItem(message);
  } else if (method == u"GetSecret") {
    getSecret(message, path);
  } else if (method == u"Prompt" || method == u"Dismiss") {
    runPrompt(message, method == u"Dismiss");
  } else if (method == u"Close") {
    sessions_.erase(path);
    answer(message, {});
  } else {
    bus_.send(message.createErrorReply(QDBusError::UnknownMethod, method));
  }
  // True tells QtDBus that the message was dealt with, so it sends no error reply of its own.
  return true;
}

void SecretServiceStandIn::openSession(const QDBusMessage& message) {
  // Stored before the check, so a test can also see an algorithm that was refused.
  algorithm = message.arguments().value(0).toString();
  if (algorithm != QLatin1String(SecretSession::algorithm)) {
    bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"), algorithm));
    return;
  }
  const QByteArray theirs = message.arguments().value(1).value<QDBusVariant>().variant().toByteArray();
  std::unique_ptr<SecretSession> session;
  const auto length = kwallet ? SecretSession::SecretLength::stripped : SecretSession::SecretLength::full;
  // KWallet's first session here falls on a secret with a leading zero byte (1 in 256 by chance). Any other session
  // falls on one without: the client would open another session for it, and the calls a test expects would change
  // from run to run.
  const bool forceLeadingZero = kwallet && !kwalletEdgeShown_;
  // A leading zero takes about 256 draws on average, so 8192 leaves ample room. Should they run
  // out, the last session drawn is used as it is.
  for (int draw = 0; draw < 8192; ++draw) {
    session = std::make_unique<SecretSession>(SecretSession::systemRandom, length);
    if (!session->agree(theirs)) break;  // refused below
    if (session->ambiguous() != forceLeadingZero) continue;
    if (forceLeadingZero) kwalletEdgeShown_ = true;
    break;
  }
  QByteArray ours = badPublicKey ? QByteArray(1, '\x01') : session->publicKey();
  // A first byte of 0x80 or more gets a zero in front, while 0x7f is sent unchanged.
  if (kwallet && std::uint8_t(ours[0]) >= 0x80) ours.prepend('\0');
  // Reached without agreement when the loop stopped at a refused key. The fault returns before the
  // session is stored, so openSessions does not count it.
  if (!session->agreed() && !session->agree(theirs)) return fault(message, QStringLiteral("bad public key"));
  const QString path = kRoot + QStringLiteral("/session/") + QString::number(++serial_);
  sessions_[path] = std::move(session);
  answer(message, {QVariant::fromValue(QDBusVariant(ours)), QVariant::fromValue(QDBusObjectPath(path))});
}

void SecretServiceStandIn::getSecret(const QDBusMessage& message, const QString& itemPath) {
  const QString sessionPath = message.arguments().value(0).value<QDBusObjectPath>().path();
  auto item = items.find(itemPath);
  auto session = sessions_.find(sessionPath);
  const bool inLocked = collectionLocked && itemPath.startsWith(collectionPath() + u'/');
  // Either lock refuses the read, so the client must complete an unlock first, and the session
  // must not have been closed.
  if (item == items.end() || item->second.locked || inLocked || session == sessions_.end())
    return fault(message, QStringLiteral("no such item, locked, or no session"));
  const auto& value = item->second.value;
  const auto sealed = session->second->seal(reinterpret_cast<const std::uint8_t*>(value.constData()), value.size());
  QDBusArgument secret;
  // The field order is session, iv, ciphertext, content type; createItem reads the same four in
  // the same order.
  secret.beginStructure();
  secret << QDBusObjectPath(sessionPath) << sealed->iv << sealed->ciphertext << item->second.contentType;
  secret.endStructure();
  answer(message, {QVariant::fromValue(secret)});
}

void SecretServiceStandIn::createItem(const QDBusMessage& message) {
  // Items can be created only in the default collection, and only while it exists and is open.
  if (message.path() != collectionPath() || !hasCollection || collectionLocked)
    return fault(message, QStringLiteral("no such collection, or locked"));
  const auto properties = qdbus_cast<QVariantMap>(message.arguments().value(0));
  const auto argument = message.arguments().value(1).value<QDBusArgument>();
  QDBusObjectPath sessionPath;
  QByteArray iv, ciphertext;
  Item item;
  argument.beginStructure();
  argument >> sessionPath >> iv >> ciphertext >> item.contentType;
  argument.endStructure();
  auto session = sessions_.find(sessionPath.path());
  if (session == sessions_.end()) return fault(message, QStringLiteral("no such session"));
  const std::optional<SecretBytes> plain = session->second->open(iv, ciphertext);
  if (!plain) return fault(message, QStringLiteral("the secret does not decrypt"));
  item.value = QByteArray(reinterpret_cast<const char*>(plain->data()), qsizetype(plain->size()));
  item.label = properties.value(QStringLiteral("org.freedesktop.Secret.Item.Label")).toString();
  item.attributes =
      qdbus_cast<QMap<QString, QString>>(properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
  // Replacing removes items whose attributes are exactly equal, in whichever collection they lie.
  // It must run before the new item is moved away below.
  if (message.arguments().value(2).toBool())
    std::erase_if(items, [&](const auto& e) { return e.second.attributes == item.attributes; });
  const QString path = addItem(std::move(item));
  answer(message, {QVariant::fromValue(QDBusObjectPath(path)), QVariant::fromValue(QDBusObjectPath(kNone))});
}

void SecretServiceStandIn::runPrompt(const QDBusMessage& message, bool dismiss) {
  auto found = prompts_.find(message.path());
  // As the services here do with a prompt they never made: answered, and never completed.
  if (found == prompts_.end()) return answer(message, {});
  // The reply goes out before the Completed signal, so the client sees its call return first.
  answer(message, {});
  if (dismiss) ++dismissed;
  // The prompt stays stored, so a later Dismiss can still end it.
  if (!dismiss && promptAnswer == PromptAnswer::never) return;  // shown, and nobody answers
  // Taken out of the map before its change runs, so a prompt completes at most once.
  const Prompt shown = std::move(found->second);
  prompts_.erase(found);
  const bool wasDismissed = dismiss || promptAnswer == PromptAnswer::dismiss;
  // Runs before the signal, so a client that retries on Completed meets the new state.
  if (!wasDismissed && shown.onComplete) shown.onComplete();
  QDBusMessage completed = QDBusMessage::createSignal(message.path(), QStringLiteral("org.freedesktop.Secret.Prompt"),
                                                      QStringLiteral("Completed"));
  completed << wasDismissed << QVariant::fromValue(QDBusVariant(wasDismissed ? QVariant(QString()) : shown.result));
  bus_.send(completed);
}

}  // namespace kb::companion::testing
