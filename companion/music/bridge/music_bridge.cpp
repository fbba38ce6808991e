// Readings of the player and the current track, captures, and artwork.
#include "music/bridge/music_bridge.h"

#include <QJsonArray>
#include <QUuid>
#include <cmath>

#include "music/artwork_image.h"
#include "music/bridge/descriptor_shapes.h"
#include "music/native_text.h"

namespace kb::music::bridge {

namespace {
// Clamped after converting: a finite number of seconds can still overflow to infinity.
double milliseconds(double seconds) {
  // NaN and infinities become 0. A finite 12.5 seconds goes on to publishableMs as 12500.
  if (!std::isfinite(seconds)) return 0;
  return publishableMs(seconds * 1000);
}

QString newTrackRef() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
}  // namespace

std::optional<QJsonObject> KBMusicBridge::readSnapshot(MusicFailure* error) {
  // With captures: an unknown track is looked up and stored, and the favourite is read.
  return readSnapshotWithCaptures(true, error);
}

std::optional<QJsonObject> KBMusicBridge::readPlaybackSnapshot(MusicFailure* error) {
  // Without captures there is no library lookup, no new capture and no favourite read, so the
  // track comes back with an empty trackRef, a null favourite and favoriteWritable false.
  return readSnapshotWithCaptures(false, error);
}

std::optional<QJsonObject> KBMusicBridge::readSnapshotWithCaptures(bool capture, MusicFailure* error) {
  try {
    // Exceptions from the steps end here and become "music_unavailable", so callers see just a
    // snapshot or a reported failure.
    return readSnapshotSteps(capture, error);
  } catch (const std::exception&) {
    report(error, failure("music_unavailable"));
    return std::nullopt;
  }
}

KBCapturedTrack* KBMusicBridge::capturedTrack(const QString& trackRef) {
  auto it = captures_.find(trackRef);
  // The pointer leads into captures_; do not keep it past the next storeCapture, which may erase
  // that entry.
  return it == captures_.end() ? nullptr : &it->second;
}

KBCapturedTrack* KBMusicBridge::findCapture(const QString& persistentID, std::int64_t databaseID, const QString& name,
                                            const QString& artist) {
  // Newest first. All four values must agree, so a track renamed since its capture is treated as a
  // new one. at() relies on order_ and captures_ holding the same refs.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    KBCapturedTrack& c = captures_.at(*it);
    if (c.persistentID == persistentID && c.databaseID == databaseID && c.name == name && c.artist == artist) {
      return &c;
    }
  }
  return nullptr;
}

