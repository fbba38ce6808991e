#include "supervisor/helper_supervisor.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <system_error>

#include "platform/texts.h"
#include "protocol/ipc_error.h"
#include "storage/key_store.h"
#include "storage/keyring_watch.h"
#include "storage/secret_bytes.h"
#include "storage/storage_error.h"
#include "storage/storage_key.h"
#include "supervisor/child_process.h"
#include "supervisor/serial_writer.h"

namespace kb::supervisor {

// A read takes what one chunk holds, never more.
static_assert(HelperSupervisor::kReadLimit <= kMostChunkBytes);

using protocol::Envelope;
using protocol::IPCError;
using protocol::JSONLDecoder;
using protocol::JSONObject;
using protocol::JSONReadError;
using protocol::JSONValue;
using storage::KeyCallback;
using storage::KeyResult;
using storage::SecretServiceKeyStore;
using storage::StorageError;
using storage::StorageKey;
using storage::wipe;
namespace keystatus = storage::keystatus;

Q_LOGGING_CATEGORY(supervisorLog, "com.marrowgate.kestrelbox.companion.supervisor")

namespace {

const QString kStarting = QStringLiteral("Starting companion…");
const QString kConnecting = QStringLiteral("Connecting companion…");
const QString kReady = QStringLiteral("Local helper ready");
const QString kCannotStart = QStringLiteral("The bundled connector could not start. Reinstall this companion build.");
const QString kProtocolError = QStringLiteral("Connector protocol error. Reconnecting…");
const QString kNoResponse = QStringLiteral("Connector did not respond. Reconnecting…");
const QString kStopped = QStringLiteral("Connector stopped. Reconnecting…");

QString homeDirectory() {
  const QByteArray home = qgetenv("HOME");
  if (home.startsWith('/')) return QString::fromLocal8Bit(home);
  if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir) return QString::fromLocal8Bit(entry->pw_dir);
  return QStringLiteral("/");
}

bool isExecutableFile(const QString& path) {
  if (!path.startsWith(u'/')) return false;
  const QByteArray native = path.toLocal8Bit();
  struct stat info {};
  return stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) && access(native.constData(), X_OK) == 0;
}

}  // namespace

HelperSupervisor::HelperSupervisor(QString executable, QString directory, StorageKeyProvider storageKey,
                                   std::shared_ptr<SupervisorClock> clock, QObject* parent)
    : QObject(parent),
      executable_(std::move(executable)),
      directory_(std::move(directory)),
      storageKey_(std::move(storageKey)),
      clock_(clock ? std::move(clock) : SupervisorClock::system()),
      message_(kStarting),
      writer_(std::make_unique<SerialWriter>()) {
  if (!storageKey_) {
    keyStore_ = std::make_unique<SecretServiceKeyStore>();
    storageKey_ = [this](KeyCallback<QStringList> done) {
      StorageKey::loadForDirectory(*keyStore_, directory_, std::move(done));
    };
  }
  launchedAt_ = clock_->now();
}

HelperSupervisor::~HelperSupervisor() {
  onReady = nullptr;
  onUnavailable = nullptr;
  onNativeCommand = nullptr;
  shutdown();
}

QString HelperSupervisor::bundledExecutable() {
  const QString dir = QCoreApplication::applicationDirPath();
  const QString beside = dir + QStringLiteral("/kestrelbox-roon");
  if (QFileInfo(beside).isExecutable()) return beside;
  const QString libexec = QFileInfo(dir + QStringLiteral("/../libexec/kestrelbox-roon")).absoluteFilePath();
  if (QFileInfo(libexec).isExecutable()) return libexec;
  return beside;
}

