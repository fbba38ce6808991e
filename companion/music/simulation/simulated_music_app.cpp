/*
 * Plays a scripted Music app behind the bridge's platform interface, answering raw events and
 * scripting reads from a loaded script, a clock and the stored favorite states. The running check,
 * the permission check, the player state and raw events look for a changed script first; position,
 * current track and track property reads go on with the script already loaded. Entry points take
 * the mutex, and helpers whose names end in Locked expect it to be held already. Raw events report
 * errors inside a reply, scripting reads through the delegate, and a scripted exception is thrown
 * from either. The scripting objects point back at the app, which must outlive them.
 */
#include "music/simulation/simulated_music_app.h"

#include <sys/stat.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "music/local_file.h"

namespace kb::music::simulation {

namespace code = bridge::code;
namespace status = bridge::status;
using bridge::Descriptor;
using bridge::EventReply;
using bridge::FailedEventDelegate;
using bridge::FourCharCode;
using bridge::MonotonicClock;
using bridge::PlatformException;
using bridge::ScriptingApplication;
using bridge::ScriptingTrack;

namespace {
// Answers an attempt to set an identity property, and a favorite write to a track the script
// locks.
constexpr std::int32_t kWriteDenied = -10006;
constexpr std::int32_t kCoercionFailed = -1700;
constexpr std::int32_t kNotHandled = -1708;

// An error number is put in for failures alone, so its presence marks a failed reply; sendEvent
// relies on this when it looks for a timeout.
Descriptor replyWith(std::int32_t errn, std::optional<Descriptor> direct = std::nullopt) {
  Descriptor reply = Descriptor::record(code::kAppleEvent);
  if (errn != 0) reply.putParam(code::kErrorNumber, Descriptor::int32(errn));
  if (direct) reply.putParam(code::kDirectObject, *direct);
  return reply;
}
}  // namespace

// Holds a track's id, not its data, and looks the track up again on every getter call. If a new
// script drops the id, the getters report kNoSuchObject and return empty values; if it changes the
// track, the same object shows the new data.
class SimulatedMusicApp::Track : public ScriptingTrack {
 public:
  Track(SimulatedMusicApp* app, std::int64_t id, FailedEventDelegate delegate)
      : app_(app), id_(id), delegate_(std::move(delegate)) {}
  QString name() override {
    return read<QString>("trackProperties", [](const SimTrack& t) { return t.name; });
  }
  QString artist() override {
    return read<QString>("trackProperties", [](const SimTrack& t) { return t.artist; });
  }
  QString album() override {
    return read<QString>("trackProperties", [](const SimTrack& t) { return t.album; });
  }
  double duration() override {
    return read<double>("trackProperties", [](const SimTrack& t) { return t.duration; });
  }
  QString persistentID() override {
    return read<QString>("identifiers", [](const SimTrack& t) { return t.persistentID; });
  }
  std::int64_t databaseID() override {
    return read<std::int64_t>("identifiers", [](const SimTrack& t) { return t.databaseID; });
  }
  std::int64_t id() override {
    return read<std::int64_t>("identifiers", [](const SimTrack& t) { return t.id; });
  }
  // An empty result means either that the track has no artwork or that the read failed; the call
  // to the delegate is what tells them apart.
  std::optional<QByteArray> firstArtworkRawData() override {
    return read<std::optional<QByteArray>>("artwork", [](const SimTrack& t) { return t.artwork; });
  }

 private:
  // The operation name selects the scripted failure. Getters that share a name fail together: one
  // "trackProperties" failure hits name, artist, album and duration.
  template <class T, class Read>
  T read(const char* operation, Read reader) {
    return app_->trackRead<T>(id_, operation, delegate_, reader);
  }
  SimulatedMusicApp* app_;
  std::int64_t id_;
  FailedEventDelegate delegate_;
};

class SimulatedMusicApp::Application : public ScriptingApplication {
 public:
  Application(SimulatedMusicApp* app, FailedEventDelegate delegate) : app_(app), delegate_(std::move(delegate)) {}
  FourCharCode playerState() override { return app_->playerState(delegate_); }
  double playerPosition() override { return app_->playerPosition(delegate_); }
  // Null stands for no current track as well as for a failed read, and a failure has been passed
  // to the delegate by then. The track gets its own copy of the delegate, so it can report errors
  // after this object is gone.
  std::shared_ptr<ScriptingTrack> currentTrack() override {
    auto id = app_->currentTrackId(delegate_);
    if (!id) return nullptr;
    return std::make_shared<Track>(app_, *id, delegate_);
  }

