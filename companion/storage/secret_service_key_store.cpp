#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <vector>

#include "storage/key_store.h"
#include "storage/keyring_watch.h"
#include "storage/secret_session.h"

namespace kb::storage {

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kNone = QStringLiteral("/");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Matches looked at: one item is ours, a few more are a keyring restored beside another; more is not a keyring.
constexpr qsizetype kMostMatches = 4;
// Sessions opened before giving up when each one's secret is ambiguous (1 in 256 each).
constexpr int kMostSessions = 4;

Q_LOGGING_CATEGORY(secretLog, "com.marrowgate.kestrelbox.companion.keyring")

using Attributes = QMap<QString, QString>;
using Paths = QList<QDBusObjectPath>;

// The Secret structure (oayays): session, parameters (the IV), value (the ciphertext), content type.
struct WireSecret {
  QDBusObjectPath session;
  QByteArray parameters;
  QByteArray value;
  QString kContentType;
};

QDBusArgument& operator<<(QDBusArgument& argument, const WireSecret& secret) {
  argument.beginStructure();
  argument << secret.session << secret.parameters << secret.value << secret.kContentType;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, WireSecret& secret) {
  argument.beginStructure();
  argument >> secret.session >> secret.parameters >> secret.value >> secret.kContentType;
  argument.endStructure();
  return argument;
}

StorageError failure(std::int32_t status, const QString& detail) {
  return StorageError::keychain(status, QStringLiteral("secret service: ") + detail);
}

StorageError failureOf(const QString& method, const QDBusError& error) {
  std::int32_t status = keystatus::kRefused;
  switch (error.type()) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
      status = keystatus::kTimedOut;
      break;
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
    case QDBusError::Disconnected:
      status = keystatus::kUnavailable;
      break;
    default:
      // The bus could not start the service (activation).
      if (error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."))) status = keystatus::kUnavailable;
  }
  return failure(status, method + QStringLiteral(": ") + error.name() + QStringLiteral(": ") + error.message());
}

// The values of an answer are read only after its signature was checked, so a wrong type is refused rather than
// demarshalled.
std::optional<Paths> pathsIn(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<Paths>()) return value.value<Paths>();
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("ao")) return std::nullopt;
  Paths paths;
  argument >> paths;
  return paths;
}

// The collection an item lives in: the services here put items below their collection's path.
QString collectionOf(const QString& item) { return item.left(qMax(0, item.lastIndexOf(u'/'))); }

// Up to kMostMatches of `items`, those in `first` (the default collection) ahead of the others.
Paths preferred(const Paths& items, const QString& first) {
  Paths in, out;
  for (const QDBusObjectPath& item : items.mid(0, 64)) (collectionOf(item.path()) == first ? in : out).append(item);
  return (in + out).mid(0, kMostMatches);
}

std::optional<QDBusObjectPath> pathIn(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QDBusObjectPath>()) return std::nullopt;
  return value.value<QDBusObjectPath>();
}

QVariant innerOf(const QVariant& value) {
  return value.metaType() == QMetaType::fromType<QDBusVariant>() ? value.value<QDBusVariant>().variant() : QVariant();
}

}  // namespace

// One exchange with the service, from OpenSession to the end: a chain of asynchronous calls, each bounded by the
// time-out, ending in a callback or in `failed`. It closes its session and dismisses an open prompt when it ends
// or when the store is destroyed.
class SecretServiceConversation : public QObject {
  Q_OBJECT

 public:
  using Reply = std::function<void(const QList<QVariant>& arguments)>;

  SecretServiceConversation(QObject* store, std::chrono::milliseconds timeout, std::chrono::milliseconds promptTimeout,
                            std::function<void(StorageError)> failed)
      : QObject(store),
        bus_(secretServiceBus()),
        timeout_(timeout),
        promptTimeout_(promptTimeout),
        failed_(std::move(failed)) {}
  ~SecretServiceConversation() override { release(); }

  const SecretSession& session() const { return *session_; }
  const QDBusObjectPath& sessionPath() const { return sessionPath_; }
  // The value being added, kept until it is sealed.
  SecretBytes payload;

