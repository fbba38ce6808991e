// Favorite reads and writes on a captured track, with identity checks around them and a confirmed write.
#include "music/bridge/music_bridge.h"

namespace kb::music::bridge {

// Connects and waits out the settling window of the capture; the capture must still name the same track before and
// after the wait, and the command must still be admitted.
KBCapturedTrack* KBMusicBridge::admittedCapture(const QString& trackRef, const AdmissionCallback& admission,
                                                MusicFailure* error) {
  // Must come first: it also clears lastError_, which the matches calls below depend on.
  if (!connect(error)) return nullptr;
  KBCapturedTrack* captured = capturedTrack(trackRef);
  if (captured == nullptr || !matches(*captured)) {
    report(error, failure("track_unavailable"));
    return nullptr;
  }
  if (!captured->settling->waitWithAdmission(admission)) {
    report(error, failure("native_command_expired"));
    return nullptr;
  }
  // The wait can be long enough for the track to be changed or removed, so the identity from
  // before it no longer counts.
  if (!matches(*captured)) {
    report(error, failure("track_unavailable"));
    return nullptr;
  }
  // The identity check sends events and takes time, so admission is asked once more right before
  // the caller acts. An empty callback passes here; setFavorite rejects it beforehand.
  if (admission && !admission()) {
    report(error, failure("native_command_expired"));
    return nullptr;
  }
  return captured;
}

std::optional<bool> KBMusicBridge::favoriteForTrackRef(const QString& trackRef, MusicFailure* error) {
  return favoriteForTrackRef(
      trackRef, [] { return true; }, error);
}

std::optional<bool> KBMusicBridge::favoriteForTrackRef(const QString& trackRef, const AdmissionCallback& admission,
                                                       MusicFailure* error) {
  try {
    return favoriteChecked(trackRef, admission, error);
  } catch (const std::exception&) {
    report(error, failure("track_unavailable"));
    return std::nullopt;
  }
}

std::optional<bool> KBMusicBridge::favoriteChecked(const QString& trackRef, const AdmissionCallback& admission,
                                                   MusicFailure* error) {
  KBCapturedTrack* captured = admittedCapture(trackRef, admission, error);
  if (captured == nullptr) return std::nullopt;
  std::optional<bool> value = readFavorite(*captured);
  if (!value) {
    // The value is also missing when the answer was not a boolean; mappedError then gives
    // "music_unavailable".
    report(error, mappedError());
    return std::nullopt;
  }
  // A value that arrives after the command expired is dropped.
  if (admission && !admission()) {
    report(error, failure("native_command_expired"));
    return std::nullopt;
  }
  return value;
}

std::optional<bool> KBMusicBridge::setFavorite(bool desired, const QString& trackRef,
                                               const AdmissionCallback& admission, MusicFailure* error) {
  try {
    // A write needs a real callback, because confirmWrite calls it without testing it for empty.
    if (!admission) {
      report(error, failure("native_command_expired"));
      return std::nullopt;
    }
    KBCapturedTrack* captured = admittedCapture(trackRef, admission, error);
    if (captured == nullptr) return std::nullopt;
    return confirmWrite(desired, *captured, admission, error);
  } catch (const std::exception&) {
    // The exception may have come after the set was sent, so the outcome is reported as uncertain
    // and not as a plain failure.
    report(error, failure("native_write_uncertain"));
    return std::nullopt;
  }
}

// Sends the write once and then polls until the app reports the desired value at an age of at
// least 5 s. With 0.5 s between reads and instant answers, reads 0 to 9 are too early, round 10 at
// 5.0 s is the first that can confirm, and round 20 at 10.0 s is the last.
std::optional<bool> KBMusicBridge::confirmWrite(bool desired, KBCapturedTrack& captured,
                                                const AdmissionCallback& admission, MusicFailure* error) {
  // Marked before sending, so that an attempt that fails or throws still counts.
  captured.settling->markWriteAttempt();
  property(code::kLoved, captured.descriptor ? &*captured.descriptor : nullptr, desired);
  if (lastError_) {
    report(error, failure("native_write_uncertain"));
    return std::nullopt;
  }
  const double writtenAt = timing_.clock();
  auto age = [&] { return timing_.clock() - writtenAt; };
  for (int round = 0; round < kConfirmReads; ++round) {
    if (round > 0) timing_.sleep(kConfirmSpacing);
    // Losing admission, time or identity ends the polling at once, while a value that merely
    // differs from desired is read again in the next round.
    if (!admission() || age() > kConfirmGiveUpAge || !matches(captured)) break;
    std::optional<bool> value = readFavorite(captured);
    if (lastError_ || !value) break;
    // Asked again because the reads themselves take time and may have outlasted the admission or
    // the limit.
    if (!admission() || age() > kConfirmGiveUpAge) break;
    if (*value == desired && age() >= kConfirmMinimumAge) return value;
  }
  report(error, failure("native_write_uncertain"));
  return std::nullopt;
}

}  // namespace kb::music::bridge