 private:
  SimulatedMusicApp* app_;
  FailedEventDelegate delegate_;
};

// The first load happens here, so scriptError() is meaningful as soon as the object exists. A
// script that cannot be loaded does not fail the construction; the app then counts as not running.
SimulatedMusicApp::SimulatedMusicApp(QString scriptPath, MonotonicClock clock)
    : scriptPath_(std::move(scriptPath)), clock_(std::move(clock)) {
  std::lock_guard lock(mutex_);
  refreshLocked();
}

SimulatedMusicApp::~SimulatedMusicApp() = default;

QString SimulatedMusicApp::scriptError() const {
  std::lock_guard lock(mutex_);
  return scriptError_;
}

std::uint64_t SimulatedMusicApp::eventCount() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Reloads when the script's modification time, size or inode differs from the last look; a file
// swapped in by rename shows up through its inode. The stamp covers the script alone, so a changed
// artwork file is picked up at the next change of the script.
void SimulatedMusicApp::refreshLocked() {
  FileStamp stamp;
  struct stat st {};
  if (::stat(QFile::encodeName(scriptPath_).constData(), &st) == 0) {
    stamp = FileStamp{qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, qint64(st.st_size),
                      quint64(st.st_ino)};
  }
  if (stamp == stamp_) return;
  // Stored before the file is read, so a missing or broken script is tried and warned about once,
  // and not again on each call until the file changes.
  stamp_ = stamp;
  // Only a regular file, and a bounded one: this runs before the event loop, where a FIFO would hang the start
  // and a device fill the memory. A link to a script is followed here, knowingly.
  QString error;
  std::optional<SimScript> script;
  const QString real = QFileInfo(scriptPath_).canonicalFilePath();
  QString problem = QStringLiteral("does not exist");
  std::optional<QByteArray> text = real.isEmpty() ? std::nullopt : music::readRegularFile(real, kScriptLimit, &problem);
  if (!text) {
    error = scriptPath_ + u' ' + problem;
  } else {
    // Relative artwork paths start from the directory of the real file, so with a linked script
    // they resolve beside the link's target.
    script = parseSimulationScript(*text, QFileInfo(real).absolutePath(), &error);
  }
  if (!script) {
    // The app keeps the state it had; a script that never loaded means no app is running.
    scriptError_ = error;
    qWarning("music simulation: %s", qPrintable(error));
    return;
  }
  scriptError_.clear();
  adoptLocked(std::move(*script));
}

// Replaces the script and carries over favorite states that still apply. States of tracks the new
// script lacks are dropped.
void SimulatedMusicApp::adoptLocked(SimScript script) {
  // A favorite the script changes is a change made in the app; one it leaves alone keeps what writes made of it.
  std::map<std::int64_t, FavoriteState> favorites;
  for (const SimTrack& track : script.tracks) {
    const SimTrack* before = script_ ? script_->track(track.id) : nullptr;
    auto kept = favorites_.find(track.id);
    // Say the script has favorite true and a write made it false. A reload that still says true
    // keeps false, along with any running lag. A reload that says false counts as a change: value
    // and lag start afresh, and just the written flag carries over, so the track stays in the
    // favorites file.
    if (before != nullptr && before->favorite == track.favorite && kept != favorites_.end()) {
      favorites[track.id] = kept->second;
    } else {
      FavoriteState state;
      state.value = track.favorite;
      state.written = kept != favorites_.end() && kept->second.written;
      favorites[track.id] = state;
    }
  }
  // An answer given to the permission prompt outlives reloads until the script changes either
  // permission setting; then the prompt can be played through again.
  if (script_ &&
      (script_->permission != script.permission || script_->permissionWhenAsked != script.permissionWhenAsked)) {
    askedAnswer_.reset();
  }
  // The replacement waits until here because the comparisons above still need the old script and
  // the old states.
  favorites_ = std::move(favorites);
  script_ = std::move(script);
  // The timeline starts again with every accepted script: an entry at 5 is reached five seconds
  // after this moment, however long the app has run.
  loadedAt_ = clock_();
}

// Returns the last entry whose time has come, or null before the first one. With entries at 0, 10
// and 20 and 12 seconds gone, it is the one at 10. Stopping at the first future entry is right
// because the parser refuses entries out of time order. The pointer leads into script_, so it is
// good until the next reload and must not leave the lock.
const SimTimelineEntry* SimulatedMusicApp::currentEntryLocked() const {
  if (!script_) return nullptr;
  const double elapsed = clock_() - loadedAt_;
  const SimTimelineEntry* current = nullptr;
  for (const SimTimelineEntry& entry : script_->timeline) {
    if (entry.at > elapsed) break;
    current = &entry;
  }
  return current;
}

// A stopped entry has no current track even if it names one, while paused and other states keep
// theirs.
const SimTrack* SimulatedMusicApp::currentTrackLocked() const {
  const SimTimelineEntry* entry = currentEntryLocked();
  if (entry == nullptr || entry->state == code::kStopped || !entry->track) return nullptr;
  return script_->track(*entry->track);
}

// Nullopt means carry on. A throw passes through the caller, whose lock guard releases the mutex
// on the way out.
std::optional<std::int32_t> SimulatedMusicApp::failureLocked(const QString& operation) const {
  if (!script_) return std::nullopt;
  auto failure = script_->failure(operation);
  if (!failure) return std::nullopt;
  if (failure->exception) throw PlatformException("simulated exception in " + operation.toStdString());
  return failure->status;
}

bool SimulatedMusicApp::isMusicRunning() {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return script_ && script_->running;
}

// The script's permission holds until a prompt has been answered; after that the answer takes its
// place.
std::int32_t SimulatedMusicApp::determinePermission(bool askUser) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  if (!script_ || !script_->running) return status::kProcessNotFound;
  const std::int32_t current = askedAnswer_.value_or(script_->permission);
  // With permission kConsentRequired and permissionWhenAsked 0, calls with askUser false return
  // kConsentRequired. The first call with true returns 0, and from then on calls with false return
  // 0 too.
  if (current == status::kConsentRequired && askUser) {
    askedAnswer_ = script_->permissionWhenAsked;
    return *askedAnswer_;
  }
  return current;
}