QString HelperSupervisor::describe(const QString& code, const QString& directory) {
  // One sentence per refusal: "check your connection" is only right when the connection may be at fault.
  if (code == u"already_paired") return QStringLiteral("Already paired. Choose Replace pairing to change accounts.");
  if (code == u"pairing_failed")
    return QStringLiteral("Pairing failed. Check the code and the connection to KestrelBox, then try again.");
  if (code == u"invalid_pairing_code")
    return QStringLiteral(u"That pairing code isn’t valid. Create a new one in KestrelBox Settings.");
  if (code == u"invalid_roon_host")
    return QStringLiteral(
        "Enter the Roon host as host:port, for example 192.168.1.20:9330, or leave it empty to search.");
  if (code == u"invalid_origin") return QStringLiteral("Enter an HTTPS origin without a path, credentials, or query.");
  if (code == u"paired_origin_locked")
    return QStringLiteral(u"The service address can’t change while this companion is paired.");
  if (code == u"config_save_failed")
    return QStringLiteral(u"Couldn’t save the settings. Check access to ") + directory + u'.';
  if (code == u"cannot_unlock_config")
    return QStringLiteral(u"The key in your keyring doesn’t open the saved settings in ") + directory +
           QStringLiteral(". Restore that keyring, or move the folder aside and pair again.");
  if (code == u"stop_timeout") return QStringLiteral("The connector did not stop in time. Try again.");
  if (code == u"not_paired") return QStringLiteral("Pair this companion first.");
  return QStringLiteral("The connector could not complete that request. Check your connection and try again.");
}

qint64 HelperSupervisor::processId() const { return process_ ? qint64(process_->pid()) : 0; }

void HelperSupervisor::setMessage(const QString& message) {
  if (message_ == message) return;
  message_ = message;
  Q_EMIT messageChanged(message_);
}

void HelperSupervisor::setReady(bool ready) {
  if (ready_ == ready) return;
  ready_ = ready;
  Q_EMIT readyChanged(ready_);
}

void HelperSupervisor::setStatus(const JSONObject& status) {
  if (status_ == status) return;
  status_ = status;
  Q_EMIT statusChanged();
}

void HelperSupervisor::becameUnavailable() {
  statusRefresh_.reset();
  lastOtherRequest_.reset();
  setReady(false);
  if (onUnavailable) onUnavailable();
}

bool HelperSupervisor::processRunning() const { return process_ && process_->running(); }

void HelperSupervisor::launch() {
  if (process_ || fetchingKey_ || shuttingDown_) return;
  restart_.reset();
  if (!isExecutableFile(executable_)) {
    setMessage(kCannotStart);
    return;
  }
  // The secret store answers later (a locked keyring may wait on a prompt); the main thread never waits for it.
  fetchingKey_ = true;
  // Asked again now, so no longer waiting for the keyring.
  if (keyringWatch_) keyringWatch_.release()->deleteLater();
  const std::uint64_t fetch = ++keyFetch_;
  QPointer<HelperSupervisor> self(this);
  try {
    storageKey_([self, fetch](KeyResult<QStringList> keys) {
      if (self && self->fetchingKey_ && self->keyFetch_ == fetch) {
        self->keyFetched(std::move(keys));
      } else if (keys.ok()) {
        for (QString& key : keys.value()) wipe(key.data(), std::size_t(key.size()) * sizeof(QChar));
      }
    });
  } catch (const StorageError& error) {
    if (fetchingKey_ && keyFetch_ == fetch) keyFetched(error);
  } catch (...) {
    if (fetchingKey_ && keyFetch_ == fetch) {
      fetchingKey_ = false;
      setMessage(kCannotStart);
    }
  }
}

QString HelperSupervisor::keySentence(const StorageError& error) const {
  switch (storage::causeOf(error)) {
    case storage::KeyCause::noKeyring:
      return platform::text(platform::Text::keyringMissing);
    case storage::KeyCause::noStoredKey:
      return platform::withDirectory(platform::Text::storageKeyMissing, directory_);
    case storage::KeyCause::damagedKey:
      return platform::withDirectory(platform::Text::storageKeyDamaged, directory_);
    case storage::KeyCause::keyringLocked:
      break;
  }
  return platform::text(platform::Text::storageUnavailable);
}