  void openSession(std::function<void()> next, int attempt = 1) {
    if (!bus_.isConnected())
      return fail(failure(keystatus::kUnavailable, QStringLiteral("no session bus: ") + bus_.lastError().message()));
    session_ = std::make_unique<SecretSession>();
    if (session_->publicKey().isEmpty())
      return fail(failure(keystatus::kRefused, QStringLiteral("no private value could be drawn")));
    const QVariant input = QVariant::fromValue(QDBusVariant(session_->publicKey()));
    call(kServicePath, kServiceInterface, QStringLiteral("OpenSession"),
         {QString::fromLatin1(SecretSession::algorithm), input}, "vo",
         [this, attempt, next = std::move(next)](const QList<QVariant>& arguments) mutable {
           sessionPath_ = arguments[1].value<QDBusObjectPath>();
           const QVariant output = innerOf(arguments[0]);
           if (output.metaType() != QMetaType::fromType<QByteArray>() || !session_->agree(output.toByteArray()))
             return fail(failure(keystatus::kExchangeFailed, QStringLiteral("the session's key exchange failed")));
           if (!session_->ambiguous()) return next();
           // The two ends may hash this secret differently: another session, with new values on both sides.
           closeSession();
           if (attempt >= kMostSessions)
             return fail(failure(keystatus::kExchangeFailed, QStringLiteral("no session without a leading zero")));
           openSession(std::move(next), attempt + 1);
         });
  }

  // Whether `object` is locked; `next` gets the answer.
  void locked(const QString& object, const QString& interface, std::function<void(bool)> next) {
    call(object, kProperties, QStringLiteral("Get"), {interface, QStringLiteral("Locked")}, "v",
         [this, next = std::move(next)](const QList<QVariant>& arguments) {
           const QVariant value = innerOf(arguments[0]);
           if (value.metaType() != QMetaType::fromType<bool>())
             return fail(failure(keystatus::kRefused, QStringLiteral("Locked answered badly")));
           next(value.toBool());
         });
  }

