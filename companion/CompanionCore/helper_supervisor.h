#pragma once

#include <QObject>
#include <QString>
#include <QUuid>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "CompanionCore/envelope.h"
#include "CompanionCore/json_value.h"
#include "CompanionCore/jsonl_decoder.h"
#include "CompanionCore/key_store.h"
#include "CompanionCore/supervisor_clock.h"

namespace kb::companion {

class ChildProcess;
class PipeInput;
class SerialWriter;

// Owns the connector child process: starts `kestrelbox-roon desktop` with three pipes and a minimal environment,
// hands it the storage key with "initialize", routes replies to their callers, passes "nativeCommand" lines on,
// polls "status" while ready, and stops and restarts a silent, broken or dead connector with a bounded backoff.
// Everything here is used on the main thread.
class HelperSupervisor : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

 public:
  // Hands the storage key as 64 hexadecimal digits, or the StorageError that prevented it, to its callback: at
  // once or later on the main thread. It may also throw: a StorageError counts as above, anything else as a
  // connector that cannot start.
  using StorageKeyProvider = std::function<void(KeyCallback<QString>)>;
  // Receives the reply, or nothing when the request could not be sent or the connector went away.
  using Completion = std::function<void(const std::optional<Envelope>&)>;

  static constexpr int maxPending = 16;
  static constexpr std::chrono::seconds requestDeadline{20};
  static constexpr std::chrono::seconds statusInterval{5};
  static constexpr std::chrono::seconds killDelay{2};
  static constexpr std::chrono::seconds stableRun{60};
  static constexpr qsizetype readLimit = 8192;

  // `storageKey` may be empty: then the key comes from the Secret Service, and a new key is made only while
  // `directory` holds no config.json. `clock` defaults to the system's. A key that cannot be had because the
  // secret store is unreachable or silent is asked for again with the relaunch backoff.
  HelperSupervisor(QString executable, QString directory, StorageKeyProvider storageKey = {},
                   std::shared_ptr<SupervisorClock> clock = {}, QObject* parent = nullptr);
  // Shuts the connector down (see shutdown).
  ~HelperSupervisor() override;

  // The connector shipped with the companion: beside the companion's executable, else in ../libexec.
  static QString bundledExecutable();

  // The sentence for a failure code of "initialize", "pair", "configure" or "start".
  static QString describe(const QString& code);

  const QString& message() const { return message_; }
  bool ready() const { return ready_; }
  // The connector's last Status; kept across restarts.
  const JSONObject& status() const { return status_; }

  // Called when the connector has become ready, whenever it stops being usable, and for every
  // "nativeCommand" line.
  std::function<void()> onReady;
  std::function<void()> onUnavailable;
  std::function<void(const Envelope&)> onNativeCommand;

  // Starts the connector if none runs (and no storage key is being fetched for one).
  void launch();
  // Sends a request; `completion` (may be empty) gets the "result" envelope with the same id.
  void send(const QString& type, const JSONObject& payload, Completion completion = {});
  // Writes an answer that expects no reply; only "nativeResult" envelopes are written.
  void reply(const Envelope& envelope);
  // Requests "status" if the connector is ready.
  void refreshStatus();
  // Clears the failure count and the suppression and restarts the connector now.
  void reconnect();
  // Stops the connector for good, waiting up to 2 seconds before killing it.
  void shutdown();

  // State for diagnostics and tests.
  qint64 processId() const;
  bool retrySuppressed() const { return retrySuppressed_; }
  int failures() const { return failures_; }
  bool restartScheduled() const { return restart_ != nullptr; }
  bool fetchingKey() const { return fetchingKey_; }
  int pendingCount() const { return int(pending_.size()); }
  const QUuid& generation() const { return generation_; }

 Q_SIGNALS:
  void messageChanged(const QString& message);
  void readyChanged(bool ready);
  void statusChanged();

 private:
  struct Pending {
    SupervisorClock::TimePoint deadline;
    Completion completion;
  };

  void setMessage(const QString& message);
  void setReady(bool ready);
  void setStatus(const JSONObject& status);
  void becameUnavailable();

  void keyFetched(KeyResult<QString> key);
  void start(QString key);
  void scheduleLaunch(std::chrono::seconds delay);
  void write(const Envelope& envelope);
  void readOutput(const QUuid& generation);
  void readDiagnostics();
  void receive(const QByteArray& chunk, const QUuid& generation);
  void initialized(const std::optional<Envelope>& reply);
  void expireCommands();
  void stopChild();
  void childEnded(const QUuid& generation);
  void exited(const QUuid& generation);
  bool processRunning() const;

  QString executable_;
  QString directory_;
  std::unique_ptr<KeyStore> keyStore_;  // the default provider's
  StorageKeyProvider storageKey_;
  std::shared_ptr<SupervisorClock> clock_;

  QString message_;
  bool ready_ = false;
  JSONObject status_;

  std::unique_ptr<ChildProcess> process_;
  std::shared_ptr<PipeInput> input_;
  JSONLDecoder decoder_;
  std::unique_ptr<SerialWriter> writer_;
  std::map<QString, Pending> pending_;
  std::unique_ptr<SupervisorClock::Task> timer_;
  std::unique_ptr<SupervisorClock::Task> restart_;
  std::vector<std::unique_ptr<SupervisorClock::Task>> kills_;
  int failures_ = 0;
  bool fetchingKey_ = false;
  std::uint64_t keyFetch_ = 0;  // the fetch whose answer is awaited
  int keyFailures_ = 0;         // consecutive fetches that failed for a passing reason
  bool retrySuppressed_ = false;
  SupervisorClock::TimePoint launchedAt_;
  SupervisorClock::TimePoint lastStatus_ = SupervisorClock::TimePoint::min();
  bool shuttingDown_ = false;
  QUuid generation_ = QUuid::createUuid();
};

}  // namespace kb::companion