void HelperSupervisor::keyFetched(KeyResult<QStringList> keys) {
  fetchingKey_ = false;
  dropSpareKeys();
  if (keys.ok() && keys.value().isEmpty()) keys = KeyResult<QStringList>(StorageError::missingKey());
  keyUnavailable_ = !keys.ok();
  if (!keys.ok()) {
    const StorageError& error = keys.error();
    setMessage(keySentence(error));
    // The same failure again (a keyring asked again with the backoff) is not logged again.
    if (const QString failure = QString::fromUtf8(error.what()); loggedKeyFailure_ != failure) {
      loggedKeyFailure_ = failure;
      qCWarning(supervisorLog, "storage key: %s", error.what());
    }
    // Once the keyring appears or its collection is unlocked, this goes on as Reconnect would.
    if (storage::waitsForKeyring(error)) {
      QPointer<HelperSupervisor> self(this);
      keyringWatch_ = std::make_unique<storage::KeyringWatch>(error.collection(), [self] {
        if (!self || self->shuttingDown_ || self->process_ || self->fetchingKey_) return;
        self->keyringWatch_.release()->deleteLater();  // this runs inside it
        self->keyFailures_ = 0;
        self->restart_.reset();
        self->launch();
      });
    }
    // A missing, unusable or refused key waits for the user; a keyring that hangs or has not started yet may
    // answer later, so it is asked again with the relaunch backoff (1, 2, 4, 8, 16, then every 30 seconds).
    if (!keystatus::transient(error)) return;
    const int attempt = std::min(keyFailures_, 5);
    keyFailures_ = attempt + 1;
    scheduleLaunch(std::min(std::chrono::seconds(1 << attempt), std::chrono::seconds(30)));
    return;
  }
  keyFailures_ = 0;
  loggedKeyFailure_.clear();
  spareKeys_ = std::move(keys.value());
  start(spareKeys_.takeFirst());
}

void HelperSupervisor::dropSpareKeys() {
  for (QString& key : spareKeys_) wipe(key.data(), std::size_t(key.size()) * sizeof(QChar));
  spareKeys_.clear();
  startWithSpareKey_ = false;
}

void HelperSupervisor::scheduleLaunch(std::chrono::seconds delay) {
  restart_ = clock_->after(delay, [this] {
    restart_.reset();
    launch();
  });
}

void HelperSupervisor::start(QString key) {
  const QStringList arguments{QStringLiteral("-config-dir"), directory_, QStringLiteral("desktop")};
  const QStringList environment{QStringLiteral("HOME=") + homeDirectory(), QStringLiteral("PATH=/usr/bin:/bin"),
                                QStringLiteral("LANG=en_US.UTF-8")};
  const QUuid generation = QUuid::createUuid();
  std::unique_ptr<ChildProcess> child;
  try {
    child = std::make_unique<ChildProcess>(executable_, arguments, environment);
  } catch (const std::system_error&) {
    wipe(key.data(), std::size_t(key.size()) * sizeof(QChar));
    setMessage(kCannotStart);
    return;
  }
  generation_ = generation;

  launchedAt_ = clock_->now();
  process_ = std::move(child);
  input_ = std::make_shared<PipeInput>(process_->takeInput());
  process_->watch([this, generation] { readOutput(generation); }, [this] { readDiagnostics(); },
                  [this, generation] { childEnded(generation); });

  decoder_ = JSONLDecoder();
  renewReadBudgets();
  setReady(false);
  setMessage(kConnecting);

  {
    const JSONObject payload{{QStringLiteral("storageKey"), key}};
    send(QStringLiteral("initialize"), payload, [this](const std::optional<Envelope>& reply) { initialized(reply); });
  }
  // The payload is gone; its text is wiped here. (Encoding the line made short-lived copies that are freed unwiped.)
  wipe(key.data(), std::size_t(key.size()) * sizeof(QChar));
}

void HelperSupervisor::send(const QString& type, const JSONObject& payload, Completion completion) {
  if (!processRunning() || pending_.size() >= std::size_t(kMaxPending)) {
    if (completion) completion(std::nullopt);
    return;
  }
  Envelope envelope(QUuid::createUuid().toString(QUuid::WithoutBraces), type, payload);
  pending_[envelope.id] = Pending{clock_->now() + kRequestDeadline,
                                  completion ? std::move(completion) : [](const std::optional<Envelope>&) {}};
  // Deadlines only grow, so an armed watch is already set for an earlier one.
  if (!expiry_) watchDeadlines();
  write(envelope);
  if (type == u"status" || !ready_) return;
  lastOtherRequest_ = clock_->now();
  if (statusRefresh_ && *lastOtherRequest_ >= lastStatus_ + kStatusInterval - kStatusAlongside) refreshStatus();
}

void HelperSupervisor::reply(const Envelope& envelope) {
  if (envelope.type != u"nativeResult" || !input_) return;
  if (std::optional<QByteArray> line = nativeResultLine(envelope)) writeLine(std::move(*line));
}

