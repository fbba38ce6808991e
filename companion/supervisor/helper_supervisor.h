// HelperSupervisor: owns the connector child process and the line protocol to it.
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

#include "protocol/envelope.h"
#include "protocol/json_value.h"
#include "protocol/jsonl_decoder.h"
#include "storage/key_store.h"
#include "supervisor/connector_port.h"
#include "supervisor/supervisor_clock.h"

namespace kb::supervisor {

class ChildProcess;
class PipeInput;
class SerialWriter;

// Owns the connector child process: starts `kestrelbox-roon desktop` with three pipes and a minimal environment,
// hands it the storage key with "initialize", routes replies to their callers, passes "nativeCommand" lines on,
// polls "status" while ready, and stops and restarts a silent, broken or dead connector with a bounded backoff.
// Everything here is used on the main thread.
class HelperSupervisor : public QObject, public ConnectorPort {
  Q_OBJECT
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

 public:
  // Hands the storage keys as 64 hexadecimal digits each, or the StorageError that prevented them, to its
  // callback: at once or later on the main thread. The first is used; the others are tried in turn when the
  // connector finds that a key does not open its settings. It may also throw: a StorageError counts as above,
  // anything else as a connector that cannot start.
  using StorageKeyProvider = std::function<void(storage::KeyCallback<QStringList>)>;
  // Receives the reply, or nothing when the request could not be sent or the connector went away.
  using Completion = ReplyHandler;

  static constexpr int kMaxPending = 16;
  static constexpr std::chrono::seconds kRequestDeadline{20};
  static constexpr std::chrono::seconds kStatusInterval{5};
  // While other requests go out (the music snapshot, every second), a due "status" goes with the first of them,
  // sharing its wake-ups; its own timer then waits a second longer so that it does not come first. Due here means
  // within this much of its time.
  static constexpr std::chrono::milliseconds kStatusAlongside{100};
  static constexpr std::chrono::seconds kKillDelay{2};
  static constexpr std::chrono::seconds kStableRun{60};
  static constexpr qsizetype kReadLimit = 8192;
  // Bytes read per second (of `clock`) from the connector's output and from its diagnostics. A connector that
  // works stays far below both; past them reading waits for the next second, so a flood cannot hold the main
  // thread. The output allows two lines of the longest kind a second; the diagnostics are discarded anyway.
  static constexpr qsizetype kOutputBudget = 2 * protocol::kLineLimit;
  static constexpr qsizetype kDiagnosticsBudget = 64 << 10;
  // Bytes waiting to be written to the connector. Sixteen maximal lines: a connector that reads lets nothing pile
  // up, so past this it is taken to be stuck and is restarted.
  static constexpr qint64 kWriteQueueLimit = 16 * protocol::kLineLimit;

  // `storageKey` may be empty: then the key comes from the Secret Service, and a new key is made only while
  // `directory` holds no config.json. `clock` defaults to the system's. A key that cannot be had because the
  // secret store is unreachable or silent is asked for again with the relaunch backoff.
  HelperSupervisor(QString executable, QString directory, StorageKeyProvider storageKey = {},
                   std::shared_ptr<SupervisorClock> clock = {}, QObject* parent = nullptr);
  // Shuts the connector down (see shutdown).
  ~HelperSupervisor() override;

  // The connector shipped with the companion: beside the companion's executable, else in ../libexec.
  static QString bundledExecutable();

  // The sentence for a failure code of "initialize", "pair", "configure" or "start"; `directory` is the private
  // directory, named by the sentences about the files in it.
  static QString describe(const QString& code, const QString& directory);

  const QString& message() const { return message_; }
  bool ready() const override { return ready_; }
  // The connector's last Status; kept across restarts.
  const protocol::JSONObject& status() const { return status_; }

  // Called when the connector has become ready, whenever it stops being usable, and for every
  // "nativeCommand" line.
  std::function<void()> onReady;
  std::function<void()> onUnavailable;
  std::function<void(const protocol::Envelope&)> onNativeCommand;
  void setOnReady(std::function<void()> callback) override { onReady = std::move(callback); }
  void setOnUnavailable(std::function<void()> callback) override { onUnavailable = std::move(callback); }
  void setOnNativeCommand(std::function<void(const protocol::Envelope&)> callback) override {
    onNativeCommand = std::move(callback);
  }
  QString describeFailure(const QString& code) const override { return describe(code, directory_); }

  // Starts the connector if none runs (and no storage key is being fetched for one).
  void launch();
  // Sends a request; `completion` (may be empty) gets the "result" envelope with the same id.
  void send(const QString& type, const protocol::JSONObject& payload, Completion completion = {}) override;
  // Writes an answer that expects no reply; only "nativeResult" envelopes are written.
  void reply(const protocol::Envelope& envelope) override;
  // The line written for a "nativeResult": the result itself, or when that cannot be written (it grew past the
  // line limit) a failure "invalid_native_command" for the same command; nothing only for an unacceptable id.
  static std::optional<QByteArray> nativeResultLine(const protocol::Envelope& result);
  // Requests "status" if the connector is ready.
  void refreshStatus() override;
  // Clears the failure count and the suppression and restarts the connector now.
  void reconnect();
  // Stops the connector for good, waiting up to 2 seconds before killing it.
  void shutdown() override;

