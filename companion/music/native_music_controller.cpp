/*
 * Polls a music player and carries out favorite commands, turning results and failures alike into
 * JSON objects. Each run has its own generation string: tick() takes a reading, adds cached
 * artwork and publishes it, while fetchArtwork() gets a missing cover on the second queue and
 * hands it back to artworkCompleted(). Commands are admitted in command(), carried out in work()
 * and answered through reply(). Readings and commands check the generation again after calling the
 * player, since the run may have ended meanwhile. admission_ guards the run and the command count;
 * artwork state relies on queue_ running one job at a time.
 */
#include "music/native_music_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cmath>

#include "music/music_error.h"
#include "music/native_error.h"

namespace kb::music {

using protocol::Envelope;
using protocol::JSONArray;
using protocol::JSONObject;
using protocol::JSONValue;

namespace {

const QString kProvider = QStringLiteral("provider");
const QString kState = QStringLiteral("state");
const QString kUpdatedAt = QStringLiteral("updatedAt");
const QString kPositionMs = QStringLiteral("positionMs");
const QString kDurationMs = QStringLiteral("durationMs");
const QString kTrack = QStringLiteral("track");
const QString kCode = QStringLiteral("code");
const QString kGeneration = QStringLiteral("generation");
const QString kNativeGeneration = QStringLiteral("nativeGeneration");
const QString kSequence = QStringLiteral("sequence");
const QString kArtworkBase64 = QStringLiteral("artworkBase64");
const QString kTrackRef = QStringLiteral("trackRef");
const QString kFavorited = QStringLiteral("favorited");

const QString kInvalidNativeCommand = QStringLiteral("invalid_native_command");
const QString kNativeRunChanged = QStringLiteral("native_run_changed");
const QString kNativeCommandExpired = QStringLiteral("native_command_expired");
const QString kNativeBusy = QStringLiteral("native_busy");
const QString kNativeWriteUncertain = QStringLiteral("native_write_uncertain");
const QString kMusicUnavailable = QStringLiteral("music_unavailable");

JSONObject failure(const QString& code) {
  return JSONObject{{QStringLiteral("ok"), JSONValue(false)}, {kCode, JSONValue(code)}};
}

JSONObject success(bool favorited) {
  return JSONObject{{QStringLiteral("ok"), JSONValue(true)},
                    {QStringLiteral("data"), JSONValue(JSONObject{{kFavorited, JSONValue(favorited)}})}};
}

std::unique_ptr<RepeatingTimer> queueTimer(WorkQueue& queue, std::chrono::nanoseconds interval,
                                           std::function<void()> event) {
  return queue.repeat(interval, std::move(event));
}

}  // namespace

NativeMusicController::NativeMusicController(std::shared_ptr<MusicAccess> access, Now now, TimerFactory timers)
    : access_(std::move(access)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      timers_(timers ? std::move(timers) : TimerFactory(queueTimer)) {}

NativeMusicController::~NativeMusicController() {
  // With the run ended first, fetches and commands still queued fail their generation check and
  // finish without calling the player.
  stop();
  // Artwork first: a fetch still queued there hands its completion to `queue`, which then answers everything left.
  artworkQueue_.shutdown();
  queue_.shutdown();
}

// Wall-clock milliseconds since the epoch, with a fraction; command deadlines are compared on this
// scale.
double NativeMusicController::nowMs() const {
  return std::chrono::duration<double, std::milli>(now_().time_since_epoch()).count();
}

QString NativeMusicController::start(SnapshotHandler onSnapshot) {
  const QString generation = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  // Held while the timer is made, so a factory must not run the event inside its call: tick()
  // takes this same non-recursive mutex.
  std::lock_guard lock(admission_);
  if (timer_) timer_->cancel();
  timer_.reset();
  generation_ = generation;
  snapshotHandler_ = std::move(onSnapshot);
  if (!queue_.onOwnerLoop()) {
    // The controller outlives its timer's events: the destructor cancels the timer and drains the queue first.
    timer_ = timers_(queue_, kPollInterval, [this, generation] { tick(generation); });
    return generation;
  }
  // The access's wait for its first reading stays off the owner's thread; a run that ended meanwhile skips it.
  artworkQueue_.async([this, generation] {
    if (!isCurrent(generation)) return;
    try {
      access_->prepare();
    } catch (...) {
      // The readings report what is wrong.
    }
    // Goes back to queue_ because the timer must be made on the owner's thread; startTimer()
    // checks the generation once more, as the run may be replaced before this job runs.
    queue_.async([this, generation] { startTimer(generation); });
  });
  return generation;
}

void NativeMusicController::startTimer(const QString& generation) {
  std::lock_guard lock(admission_);
  if (!generation_ || *generation_ != generation) return;
  if (timer_) timer_->cancel();
  timer_ = timers_(queue_, kPollInterval, [this, generation] { tick(generation); });
}

void NativeMusicController::stop() {
  std::lock_guard lock(admission_);
  // Without a generation, each later isCurrent() or publish() for the old run fails, which is how
  // work already queued gets dropped.
  generation_.reset();
  snapshotHandler_ = nullptr;
  if (timer_) timer_->cancel();
  timer_.reset();
}

bool NativeMusicController::isCurrent(const QString& generation) const {
  std::lock_guard lock(admission_);
  return generation_ && *generation_ == generation;
}

// Gives a failed reading the same shape as a good one. The null track makes artworkKey() return
// none, so an offline reading never starts an artwork fetch.
JSONObject NativeMusicController::offlineSnapshot(const QString& code) const {
  return JSONObject{{kProvider, JSONValue("applemusic")},
                    {kState, JSONValue("offline")},
                    {kUpdatedAt, JSONValue(std::floor(nowMs()))},
                    {kTrack, JSONValue(nullptr)},
                    {kPositionMs, JSONValue(0)},
                    {kDurationMs, JSONValue(0)},
                    {kCode, JSONValue(code)}};
}

void NativeMusicController::tick(const QString& generation) {
  if (!isCurrent(generation)) return;
  JSONObject snapshot;
  QString player;
  std::optional<QString> source;
  try {
    MusicAccess::Reading reading = access_->reading();
    if (const QString* code = std::get_if<QString>(&reading)) {
      snapshot = offlineSnapshot(knownCode(*code));
    } else {
      // The name and artwork source describe the last reading, so both are asked here, before
      // anything else on this queue can take another one.
      snapshot = std::get<JSONObject>(std::move(reading));
      player = access_->playerName();
      source = access_->artworkSource();
    }
  } catch (...) {
    snapshot = offlineSnapshot(safeCode(std::current_exception()));
  }
  // The reading may have blocked while the run was stopped or replaced; leaving here keeps a stale
  // result out of latestSnapshot_.
  if (!isCurrent(generation)) return;

  const auto key = artworkKey(snapshot);
  if (key) {
    auto cached = artworkCache_.constFind(*key);
    auto track = snapshot.value(kTrack).object();
    if (cached != artworkCache_.constEnd() && track) {
      track->insert(kArtworkBase64, JSONValue(*cached));
      snapshot.insert(kTrack, JSONValue(std::move(*track)));
    }
  }
  // Stored with its cached cover but without sequence and generation, which publish() adds to its
  // own copy. Both fields are set first because publish() passes latestPlayer_ on and later
  // updates start from latestSnapshot_.
  latestSnapshot_ = snapshot;
  latestPlayer_ = player;
  publish(std::move(snapshot), generation);

  // One fetch at a time: artworkPending_ stays set, even across runs, until artworkCompleted()
  // clears it.
  if (key && !artworkCache_.contains(*key) && !artworkPending_) {
    std::optional<QString> ask;
    if (source) ask = *key + u'\n' + *source;
    // If a track with source "s1" had no cover, the same pair is skipped on later ticks, while
    // source "s2" gives a different text and fetches again. An unknown source leaves `ask` empty;
    // testing it first matters because two empty optionals compare equal and would suppress the
    // fetch.
    if (ask && ask == artworkMissing_) return;
    artworkPending_ = true;
    artworkQueue_.async([this, generation, key = *key, ask] { fetchArtwork(generation, key, ask); });
  }
}

void NativeMusicController::fetchArtwork(const QString& generation, const QString& key,
                                         const std::optional<QString>& ask) {
  std::optional<JSONObject> result;
  // A run that has ended would discard the result anyway, so its fetch does not ask the player.
  if (isCurrent(generation)) {
    try {
      result = access_->artworkSnapshot();
    } catch (...) {
      result.reset();
    }
  }
  // Posted even when the fetch failed or was skipped, since only the completion clears
  // artworkPending_; without it no cover would be fetched again.
  queue_.async([this, generation, key, ask, result = std::move(result)] {
    artworkCompleted(generation, key, ask, result);
  });
}

void NativeMusicController::artworkCompleted(const QString& generation, const QString& key,
                                             const std::optional<QString>& ask,
                                             const std::optional<JSONObject>& result) {
  // Cleared before the run check, because a fetch from an ended run holds the flag for the current
  // one too.
  artworkPending_ = false;
  if (!isCurrent(generation) || !result) return;
  const auto artwork = result->value(kTrack).object().value_or(JSONObject{}).value(kArtworkBase64).string();
  // An answer of no artwork for this track (not a failure, nor another track's) stands while its source does.
  if (!artwork && (result->isEmpty() || artworkKey(*result) == key)) artworkMissing_ = ask;
  // The track can change during a fetch. If tick() asked for A and the player has moved to B,
  // either the latest reading or the result carries B's key, and the cover is not attached to the
  // wrong track.
  if (artworkKey(latestSnapshot_) != key || artworkKey(*result) != key) return;
  auto track = latestSnapshot_.value(kTrack).object();
  if (!artwork || !track) return;
  // Emptied whole rather than entry by entry: with 32 covers held, the next one clears them and is
  // stored alone. A dropped cover is fetched again when its track is next read.
  if (artworkCache_.size() >= kArtworkCacheCapacity) artworkCache_.clear();
  artworkCache_.insert(key, *artwork);
  track->insert(kArtworkBase64, JSONValue(*artwork));
  latestSnapshot_.insert(kTrack, JSONValue(std::move(*track)));
  // Publishes the same reading again with its cover instead of waiting for the next poll.
  publish(latestSnapshot_, generation);
}

void NativeMusicController::publish(JSONObject snapshot, const QString& generation) {
  SnapshotHandler handler;
  {
    std::lock_guard lock(admission_);
    // The run check, the handler copy and the sequence step share one lock, so a handler is never
    // paired with another run's generation.
    if (!generation_ || *generation_ != generation) return;
    handler = snapshotHandler_;
    // start() does not reset this, so the numbers keep rising from one run to the next.
    ++snapshotSequence_;
    snapshot.insert(kSequence, JSONValue(double(snapshotSequence_)));
  }
  snapshot.insert(kGeneration, JSONValue(generation));
  // Called without the lock, so the handler can itself call isCurrent() or command() without
  // deadlocking.
  if (handler) handler(snapshot, latestPlayer_);
}

void NativeMusicController::command(const Envelope& envelope, CommandCompletion completion) {
  Command command;
  command.id = envelope.id;
  command.completion = std::move(completion);
  const JSONObject& payload = envelope.payload;
  // The raw values are kept, whatever their type, so that even the refusal of a malformed command
  // echoes what the sender gave.
  if (auto it = payload.constFind(kGeneration); it != payload.constEnd()) command.payloadGeneration = *it;
  if (auto it = payload.constFind(kNativeGeneration); it != payload.constEnd()) command.payloadNativeGeneration = *it;

  const auto generation = payload.value(kGeneration).string();
  const auto expiresAt = payload.value(QStringLiteral("expiresAt")).number();
  if (envelope.type != QStringLiteral("nativeCommand") || !generation || !expiresAt || !std::isfinite(*expiresAt)) {
    return reply(command, failure(kInvalidNativeCommand), false);
  }
  command.generation = *generation;
  command.expiresAt = *expiresAt;
  {
    std::unique_lock lock(admission_);
    QString early;
    const double remaining = command.expiresAt - nowMs();
    if (!generation_ || *generation_ != command.generation) {
      early = kNativeRunChanged;
    } else if (!(remaining > 0 && remaining <= kLongestCommandWindowMs)) {
      // The window is above 0 and up to 30000 ms. With the clock at 100000, a deadline of 130000
      // is admitted, while 100000 has passed and 130001 lies too far ahead.
      early = kNativeCommandExpired;
    } else if (commandCount_ >= kMostPendingCommands) {
      early = kNativeBusy;
    } else {
      // Takes one of eight places, so a ninth pending command is told native_busy. From here on,
      // each path must end in exactly one reply() with `counted` true, or the place is lost.
      ++commandCount_;
    }
    // Released before replying, because the completion may call command() again and would block on
    // this mutex.
    lock.unlock();
    if (!early.isEmpty()) return reply(command, failure(early), false);
  }
  // These stay optional and are checked in work(), so a bad action or track reference is answered
  // from the queue.
  command.action = payload.value(QStringLiteral("action")).string();
  command.trackRef = payload.value(kTrackRef).string();
  command.desiredState = payload.value(QStringLiteral("desiredState")).boolean();
  queue_.async([this, command = std::move(command)] { work(command); });
}

void NativeMusicController::work(const Command& command) {
  const auto expired = [this, &command] { return !(nowMs() < command.expiresAt); };
  // Time passes between admission and this job, so the run and the deadline are both checked again
  // before the player is asked.
  if (!isCurrent(command.generation)) return reply(command, failure(kNativeRunChanged), true);
  if (expired()) return reply(command, failure(kNativeCommandExpired), true);

  const bool set = command.action == QStringLiteral("setFavorite");
  bool favorited = false;
  try {
    const auto& ref = command.trackRef;
    // The limit counts UTF-8 bytes, not characters: 64 two-byte characters make 128 and pass, 43
    // three-byte ones make 129 and fail.
    if (!ref || ref->isEmpty() || ref->toUtf8().size() > kLongestTrackRefBytes) throw NativeError::invalidCommand;
    // Tests whether desiredState is present, not its value: false is a valid request to remove the
    // favorite.
    if (!(command.action == QStringLiteral("getFavorite") || (set && command.desiredState))) {
      throw NativeError::invalidCommand;
    }
    // Lets the access ask again in the middle of an operation. It refers to `command`, so it must
    // not be kept beyond this call.
    const Admission admitted = [this, &command, expired] { return isCurrent(command.generation) && !expired(); };
    favorited = set ? access_->setFavorite(*ref, *command.desiredState, admitted) : access_->favorite(*ref, admitted);
  } catch (...) {
    const auto error = std::current_exception();
    // An ended run also makes `admitted` refuse, which can surface as an expiry; the run change
    // takes precedence as the answer.
    return reply(command, failure(isCurrent(command.generation) ? safeCode(error) : kNativeRunChanged), true);
  }

  if (!isCurrent(command.generation)) return reply(command, failure(kNativeRunChanged), true);
  // A write that returns after the deadline may have taken effect, so it is reported as uncertain;
  // a late read changed nothing and has merely expired.
  if (expired()) return reply(command, failure(set ? kNativeWriteUncertain : kNativeCommandExpired), true);
  // If the commanded track is still the one shown, the confirmed state is published at once, ahead
  // of the success reply and the next poll.
  if (auto track = latestSnapshot_.value(kTrack).object();
      track && track->value(kTrackRef) == JSONValue(*command.trackRef)) {
    track->insert(kFavorited, JSONValue(favorited));
    latestSnapshot_.insert(kTrack, JSONValue(std::move(*track)));
    publish(latestSnapshot_, command.generation);
  }
  reply(command, success(favorited), true);
}

void NativeMusicController::reply(const Command& command, JSONObject payload, bool counted) {
  if (command.payloadGeneration) payload.insert(kGeneration, *command.payloadGeneration);
  if (command.payloadNativeGeneration) payload.insert(kNativeGeneration, *command.payloadNativeGeneration);
  // The count falls before the answer leaves, so a caller that is answered may at once send the next command.
  if (counted) {
    std::lock_guard lock(admission_);
    --commandCount_;
  }
  if (command.completion) command.completion(Envelope(command.id, QStringLiteral("nativeResult"), std::move(payload)));
}

void NativeMusicController::requestAuthorization(AuthorizationCompletion completion) {
  // Shares the queue with readings and commands, so these wait while a permission prompt is open.
  queue_.async([this, completion = std::move(completion)] {
    std::optional<QString> code;
    try {
      access_->requestAuthorization();
    } catch (...) {
      code = safeCode(std::current_exception());
    }
    if (completion) completion(code);
  });
}

void NativeMusicController::diagnostics(DiagnosticsCompletion completion) {
  queue_.async([this, completion = std::move(completion)] {
    JSONObject diagnostics;
    try {
      diagnostics = access_->favoriteDiagnostics();
    } catch (...) {
      // A failure still yields a report, so the completion is called either way.
      diagnostics = JSONObject{{QStringLiteral("stage"), JSONValue("unavailable")}};
    }
    const QString report = diagnosticReport(diagnostics);
    if (completion) completion(report);
  });
}

QString NativeMusicController::knownCode(const QString& description) {
  static const QStringList known = {QStringLiteral("music_not_running"),
                                    QStringLiteral("automation_required"),
                                    QStringLiteral("automation_denied"),
                                    QStringLiteral("music_timeout"),
                                    kMusicUnavailable,
                                    QStringLiteral("track_unavailable"),
                                    kNativeWriteUncertain,
                                    kNativeCommandExpired};
  // Only listed codes pass; "event status 5", for instance, becomes music_unavailable, which keeps
  // free text out of replies and snapshots.
  return known.contains(description) ? description : kMusicUnavailable;
}

QString NativeMusicController::safeCode(const std::exception_ptr& error) {
  QString description;
  try {
    // A null pointer throws nothing and leaves the description empty, which ends as
    // music_unavailable. NativeError and MusicError must be caught before their base
    // std::exception, or the first would lose its own code.
    if (error) std::rethrow_exception(error);
  } catch (const NativeError&) {
    return kInvalidNativeCommand;
  } catch (const MusicError& e) {
    description = QString::fromStdString(e.description());
  } catch (const std::exception& e) {
    description = QString::fromUtf8(e.what());
  } catch (...) {
  }
  return knownCode(description);
}

std::optional<QString> NativeMusicController::artworkKey(const JSONObject& snapshot) {
  const auto track = snapshot.value(kTrack).object();
  if (!track) return std::nullopt;
  const auto name = track->value(QStringLiteral("name")).string();
  const auto artist = track->value(QStringLiteral("artist")).string();
  if (!name || !artist) return std::nullopt;
  const QString album = track->value(QStringLiteral("album")).string().value_or(QString());
  // A JSON array keeps the field boundaries: name "A-B" with artist "C" and name "A" with artist
  // "B-C" give different keys, where joined text could collide. A missing album counts as an empty
  // one.
  return QString::fromUtf8(JSONValue(JSONArray{JSONValue(*name), JSONValue(*artist), JSONValue(album)}).toJSON());
}

}  // namespace kb::music