std::optional<QByteArray> HelperSupervisor::nativeResultLine(const Envelope& result) {
  if (std::optional<QByteArray> line = encoded(result)) return line;
  // A result may grow past the line limit when written again (a number read as 1e-7 goes out as 1e-07), so its
  // command is answered with a failure that fits, echoing what the connector can take of it.
  JSONObject payload{{QStringLiteral("ok"), JSONValue(false)},
                     {QStringLiteral("code"), JSONValue(QStringLiteral("invalid_native_command"))}};
  JSONObject echoed = payload;
  for (const QString& key : {QStringLiteral("generation"), QStringLiteral("nativeGeneration")}) {
    if (const JSONValue value = result.payload.value(key); value.string()) echoed.insert(key, value);
  }
  if (std::optional<QByteArray> line = encoded(Envelope(result.id, result.type, std::move(echoed)))) return line;
  return encoded(Envelope(result.id, result.type, std::move(payload)));
}

std::optional<QByteArray> HelperSupervisor::encoded(const Envelope& envelope) {
  try {
    return envelope.encodedLine();
  } catch (const IPCError& error) {
    qCWarning(supervisorLog, "a \"%s\" line cannot be written: %s", qUtf8Printable(envelope.type),
              qUtf8Printable(error.detail()));
    return std::nullopt;
  }
}

void HelperSupervisor::write(const Envelope& envelope) {
  if (!input_) return;
  // Not written (and logged): a pending request then runs into its deadline.
  if (std::optional<QByteArray> line = encoded(envelope)) writeLine(std::move(*line));
}

void HelperSupervisor::writeLine(QByteArray line) {
  const QUuid generation = generation_;
  if (writer_->queuedBytes() + line.size() > kWriteQueueLimit) {
    // The connector has stopped reading: restart it rather than hold ever more lines for it. Stopped from the
    // event loop, as for a failed write, so a caller of send() is never called back from inside it.
    wipe(line.data(), std::size_t(line.size()));
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
          if (generation != generation_ || !input_) return;
          setMessage(kNoResponse);
          stopChild();
        },
        Qt::QueuedConnection);
    return;
  }
  QPointer<HelperSupervisor> self(this);
  writer_->enqueue(input_, std::move(line), [self, generation] {
    QMetaObject::invokeMethod(
        self.data(),
        [self, generation] {
          if (self && self->generation_ == generation) self->stopChild();
        },
        Qt::QueuedConnection);
  });
}

void HelperSupervisor::readOutput(const QUuid& generation) {
  if (!process_ || process_->output() < 0) return;
  openReadSecond();
  if (outputRead_ >= kOutputBudget) return;
  std::optional<QByteArray> chunk = readChunk(process_->output(), std::min(kReadLimit, kOutputBudget - outputRead_));
  if (!chunk) return;
  if (chunk->isEmpty()) process_->stopWatchingOutput();
  outputRead_ += chunk->size();
  if (outputRead_ >= kOutputBudget) {
    // Until the second is over; said once per second at most.
    process_->setOutputPaused(true);
    budgetUsedUp();
    qCWarning(supervisorLog, "connector output over %lld bytes this second; reading waits for the next second",
              qlonglong(kOutputBudget));
  }
  receive(*chunk, generation);
}

void HelperSupervisor::readDiagnostics() {
  if (!process_ || process_->diagnostics() < 0) return;
  openReadSecond();
  if (diagnosticsRead_ >= kDiagnosticsBudget) return;
  std::optional<QByteArray> chunk =
      readChunk(process_->diagnostics(), std::min(kReadLimit, kDiagnosticsBudget - diagnosticsRead_));
  if (!chunk) return;
  if (chunk->isEmpty()) {
    process_->stopWatchingDiagnostics();
    return;
  }
  diagnosticsRead_ += chunk->size();
  if (diagnosticsRead_ >= kDiagnosticsBudget) {
    process_->setDiagnosticsPaused(true);
    budgetUsedUp();
    qCWarning(supervisorLog, "connector diagnostics over %lld bytes this second; not read until the next second",
              qlonglong(kDiagnosticsBudget));
  }
}