  // State for diagnostics and tests.
  qint64 processId() const;
  bool retrySuppressed() const { return retrySuppressed_; }
  int failures() const { return failures_; }
  bool restartScheduled() const { return restart_ != nullptr; }
  bool fetchingKey() const { return fetchingKey_; }
  // The last fetch of the storage key failed (the status line says why); cleared by one that succeeds.
  bool keyUnavailable() const { return keyUnavailable_; }
  // Relaunching stopped after quick exits; Reconnect starts again.
  bool givenUp() const { return failures_ > 5 && !process_ && !restart_; }
  int pendingCount() const { return int(pending_.size()); }
  const QUuid& generation() const { return generation_; }

 Q_SIGNALS:
  void messageChanged(const QString& message);
  void readyChanged(bool ready);
  void statusChanged();

 private:
  // The fuzzer feeds the connector's output straight into `receive`.
  friend struct HelperSupervisorFuzzing;

  struct Pending {
    SupervisorClock::TimePoint deadline;
    Completion completion;
  };

  void setMessage(const QString& message);
  void setReady(bool ready);
  void setStatus(const protocol::JSONObject& status);
  void becameUnavailable();

  void keyFetched(storage::KeyResult<QStringList> keys);
  void dropSpareKeys();
  // The status line for a key failure, by its cause.
  QString keySentence(const storage::StorageError& error) const;
  void start(QString key);
  void scheduleLaunch(std::chrono::seconds delay);
  void write(const protocol::Envelope& envelope);
  void writeLine(QByteArray line);
  // The envelope's line; nothing, and a warning, when it cannot be written.
  static std::optional<QByteArray> encoded(const protocol::Envelope& envelope);
  void readOutput(const QUuid& generation);
  void readDiagnostics();
  void openReadSecond();
  void budgetUsedUp();
  void renewReadBudgets();
  void receive(const QByteArray& chunk, const QUuid& generation);
  void initialized(const std::optional<protocol::Envelope>& reply);
  void watchDeadlines();
  void expireCommands();
  void stopChild();
  void childEnded(const QUuid& generation);
  void exited(const QUuid& generation);
  bool processRunning() const;

  QString executable_;
  QString directory_;
  std::unique_ptr<storage::KeyStore> keyStore_;  // the default provider's
  StorageKeyProvider storageKey_;
  std::shared_ptr<SupervisorClock> clock_;

  QString message_;
  bool ready_ = false;
  protocol::JSONObject status_;

  std::unique_ptr<ChildProcess> process_;
  std::shared_ptr<PipeInput> input_;
  protocol::JSONLDecoder decoder_;
  std::unique_ptr<SerialWriter> writer_;
  std::map<QString, Pending> pending_;
  // Each armed only while it has something to do, so an idle companion is not woken for nothing.
  std::unique_ptr<SupervisorClock::Task> expiry_;         // the earliest pending deadline
  std::unique_ptr<SupervisorClock::Task> statusRefresh_;  // the next "status" while ready
  SupervisorClock::TimePoint lastStatus_;
  std::optional<SupervisorClock::TimePoint> lastOtherRequest_;  // the last request other than "status" while ready
  std::unique_ptr<SupervisorClock::Task> budgetRenewal_;  // the end of a second whose read budget is used up
  std::unique_ptr<SupervisorClock::Task> restart_;
  std::vector<std::unique_ptr<SupervisorClock::Task>> kills_;
  // Bytes read in the second that began with the first read after the last renewal.
  qsizetype outputRead_ = 0;
  qsizetype diagnosticsRead_ = 0;
  SupervisorClock::TimePoint budgetSecondEnds_ = SupervisorClock::TimePoint::min();
  int failures_ = 0;
  bool fetchingKey_ = false;
  std::uint64_t keyFetch_ = 0;  // the fetch whose answer is awaited
  int keyFailures_ = 0;         // consecutive fetches that failed for a passing reason
  QString loggedKeyFailure_;    // the last key failure logged
  // The other stored keys, kept only until the connector has taken or refused the one it was given.
  QStringList spareKeys_;
  bool startWithSpareKey_ = false;  // the running connector was refused its key and goes for the next
  // Set while the key waits for the keyring to appear or be unlocked.
  std::unique_ptr<QObject> keyringWatch_;
  bool keyUnavailable_ = false;
  bool retrySuppressed_ = false;
  SupervisorClock::TimePoint launchedAt_;
  bool shuttingDown_ = false;
  QUuid generation_ = QUuid::createUuid();
};

}  // namespace kb::supervisor