  // Calls a method; `next` gets the answer's values when their signature is `signature`.
  void call(const QString& path, const QString& interface, const QString& method, const QList<QVariant>& arguments,
            const char* signature, Reply next) {
    if (ended_) return;
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, int(timeout_.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, method, signature, next = std::move(next)] {
              watcher->deleteLater();
              if (ended_) return;
              const QDBusMessage reply = watcher->reply();
              if (reply.type() != QDBusMessage::ReplyMessage) return fail(failureOf(method, watcher->error()));
              if (owner_.isEmpty()) owner_ = reply.service();
              if (reply.signature() != QLatin1String(signature))
                return fail(failure(keystatus::kRefused, method + QStringLiteral(" answered with the wrong types")));
              next(reply.arguments());
            });
  }

  // Unlocks `objects` (with a prompt when the service asks for one); `next` gets those now unlocked. A failure
  // from here on names `collection`, the one the key waits for.
  void unlock(const Paths& objects, const QString& collection, std::function<void(const Paths&)> next) {
    collection_ = collection;
    call(kServicePath, kServiceInterface, QStringLiteral("Unlock"), {QVariant::fromValue(objects)}, "aoo",
         [this, next = std::move(next)](const QList<QVariant>& arguments) {
           const std::optional<Paths> unlocked = pathsIn(arguments[0]);
           const auto prompt = arguments[1].value<QDBusObjectPath>();
           if (!unlocked) return fail(failure(keystatus::kRefused, QStringLiteral("Unlock answered badly")));
           if (prompt.path() == kNone) return next(*unlocked);
           promptFor(prompt, [this, next](const QVariant& result) {
             const std::optional<Paths> paths = pathsIn(result);
             if (!paths) return fail(failure(keystatus::kRefused, QStringLiteral("the unlock prompt answered badly")));
             next(*paths);
           });
         });
  }

  // Shows a prompt; `next` gets its result unless it was dismissed or nobody answered within the prompt time-out.
  void promptFor(const QDBusObjectPath& prompt, std::function<void(const QVariant&)> next) {
    if (ended_) return;
    // Completed is taken only from the service that made the prompt.
    const QString sender = owner_.isEmpty() ? kService : owner_;
    if (!bus_.connect(sender, prompt.path(), kPromptInterface, QStringLiteral("Completed"), this,
                      SLOT(promptCompleted(QDBusMessage))))
      return fail(failure(keystatus::kRefused, QStringLiteral("cannot watch the prompt")));
    prompt_ = prompt.path();
    promptSender_ = sender;
    promptNext_ = std::move(next);
    promptTimer_ = new QTimer(this);
    promptTimer_->setSingleShot(true);
    connect(promptTimer_, &QTimer::timeout, this,
            [this] { fail(failure(keystatus::kDismissed, QStringLiteral("nobody answered the prompt"))); });
    promptTimer_->start(promptTimeout_);
    // No window of ours to attach the prompt to.
    call(prompt_, kPromptInterface, QStringLiteral("Prompt"), {QString()}, "", [](const QList<QVariant>&) {});
  }

  void fail(StorageError error) {
    if (ended_) return;
    if (error.collection().isEmpty()) error.inCollection(collection_);
    finish();
    if (failed_) failed_(std::move(error));
  }

  // Ends the exchange; the object goes when control returns to the event loop.
  void finish() {
    if (ended_) return;
    release();
    deleteLater();
  }

 private Q_SLOTS:
  void promptCompleted(const QDBusMessage& signal) {
    if (ended_ || prompt_.isEmpty() || signal.path() != prompt_) return;
    if (signal.signature() != QLatin1String("bv"))
      return fail(failure(keystatus::kRefused, QStringLiteral("the prompt completed with the wrong types")));
    const QList<QVariant> arguments = signal.arguments();
    stopWatchingPrompt();
    if (arguments[0].toBool()) return fail(failure(keystatus::kDismissed, QStringLiteral("the prompt was dismissed")));
    auto next = std::move(promptNext_);
    next(innerOf(arguments[1]));
  }

 private:
  void stopWatchingPrompt() {
    if (prompt_.isEmpty()) return;
    bus_.disconnect(promptSender_, prompt_, kPromptInterface, QStringLiteral("Completed"), this,
                    SLOT(promptCompleted(QDBusMessage)));
    prompt_.clear();
    promptTimer_->stop();
    promptTimer_->deleteLater();  // this may run inside its own timeout
    promptTimer_ = nullptr;
  }

  // Fire and forget: nobody waits for these answers.
  void notify(const QString& path, const QString& interface, const QString& method) {
    bus_.send(QDBusMessage::createMethodCall(kService, path, interface, method));
  }

  void closeSession() {
    if (!sessionPath_.path().isEmpty() && sessionPath_.path() != kNone)
      notify(sessionPath_.path(), kSessionInterface, QStringLiteral("Close"));
    sessionPath_ = QDBusObjectPath();
  }

  void release() {
    if (ended_) return;
    ended_ = true;
    payload.clear();
    if (!prompt_.isEmpty()) {
      notify(prompt_, kPromptInterface, QStringLiteral("Dismiss"));
      stopWatchingPrompt();
    }
    closeSession();
  }

  QDBusConnection bus_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds promptTimeout_;
  std::function<void(StorageError)> failed_;
  std::unique_ptr<SecretSession> session_ = std::make_unique<SecretSession>();
  QDBusObjectPath sessionPath_;
  QString owner_;  // the unique bus name that answered first
  QString collection_;
  QString prompt_;
  QString promptSender_;
  QTimer* promptTimer_ = nullptr;
  std::function<void(const QVariant&)> promptNext_;
  bool ended_ = false;
};