// A second of reading starts with the first read after the last one ended.
void HelperSupervisor::openReadSecond() {
  const auto now = clock_->now();
  if (now < budgetSecondEnds_) return;
  outputRead_ = diagnosticsRead_ = 0;
  budgetSecondEnds_ = now + std::chrono::seconds(1);
}

void HelperSupervisor::budgetUsedUp() {
  if (budgetRenewal_) return;
  const auto left = std::chrono::ceil<SupervisorClock::Duration>(budgetSecondEnds_ - clock_->now());
  budgetRenewal_ = clock_->after(std::max(left, SupervisorClock::Duration(1)), [this] { renewReadBudgets(); });
}

void HelperSupervisor::renewReadBudgets() {
  budgetRenewal_.reset();
  outputRead_ = diagnosticsRead_ = 0;
  budgetSecondEnds_ = SupervisorClock::TimePoint::min();
  if (!process_) return;
  process_->setOutputPaused(false);
  process_->setDiagnosticsPaused(false);
}

void HelperSupervisor::receive(const QByteArray& chunk, const QUuid& generation) {
  if (generation != generation_) return;
  if (chunk.isEmpty()) {
    if (processRunning()) stopChild();
    return;
  }
  QList<Envelope> envelopes;
  try {
    envelopes = decoder_.append(chunk);
  } catch (const IPCError&) {
    setMessage(kProtocolError);
    stopChild();
    return;
  } catch (const JSONReadError&) {
    setMessage(kProtocolError);
    stopChild();
    return;
  }
  for (const Envelope& envelope : envelopes) {
    // A completion may have relaunched or shut down the connector; the rest of the chunk is then stale.
    if (generation != generation_) return;
    if (envelope.type == u"result") {
      auto it = pending_.find(envelope.id);
      if (it == pending_.end()) continue;
      Completion completion = std::move(it->second.completion);
      pending_.erase(it);
      if (pending_.empty()) expiry_.reset();
      completion(envelope);
    } else if (envelope.type == u"status") {
      setStatus(envelope.payload);
    } else if (envelope.type == u"nativeCommand") {
      if (onNativeCommand) onNativeCommand(envelope);
    }
  }
}

void HelperSupervisor::initialized(const std::optional<Envelope>& reply) {
  if (reply && !reply->payload.isEmpty() && reply->payload.value(QStringLiteral("ok")) == JSONValue(true)) {
    dropSpareKeys();
    setReady(true);
    setMessage(kReady);
    refreshStatus();
    if (onReady) onReady();
    return;
  }
  QString code = QStringLiteral("initialize_failed");
  if (reply) {
    if (auto text = reply->payload.value(QStringLiteral("code")).string()) code = *text;
  }
  // Another item of the keyring (restored beside the default one) may hold the key the settings were sealed with.
  if (code == u"cannot_unlock_config" && !spareKeys_.isEmpty()) {
    qCWarning(supervisorLog, "the stored key does not open the saved settings; trying another stored key");
    startWithSpareKey_ = true;
    stopChild();
    return;
  }
  dropSpareKeys();
  setMessage(describe(code, directory_));
  retrySuppressed_ = true;
  stopChild();
}

void HelperSupervisor::refreshStatus() {
  if (!ready_) return;
  // Asked again 5 seconds after the last time, whoever asked.
  lastStatus_ = clock_->now();
  const bool othersFlow = lastOtherRequest_ && lastStatus_ - *lastOtherRequest_ <= std::chrono::milliseconds(1500);
  statusRefresh_ = clock_->after(othersFlow ? kStatusInterval + std::chrono::seconds(1) : kStatusInterval,
                                 [this] { refreshStatus(); });
  send(QStringLiteral("status"), {}, [this](const std::optional<Envelope>& reply) {
    if (!reply) return;
    if (auto data = reply->payload.value(QStringLiteral("data")).object()) setStatus(*data);
  });
}

// Wakes just after the earliest deadline of the requests still waiting, and not at all while none is.
void HelperSupervisor::watchDeadlines() {
  if (pending_.empty()) {
    expiry_.reset();
    return;
  }
  const auto earliest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                          return a.second.deadline < b.second.deadline;
                        })->second.deadline;
  const auto left = std::chrono::floor<SupervisorClock::Duration>(earliest - clock_->now());
  expiry_ = clock_->after(std::max(left, SupervisorClock::Duration::zero()) + SupervisorClock::Duration(1),
                          [this] { expireCommands(); });
}

