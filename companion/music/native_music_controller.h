// NativeMusicController: the single owner of music access, its polling runs, commands and diagnostics.
#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "music/music_access.h"
#include "music/music_port.h"
#include "music/work_queue.h"
#include "protocol/envelope.h"
#include "protocol/json_value.h"

namespace kb::music {

// The companion's single owner of music access. While a run is open it reads the player once a second and
// publishes each reading, fetches cover artwork on a second queue, carries out the favorite commands relayed by
// the connector, and serves the permission request and the diagnostics report.
//
// Threads: readings, command work, publication, permission requests and diagnostics run one at a time on
// `queue`; artwork fetches run on `artworkQueue`. Every callback runs on `queue`, except the replies `command`
// gives before queuing any work, which run on the caller's thread. Receivers move to their own thread themselves.
// When the access never blocks, `queue` is the event loop of the thread that makes the controller (a reading a
// second then wakes no other thread); that thread starts, stops and destroys it, and each run's timer starts once
// the access's prepare() has returned on `artworkQueue`.
class NativeMusicController : public MusicPort {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // Makes the polling timer: its events must run on the given queue, the first at once, then every interval. Called
  // on the queue's thread when it runs on its owner's loop.
  using TimerFactory = std::function<std::unique_ptr<RepeatingTimer>(
      WorkQueue& queue, std::chrono::nanoseconds interval, std::function<void()> event)>;

  static constexpr std::chrono::seconds kPollInterval{1};
  static constexpr double kLongestCommandWindowMs = 30000;
  static constexpr int kMostPendingCommands = 8;
  static constexpr qsizetype kLongestTrackRefBytes = 128;
  static constexpr qsizetype kArtworkCacheCapacity = 32;

  explicit NativeMusicController(std::shared_ptr<MusicAccess> access, Now now = {}, TimerFactory timers = {});
  // Closes the run, answers what is still queued and joins both queues; must not run on either queue's worker.
  ~NativeMusicController() override;
  NativeMusicController(const NativeMusicController&) = delete;
  NativeMusicController& operator=(const NativeMusicController&) = delete;

  // Opens a new run (replacing the current one) and returns its generation.
  QString start(SnapshotHandler onSnapshot) override;
  void stop() override;
  bool isCurrent(const QString& generation) const override;

  // Carries out one "nativeCommand" envelope; `completion` receives the "nativeResult" envelope.
  void command(const protocol::Envelope& envelope, CommandCompletion completion) override;
  // `completion` receives none on success, or a code.
  void requestAuthorization(AuthorizationCompletion completion) override;
  // `completion` receives the privacy-filtered report text.
  void diagnostics(DiagnosticsCompletion completion) override;

  // The code a failure may carry out of the controller: one of the known codes, else "music_unavailable".
  static QString safeCode(const std::exception_ptr& error);
  // A failure's description as a code the connector takes: itself when it is one, else "music_unavailable".
  static QString knownCode(const QString& description);
  // The diagnostics reduced to keys that carry no track or account data, as indented JSON with sorted keys.
  static QString diagnosticReport(const protocol::JSONObject& diagnostics);
  // JSON text of [name, artist, album] of the snapshot's track; none without a track whose name and artist are texts.
  static std::optional<QString> artworkKey(const protocol::JSONObject& snapshot);

 private:
  struct Command {
    QString id;
    QString generation;
    double expiresAt = 0;
    std::optional<QString> action;
    std::optional<QString> trackRef;
    std::optional<bool> desiredState;
    std::optional<protocol::JSONValue> payloadGeneration;
    std::optional<protocol::JSONValue> payloadNativeGeneration;
    CommandCompletion completion;
  };

  double nowMs() const;
  protocol::JSONObject offlineSnapshot(const QString& code) const;
  // Starts the polling timer of `generation` if it is still the current run.
  void startTimer(const QString& generation);
  void tick(const QString& generation);
  void fetchArtwork(const QString& generation, const QString& key, const std::optional<QString>& ask);
  void artworkCompleted(const QString& generation, const QString& key, const std::optional<QString>& ask,
                        const std::optional<protocol::JSONObject>& result);
  void publish(protocol::JSONObject snapshot, const QString& generation);
  void work(const Command& command);
  void reply(const Command& command, protocol::JSONObject payload, bool counted);

  std::shared_ptr<MusicAccess> access_;
  Now now_;
  TimerFactory timers_;

  // Touched only on `queue`.
  bool artworkPending_ = false;
  QHash<QString, QString> artworkCache_;
  // The track and artwork source of the last fetch that found no artwork: not asked again while both stay.
  std::optional<QString> artworkMissing_;
  protocol::JSONObject latestSnapshot_;
  QString latestPlayer_;
  std::uint64_t snapshotSequence_ = 0;

  // `admission`: guards the run, its handler and timer, and the count of pending commands.
  mutable std::mutex admission_;
  std::unique_ptr<RepeatingTimer> timer_;
  int commandCount_ = 0;
  std::optional<QString> generation_;
  SnapshotHandler snapshotHandler_;

  // Last, so the workers start after everything they touch exists.
  WorkQueue queue_{"com.marrowgate.kestrelbox.music",
                   access_ && access_->neverBlocks() ? WorkQueue::Runner::ownerLoop : WorkQueue::Runner::worker};
  WorkQueue artworkQueue_{"com.marrowgate.kestrelbox.artwork"};
};

}  // namespace kb::music