std::unique_ptr<ScriptingApplication> SimulatedMusicApp::makeScriptingApplication(FailedEventDelegate delegate) {
  return std::make_unique<Application>(this, std::move(delegate));
}

// The delegate runs while the mutex is held, here and in the other scripting reads. It must not
// call back into this object, because std::mutex cannot be locked twice by one thread.
FourCharCode SimulatedMusicApp::playerState(const FailedEventDelegate& delegate) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  if (!script_ || !script_->running) {
    delegate(status::kProcessNotFound);
    return 0;
  }
  if (auto status = failureLocked("playerState")) {
    delegate(*status);
    return 0;
  }
  const SimTimelineEntry* entry = currentEntryLocked();
  // Before the first timeline entry, or with no timeline, the player counts as stopped.
  return entry == nullptr ? code::kStopped : entry->state;
}

double SimulatedMusicApp::playerPosition(const FailedEventDelegate& delegate) {
  std::lock_guard lock(mutex_);
  if (auto status = failureLocked("playerPosition")) {
    delegate(*status);
    return 0;
  }
  const SimTimelineEntry* entry = currentEntryLocked();
  if (entry == nullptr) return 0;
  double position = entry->position;
  // A playing entry at 10 with position 30, read 15 seconds after loading, gives 30 + 15 - 10 =
  // 35; a paused one stays at 30.
  if (entry->state == code::kPlaying) position += clock_() - loadedAt_ - entry->at;
  const SimTrack* track = entry->track ? script_->track(*entry->track) : nullptr;
  // Playback stops counting at the end of the track: 35 becomes 33 when the duration is 33. A
  // duration of 0 counts as unknown and sets no limit.
  if (track != nullptr && track->duration > 0) position = std::min(position, track->duration);
  return std::max(0.0, position);
}

std::optional<std::int64_t> SimulatedMusicApp::currentTrackId(const FailedEventDelegate& delegate) {
  std::lock_guard lock(mutex_);
  if (auto status = failureLocked("currentTrack")) {
    delegate(*status);
    return std::nullopt;
  }
  const SimTrack* track = currentTrackLocked();
  if (track == nullptr) return std::nullopt;
  return track->id;
}