void HelperSupervisor::expireCommands() {
  expiry_.reset();
  const auto now = clock_->now();
  const bool expired =
      std::any_of(pending_.begin(), pending_.end(), [now](const auto& entry) { return entry.second.deadline < now; });
  if (!expired) {
    watchDeadlines();
    return;
  }
  // What is still pending is failed when the connector's end is collected.
  setMessage(kNoResponse);
  stopChild();
}

void HelperSupervisor::stopChild() {
  // Once per child: the 1-s timer and further output may ask again before its end is collected.
  if (process_ && !input_) return;
  becameUnavailable();
  if (input_) {
    input_->close();
    input_.reset();
  }
  if (!processRunning()) return;
  process_->signal(SIGTERM);
  ChildProcess* target = process_.get();
  // Runs at most once; the handle list is cleared when the process record goes.
  kills_.push_back(clock_->after(kKillDelay, [this, target] {
    if (process_.get() == target && process_->running()) process_->signal(SIGKILL);
  }));
}

void HelperSupervisor::childEnded(const QUuid& generation) {
  if (!process_ || generation != generation_) return;
  if (!process_->reap()) return;
  // What the connector wrote before it ended is handled first, so a reply that came with the exit counts. Only
  // what is buffered now, and at most one line's worth: a process it left behind may hold the pipe and write on.
  qsizetype left = JSONLDecoder::kLimit;
  while (left > 0 && process_ && generation == generation_ && process_->output() >= 0) {
    std::optional<QByteArray> chunk = readChunk(process_->output(), std::min(kReadLimit, left));
    if (!chunk) break;  // nothing more to read now
    left -= chunk->size();
    receive(*chunk, generation);
    if (chunk->isEmpty()) break;
  }
  exited(generation);
}

void HelperSupervisor::exited(const QUuid& generation) {
  if (generation != generation_ || !process_) return;
  becameUnavailable();

  process_->stopWatching();
  process_->closePipes();
  process_.reset();
  kills_.clear();
  if (input_) {
    input_->close();
    input_.reset();
  }
  expiry_.reset();
  budgetRenewal_.reset();

  std::map<QString, Pending> pending;
  pending.swap(pending_);
  for (auto& entry : pending) entry.second.completion(std::nullopt);

  if (shuttingDown_ || retrySuppressed_) return dropSpareKeys();
  // A completion may have launched again (reconnect); that launch stands.
  if (process_) return;
  if (startWithSpareKey_) {
    startWithSpareKey_ = false;
    return start(spareKeys_.takeFirst());
  }
  dropSpareKeys();

  int attempt;
  if (clock_->now() - launchedAt_ >= kStableRun) {
    attempt = 0;
  } else if (failures_ > 5) {
    // Given up. The last sentence may still say the connector is ready, so say that it needs the user.
    setMessage(describe(QString(), directory_));
    return;
  } else {
    attempt = failures_;
  }
  failures_ = attempt + 1;
  const auto delay = std::min(std::chrono::seconds(1 << attempt), std::chrono::seconds(30));
  setMessage(kStopped);
  scheduleLaunch(delay);
}

void HelperSupervisor::reconnect() {
  dropSpareKeys();
  failures_ = 0;
  keyFailures_ = 0;
  retrySuppressed_ = false;
  if (process_) {
    stopChild();
  } else {
    launch();
  }
}

void HelperSupervisor::shutdown() {
  shuttingDown_ = true;
  restart_.reset();
  expiry_.reset();
  statusRefresh_.reset();
  budgetRenewal_.reset();
  // A key still on its way is dropped when it comes.
  fetchingKey_ = false;
  keyringWatch_.reset();
  ++keyFetch_;
  dropSpareKeys();
  stopChild();
  if (!process_) return;
  const QUuid generation = generation_;
  // Wait on this thread for the end, at most 2 seconds before the kill.
  const auto giveUp = std::chrono::steady_clock::now() + kKillDelay;
  while (!process_->reap() && std::chrono::steady_clock::now() < giveUp) QThread::msleep(20);
  if (process_->running()) {
    process_->signal(SIGKILL);
    process_->waitForEnd();
  }
  // Collected here, so the end is handled now: pending requests get nothing, nothing is relaunched.
  childEnded(generation);
}

}  // namespace kb::supervisor