void KBMusicBridge::storeCapture(KBCapturedTrack captured) {
  // Copied before the move below, which may empty captured.ref.
  const QString ref = captured.ref;
  captures_.insert_or_assign(ref, std::move(captured));
  order_.push_back(ref);
  // The oldest capture goes first and leaves both containers together, so a trackRef handed out
  // earlier can stop resolving.
  while (order_.size() > std::size_t(kMaxCaptures)) {
    captures_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

std::optional<QJsonObject> KBMusicBridge::readSnapshotSteps(bool capture, MusicFailure* error) {
  // Each reading starts its diagnostics afresh, and the stage is overwritten as the steps advance,
  // so an early return shows how far it came.
  favoriteDiagnostics_ = QJsonObject{{"stage", "reading_playback"}};
  QJsonObject& diagnostics = favoriteDiagnostics_;
  lastPermissionStatus_.reset();
  // Cleared before anything can fail, so after an early return readArtworkSnapshot has no earlier
  // track to serve.
  artworkTrack_.reset();
  artworkSnapshot_.reset();

  MusicFailure connectError;
  const bool connected = connect(&connectError);
  // Recorded before the failure branch, so a refused connection carries its permission status too.
  if (lastPermissionStatus_) diagnostics["automationStatus"] = qint64(*lastPermissionStatus_);
  if (!connected) {
    diagnostics["stage"] = "connection_failed";
    report(error, connectError);
    return std::nullopt;
  }

  diagnostics["automationAllowed"] = true;
  const FourCharCode playerState = application_->playerState();
  // Whatever is neither playing nor stopped is reported as paused.
  const QString state = playerState == code::kPlaying   ? "playing"
                        : playerState == code::kStopped ? "stopped"
                                                        : "paused";
  const std::int64_t updatedAt = timing_.unixMillis();
  // The state is trusted only after this check, since an error is left in lastError_ rather than
  // returned by the call.
  if (lastError_) {
    report(error, mappedError());
    return std::nullopt;
  }

  QJsonObject snapshot{{"provider", "applemusic"}, {"state", state},  {"updatedAt", qint64(updatedAt)},
                       {"positionMs", 0},          {"durationMs", 0}, {"track", QJsonValue::Null}};
  if (state == "stopped") {
    diagnostics["stage"] = "stopped";
    return snapshot;
  }

  std::shared_ptr<ScriptingTrack> track = application_->currentTrack();
  QString name, artist, album;
  double duration = 0;
  if (track) {
    name = track->name();
    artist = track->artist();
    album = track->album();
    duration = track->duration();
  }
  const double position = application_->playerPosition();
  if (lastError_) {
    report(error, mappedError());
    return std::nullopt;
  }
  // A missing track or an unfit name or artist is not a failure: the state is still reported, with
  // a null track and zero times. An unfit album is merely left blank.
  if (!track || !publishableName(name) || !publishableName(artist)) return snapshot;
  if (!publishableAlbum(album)) album.clear();

  snapshot["positionMs"] = milliseconds(position);
  snapshot["durationMs"] = milliseconds(duration);
  const QString persistentID = track->persistentID();
  const std::int64_t databaseID = track->databaseID();
  const std::int64_t itemID = track->id();
  const bool persistentValid = persistentID.size() == kPersistentIdLength;
  // An error while reading identifiers is noted and then cleared. It does not end the reading, and
  // it must not be taken for an error of a later step.
  diagnostics["identifierReadError"] = lastErrorNumber();
  diagnostics["persistentIdAvailable"] = persistentValid;
  diagnostics["databaseIdAvailable"] = databaseID > 0;
  diagnostics["itemIdAvailable"] = itemID != 0;
  lastError_.reset();

  KBCapturedTrack* found = findCapture(persistentID, databaseID, name, artist);
  diagnostics["cachedReference"] = found != nullptr;
  diagnostics["libraryLookupAttempted"] = false;

  // A lookup is made only for a track not captured yet, and only when all three identifiers are
  // usable.
  if (capture && found == nullptr && itemID != 0 && databaseID > 0 && persistentValid) {
    diagnostics["libraryLookupAttempted"] = true;
    std::optional<Descriptor> reference = libraryFile(itemID, diagnostics);
    diagnostics["libraryLookupError"] = lastErrorNumber();
    diagnostics["libraryReferenceAccepted"] = reference.has_value();
    // Without a library file the player's own current-track reference is the fallback. It is kept
    // just for the stream, subscription and user playlist shapes; the file shape is recorded but
    // not accepted here.
    if (!reference) {
      lastError_.reset();
      std::optional<Descriptor> current = property(code::kCurrentTrack, nullptr);
      const Descriptor* currentPtr = current ? &*current : nullptr;
      const DescriptorShape shape = KBMusicDescriptorDiagnosticShape(currentPtr);
      diagnostics["currentReferenceError"] = lastErrorNumber();
      diagnostics["currentReferenceChain"] = KBMusicDescriptorDiagnosticChain(currentPtr);
      diagnostics["currentUserPlaylistShape"] = KBMusicDescriptorIsUserPlaylistTrack(currentPtr);
      diagnostics["currentDescriptorType"] = qint64(shape.descriptorType);
      diagnostics["currentReferenceClass"] = qint64(shape.referenceClass);
      diagnostics["currentReferenceForm"] = qint64(shape.referenceForm);
      diagnostics["currentContainerClass"] = qint64(shape.containerClass);
      diagnostics["currentFileShape"] = KBMusicDescriptorIsLibraryFile(currentPtr);
      diagnostics["currentStreamShape"] = KBMusicDescriptorIsStream(currentPtr);
      diagnostics["currentSubscriptionShape"] = KBMusicDescriptorIsSubscriptionTrack(currentPtr);
      if (!lastError_ && (KBMusicDescriptorIsStream(currentPtr) || KBMusicDescriptorIsSubscriptionTrack(currentPtr) ||
                          KBMusicDescriptorIsUserPlaylistTrack(currentPtr))) {
        reference = current;
      }
    }
    lastError_.reset();
    // The values are positional and artist comes before name; both are strings, so swapping them
    // would compile. The candidate is built even without a reference, and matches() decides
    // whether it is stored.
    KBCapturedTrack candidate{persistentID,
                              databaseID,
                              artist,
                              name,
                              newTrackRef(),
                              reference,
                              std::make_shared<KBMusicSettlingGate>(timing_.clock, timing_.sleep)};
    const bool accepted = matches(candidate);
    diagnostics["resolvedIdentityMatches"] = accepted;
    diagnostics["resolvedIdentityError"] = lastErrorNumber();
    lastError_.reset();
    if (accepted) {
      const QString ref = candidate.ref;
      storeCapture(std::move(candidate));
      // Looked up again because the candidate has been moved into captures_.
      found = capturedTrack(ref);
    }
  }

  if (found != nullptr) {
    const Descriptor* descriptor = found->descriptor ? &*found->descriptor : nullptr;
    diagnostics["currentReferenceChain"] = KBMusicDescriptorDiagnosticChain(descriptor);
    diagnostics["currentUserPlaylistShape"] = KBMusicDescriptorIsUserPlaylistTrack(descriptor);
  }

  // Checked again even for a capture just stored or found in the cache, so the favourite is
  // offered as writable only if the reference matches now.
  const bool writable = found != nullptr && capture && matches(*found);
  diagnostics["capturedIdentityError"] = lastErrorNumber();

  std::optional<bool> favorite;
  // A matching capture is read through its own reference; otherwise the favourite is looked up by
  // identifiers, for display only.
  if (writable) {
    favorite = readFavorite(*found);
  } else if (capture) {
    favorite = displayFavorite(persistentID, databaseID);
  }
  diagnostics["favoriteReadError"] = lastErrorNumber();
  diagnostics["favoriteReadable"] = favorite.has_value();
  diagnostics["favoriteWritable"] = writable;
  // An unwritable track says "reference_unavailable" even when its favourite could be read for
  // display.
  diagnostics["stage"] = !writable ? "reference_unavailable" : favorite ? "ready" : "favorite_read_failed";
  lastError_.reset();

  QJsonObject trackDictionary{{"trackRef", writable ? found->ref : QString()},
                              {"name", name},
                              {"artist", artist},
                              {"album", album},
                              {"favorited", favorite ? QJsonValue(*favorite) : QJsonValue(QJsonValue::Null)},
                              {"favoriteWritable", writable}};

  const QString identity = QStringList{name, artist, album, persistentID}.join('\n');
  // Artwork is kept while name, artist, album and persistent id stay the same, so repeated
  // readings of one track reuse it and a change of any of them drops it.
  if (identity != artworkIdentity_) {
    cachedArtwork_.reset();
    artworkIdentity_ = identity;
  }
  if (cachedArtwork_) trackDictionary["artworkBase64"] = *cachedArtwork_;

  snapshot["track"] = trackDictionary;
  // Kept for readArtworkSnapshot, which works on this track and repeats this snapshot's state and
  // times instead of reading the player again.
  artworkTrack_ = track;
  artworkSnapshot_ = snapshot;
  return snapshot;
}

std::optional<QString> KBMusicBridge::artwork(ScriptingTrack& track) {
  try {
    std::optional<QByteArray> raw = track.firstArtworkRawData();
    // The size is checked before the platform decodes anything.
    if (!raw || raw->isEmpty() || raw->size() > kArtworkRawLimit) return std::nullopt;
    std::optional<QImage> thumbnail = platform_->thumbnail(*raw);
    if (!thumbnail || thumbnail->isNull()) return std::nullopt;
    // An empty encoding or one over the JPEG limit gives no artwork.
    std::optional<std::string> base64 = music::ArtworkBase64(platform_->jpeg(*thumbnail));
    if (!base64) return std::nullopt;
    return QString::fromStdString(*base64);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QJsonObject KBMusicBridge::readArtworkSnapshot(MusicFailure* /*error*/) {
  if (!artworkTrack_ || !artworkSnapshot_) return {};
  if (cachedArtwork_) return *artworkSnapshot_;
  std::optional<QString> produced = artwork(*artworkTrack_);
  // An artwork error must not linger and be taken for a playback error.
  lastError_.reset();
  // Nothing is cached on failure, so a later call tries again.
  if (!produced) return {};
  cachedArtwork_ = produced;
  QJsonObject snapshot = *artworkSnapshot_;
  // toObject() returns a copy, so the changed track has to be put back into the snapshot.
  QJsonObject track = snapshot["track"].toObject();
  track["artworkBase64"] = *produced;
  snapshot["track"] = track;
  return snapshot;
}

}  // namespace kb::music::bridge