// Finds the track and runs the reader under the lock, returning the result by value so that no
// reference into script_ gets out. After a failure the caller gets T{}, an empty string, 0 or
// nullopt, so the delegate is the sign of an error.
template <class T, class Read>
T SimulatedMusicApp::trackRead(std::int64_t id, const char* operation, const FailedEventDelegate& delegate, Read read) {
  std::lock_guard lock(mutex_);
  if (auto status = failureLocked(operation)) {
    delegate(*status);
    return T{};
  }
  const SimTrack* track = script_ ? script_->track(id) : nullptr;
  if (track == nullptr) {
    delegate(status::kNoSuchObject);
    return T{};
  }
  return read(*track);
}

// Works out what a reader sees now; no timer runs, so lag and revert take effect when somebody
// asks. With favoriteLag 2 and favoriteRevertAfter 5, a write of true over false at time 100 reads
// false until 102, true until 105, and false from then on.
bool SimulatedMusicApp::favoriteLocked(const SimTrack& track) {
  FavoriteState& state = favorites_[track.id];
  if (!state.writtenAt) return state.value;
  const double age = clock_() - *state.writtenAt;
  // Tested before the lag, so a revert due earlier than the lag ends means the new value is not
  // seen at all. The favorites file is saved again because the stored value has changed.
  if (track.favoriteRevertAfter && age >= *track.favoriteRevertAfter) {
    state.value = state.previous;
    state.writtenAt.reset();
    saveFavoritesLocked();
    return state.value;
  }
  if (age < track.favoriteLag) return state.previous;
  // Without a scripted revert the write is settled once its lag is over. With one, the time must
  // be kept, or the later revert could not be worked out.
  if (!track.favoriteRevertAfter) state.writtenAt.reset();
  return state.value;
}

std::int32_t SimulatedMusicApp::writeFavoriteLocked(const SimTrack& track, bool desired) {
  if (track.favoriteLocked) return kWriteDenied;
  // Read before anything is changed: it may settle or revert an earlier write, and it gives the
  // value readers see now. A second write inside the first one's lag therefore keeps showing the
  // older value, not the first write's.
  const bool shown = favoriteLocked(track);
  FavoriteState& state = favorites_[track.id];
  state.previous = shown;
  state.value = desired;
  state.writtenAt = clock_();
  state.written = true;
  // The file gets the new value at once, even while reads still show the previous one because of
  // the lag.
  saveFavoritesLocked();
  return 0;
}

// Writes the whole file anew from the tracks that have had an accepted write. Callers must have a
// script loaded, since script_ is used without a test.
void SimulatedMusicApp::saveFavoritesLocked() {
  QJsonObject tracks;
  for (const auto& [id, state] : favorites_) {
    if (!state.written) continue;
    const SimTrack* track = script_->track(id);
    tracks[QString::number(id)] = QJsonObject{{"favorite", state.value},
                                              {"persistentID", track ? track->persistentID : QString()},
                                              {"name", track ? track->name : QString()}};
  }
  // QSaveFile puts the new content in place at commit, so an outside reader finds the old file or
  // the new one, not a half-written one. A failure gives a warning and the favorite still changes
  // in memory.
  QSaveFile file(favoritesPath());
  if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(QJsonObject{{"tracks", tracks}}).toJson()) < 0 ||
      !file.commit()) {
    qWarning("music simulation: cannot write %s", qPrintable(favoritesPath()));
  }
}

EventReply SimulatedMusicApp::sendEvent(FourCharCode eventId, const Descriptor& directObject, const Descriptor* data) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  // Counted before the running test, so events sent to an app that is not running are included.
  ++events_;
  if (!script_ || !script_->running) return EventReply{status::kProcessNotFound, {}};
  EventReply reply = answerLocked(eventId, directObject, data);
  // The sender, not the app, gives up on a reply that does not come.
  if (reply.reply.param(code::kErrorNumber) != nullptr &&
      reply.reply.param(code::kErrorNumber)->dataAsInt32() == status::kTimeout) {
    // A timeout moves from the reply to the send status, and the reply is left empty. Other
    // scripted errors stay inside the reply, with a send status of 0.
    return EventReply{status::kTimeout, {}};
  }
  return reply;
}