namespace {

using Conversation = SecretServiceConversation;

Attributes attributesOf(const QString& service, const QString& account) {
  return {{QStringLiteral("service"), service}, {QStringLiteral("account"), account}};
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::chrono::milliseconds timeout, std::chrono::milliseconds promptTimeout)
    : timeout_(timeout), promptTimeout_(promptTimeout), conversations_(std::make_unique<QObject>()) {
  qDBusRegisterMetaType<Attributes>();
  qDBusRegisterMetaType<WireSecret>();
}

SecretServiceKeyStore::~SecretServiceKeyStore() = default;

namespace {

// The default alias's collection ("/" when there is none); `next` gets its path.
void readDefault(Conversation* c, std::function<void(const QString&)> next) {
  c->call(kServicePath, kServiceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")}, "o",
          [next = std::move(next)](const QList<QVariant>& arguments) {
            next(arguments[0].value<QDBusObjectPath>().path());
          });
}

// Our items, unlocked and locked; `next` gets at most a few of each.
void search(Conversation* c, const Attributes& attributes, std::function<void(const Paths&, const Paths&)> next) {
  c->call(kServicePath, kServiceInterface, QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)}, "aoao",
          [c, next = std::move(next)](const QList<QVariant>& arguments) {
            const std::optional<Paths> unlocked = pathsIn(arguments[0]);
            const std::optional<Paths> locked = pathsIn(arguments[1]);
            if (!unlocked || !locked)
              return c->fail(failure(keystatus::kRefused, QStringLiteral("SearchItems answered badly")));
            next(unlocked->mid(0, 64), locked->mid(0, 64));
          });
}

// Reads the items' secrets in order and hands on the different values among them, in that order.
void readItems(Conversation* c, Paths items, std::vector<SecretBytes> values,
               KeyCallback<std::vector<SecretBytes>> done) {
  if (items.isEmpty()) {
    c->finish();
    std::vector<SecretBytes> distinct;
    for (SecretBytes& value : values) {
      if (std::find(distinct.begin(), distinct.end(), value) == distinct.end()) distinct.push_back(std::move(value));
    }
    if (distinct.size() > 1)
      qCWarning(secretLog, "%zu items hold the storage key and they differ; the default keyring's is tried first",
                values.size());
    return done(std::move(distinct));
  }
  const QDBusObjectPath item = items.takeFirst();
  c->call(item.path(), kItemInterface, QStringLiteral("GetSecret"), {QVariant::fromValue(c->sessionPath())},
          "(oayays)",
          [c, items = std::move(items), values = std::make_shared<std::vector<SecretBytes>>(std::move(values)),
           done](const QList<QVariant>& arguments) mutable {
            const auto secret = qdbus_cast<WireSecret>(arguments[0]);
            std::optional<SecretBytes> value = c->session().open(secret.parameters, secret.value);
            if (!value) return c->fail(failure(keystatus::kRefused, QStringLiteral("the secret does not decrypt")));
            values->push_back(std::move(*value));
            readItems(c, std::move(items), std::move(*values), std::move(done));
          });
}

}  // namespace

void SecretServiceKeyStore::find(const QString& service, const QString& account,
                                 KeyCallback<std::vector<SecretBytes>> done) {
  auto* c =
      new Conversation(conversations_.get(), timeout_, promptTimeout_, [done](StorageError error) { done(error); });
  const Attributes attributes = attributesOf(service, account);
  c->openSession([c, done, attributes] {
    search(c, attributes, [c, done, attributes](const Paths& unlocked, const Paths& locked) {
      readDefault(c, [c, done, attributes, unlocked, locked](const QString& home) {
        // The key is written into the default collection, so its item is the one to use.
        if (!unlocked.isEmpty()) return readItems(c, preferred(unlocked, home), {}, done);
        if (!locked.isEmpty()) {
          const QDBusObjectPath item = preferred(locked, home).first();
          return c->unlock({item}, collectionOf(item.path()), [c, done, item](const Paths& items) {
            // A key that stays locked is not a missing key: never make a second one beside it.
            if (!items.contains(item))
              return c->fail(failure(keystatus::kDismissed, QStringLiteral("the key's keyring stayed locked")));
            readItems(c, {item}, {}, done);
          });
        }
        if (home == kNone) {
          c->finish();
          return done(std::vector<SecretBytes>());
        }
        // Some services (KeePassXC) list nothing of a locked collection: nothing found there means nothing only
        // once it is unlocked.
        c->locked(home, kCollectionInterface, [c, done, attributes, home](bool isLocked) {
          if (!isLocked) {
            c->finish();
            return done(std::vector<SecretBytes>());
          }
          c->unlock({QDBusObjectPath(home)}, home, [c, done, attributes, home](const Paths& opened) {
            if (!opened.contains(QDBusObjectPath(home)))
              return c->fail(failure(keystatus::kDismissed, QStringLiteral("the default keyring stayed locked")));
            search(c, attributes, [c, done, home](const Paths& unlocked, const Paths&) {
              readItems(c, preferred(unlocked, home), {}, done);
            });
          });
        });
      });
    });
  });
}