// Checks run from general to specific: the "events" failure first, then the event's shape, then
// the failure scripted for the operation it asks for. A malformed event thus gets kNotHandled even
// when a narrower failure is scripted.
EventReply SimulatedMusicApp::answerLocked(FourCharCode eventId, const Descriptor& direct, const Descriptor* data) {
  auto failed = [](std::int32_t status) { return EventReply{0, replyWith(status)}; };
  if (auto status = failureLocked("events")) return failed(*status);
  const bool get = eventId == code::kGetData;
  if (!get && eventId != code::kSetData) return failed(kNotHandled);
  if (direct.type() != code::kObjectSpecifier) return failed(kNotHandled);
  const Descriptor* want = direct.param(code::kWant);
  const Descriptor* from = direct.param(code::kFrom);
  const Descriptor* seld = direct.param(code::kSeld);
  if (want == nullptr || from == nullptr || seld == nullptr) return failed(kNotHandled);

  // A track by unique id in library playlist 1: the library lookup.
  if (want->dataAsUInt32() == code::kTrackClass && get) {
    if (auto status = failureLocked("libraryLookup")) return failed(*status);
    const Descriptor* playlistClass = from->param(code::kWant);
    const Descriptor* playlistIndex = from->param(code::kSeld);
    if (playlistClass == nullptr || playlistClass->dataAsUInt32() != code::kLibraryPlaylist ||
        playlistIndex == nullptr || playlistIndex->dataAsInt32() != 1) {
      return failed(status::kNoSuchObject);
    }
    std::optional<std::int64_t> id;
    // The id is accepted in both widths because references carry a 32-bit key when the id fits and
    // a 64-bit one otherwise.
    if (seld->type() == code::kLong && seld->dataAsInt32()) id = *seld->dataAsInt32();
    if (seld->type() == code::kComp) id = seld->dataAsInt64();
    const SimTrack* track = id ? script_->track(*id) : nullptr;
    // Tracks with another kind of reference are not in the library, so their id is not found here
    // even though the script knows it.
    if (track == nullptr || track->reference != SimReferenceKind::library) return failed(status::kNoSuchObject);
    return EventReply{0, replyWith(0, track->referenceDescriptor())};
  }

  if (want->dataAsUInt32() != code::kFormProperty) return failed(kNotHandled);
  const FourCharCode property = seld->dataAsUInt32().value_or(0);
  // A null container is the application itself, and the current track is the one property it
  // offers, for reading.
  if (from->type() == code::kNull) {
    if (property != code::kCurrentTrack || !get) return failed(status::kNoSuchObject);
    if (auto status = failureLocked("currentReference")) return failed(*status);
    const SimTrack* track = currentTrackLocked();
    if (track == nullptr) return failed(status::kNoSuchObject);
    return EventReply{0, replyWith(0, track->referenceDescriptor())};
  }

  // The innermost unique id names the candidate; its whole reference must match.
  const SimTrack* track = nullptr;
  if (const Descriptor* id = from->param(code::kSeld)) {
    std::optional<std::int64_t> value;
    if (id->type() == code::kLong && id->dataAsInt32()) value = *id->dataAsInt32();
    if (id->type() == code::kComp) value = id->dataAsInt64();
    const SimTrack* candidate = value ? script_->track(*value) : nullptr;
    // An equal id is not enough: a reference to the same track through another playlist, or with
    // another class, is refused as kNoSuchObject.
    if (candidate != nullptr && candidate->referenceDescriptor() == *from) track = candidate;
  }
  if (track == nullptr) return failed(status::kNoSuchObject);
  if (property == code::kPersistentId || property == code::kDatabaseId) {
    if (!get) return failed(kWriteDenied);
    if (auto status = failureLocked("identity")) return failed(*status);
    return EventReply{
        0, replyWith(0, property == code::kPersistentId ? Descriptor::text(track->persistentID)
                                                        : Descriptor::int32(std::int32_t(track->databaseID)))};
  }
  if (property != code::kLoved) return failed(status::kNoSuchObject);
  if (get) {
    if (auto status = failureLocked("favoriteRead")) return failed(*status);
    return EventReply{0, replyWith(0, Descriptor::boolean(favoriteLocked(*track)))};
  }
  if (auto status = failureLocked("favoriteWrite")) return failed(*status);
  // The size test must come before the byte is read below, as a descriptor without data has no
  // byte 0.
  if (data == nullptr || data->type() != code::kBool || data->dataSize() != 1) return failed(kCoercionFailed);
  if (const std::int32_t status = writeFavoriteLocked(*track, data->data().at(0) != 0)) return failed(status);
  return EventReply{0, replyWith(0)};
}

}  // namespace kb::music::simulation