void SecretServiceKeyStore::add(const QString& service, const QString& account, const SecretBytes& value,
                                KeyCallback<AddResult> done) {
  auto* c =
      new Conversation(conversations_.get(), timeout_, promptTimeout_, [done](StorageError error) { done(error); });
  c->payload = value.copy();
  const Attributes attributes = attributesOf(service, account);
  const QVariantMap properties{
      {QStringLiteral("org.freedesktop.Secret.Item.Label"), QString::fromLatin1(kLabel)},
      {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes)}};
  // Stores the item in `collection` unless one is there by now.
  auto create = [c, done, properties, attributes](const QDBusObjectPath& collection) {
    c->unlock({collection}, collection.path(), [c, done, properties, attributes, collection](const Paths& unlocked) {
      if (!unlocked.contains(collection))
        return c->fail(failure(keystatus::kDismissed, QStringLiteral("the default keyring stayed locked")));
      // What an unlock shows (a KeePassXC database lists nothing while locked) is never replaced: a key found
      // now is the one to use.
      search(c, attributes, [c, done, properties, collection](const Paths& found, const Paths& foundLocked) {
        if (!found.isEmpty() || !foundLocked.isEmpty()) {
          c->finish();
          return done(AddResult::duplicate);
        }
        const std::optional<SecretSession::Sealed> sealed = c->session().seal(c->payload.data(), c->payload.size());
        c->payload.clear();
        if (!sealed) return c->fail(failure(keystatus::kRefused, QStringLiteral("the secret could not be encrypted")));
        const WireSecret secret{c->sessionPath(), sealed->iv, sealed->ciphertext, QString::fromLatin1(kContentType)};
        c->call(collection.path(), kCollectionInterface, QStringLiteral("CreateItem"),
                {properties, QVariant::fromValue(secret), true}, "oo", [c, done](const QList<QVariant>& arguments) {
                  auto added = [c, done](const QVariant&) {
                    c->finish();
                    done(AddResult::added);
                  };
                  const auto prompt = arguments[1].value<QDBusObjectPath>();
                  if (prompt.path() == kNone) return added({});
                  c->promptFor(prompt, added);
                });
      });
    });
  };
  c->openSession([c, create] {
    readDefault(c, [c, create](const QString& home) {
      if (home != kNone) return create(QDBusObjectPath(home));
      // No default keyring yet: make one, as other clients do on their first store.
      const QVariantMap collectionProperties{
          {QStringLiteral("org.freedesktop.Secret.Collection.Label"), QStringLiteral("Default keyring")}};
      c->call(kServicePath, kServiceInterface, QStringLiteral("CreateCollection"),
              {collectionProperties, QStringLiteral("default")}, "oo", [c, create](const QList<QVariant>& arguments) {
                const auto made = arguments[0].value<QDBusObjectPath>();
                const auto prompt = arguments[1].value<QDBusObjectPath>();
                if (made.path() != kNone) return create(made);
                // Neither a collection nor a prompt: nothing will ever complete.
                if (prompt.path() == kNone)
                  return c->fail(failure(keystatus::kRefused, QStringLiteral("CreateCollection made nothing")));
                c->promptFor(prompt, [c, create](const QVariant& result) {
                  const std::optional<QDBusObjectPath> path = pathIn(result);
                  if (!path || path->path() == kNone)
                    return c->fail(failure(keystatus::kRefused, QStringLiteral("no keyring was made")));
                  create(*path);
                });
              });
    });
  });
}

}  // namespace kb::storage

#include "secret_service_key_store.moc"
