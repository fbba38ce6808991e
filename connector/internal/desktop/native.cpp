// The engine's side of the Music app source: accepted "nativeSnapshot" frames and the
// companion's "nativeResult" answers.
#include "desktop/engine.h"
#include "desktop/native_frame.h"

namespace kb::desktop {

// Turns one companion frame into a zone update and answers with a result code. The stream handed
// to the check is a copy, so a rejected frame leaves the engine's members as they were.
Result Engine::nativeSnapshot(const Message& m) {
  if (!running() || nativeGeneration_.empty() || !store_) return Result::Fail("native_bridge_unavailable");
  config::Config cfg = store_->Get();
  if (!cfg.AppleMusicEnabled || cfg.Token.empty()) return Result::Fail("native_bridge_unavailable");

  nativeStream stream{nativeGeneration_, nativeController_, nativeUpdatedAt_,
                      static_cast<std::int64_t>(nativeSequence_)};
  auto frame = readNativeFrame(m.Payload, stream, *options_.clock);
  if (!frame) return Result::Fail(frame.error().message());

  if (scrobbler_) {
    scrobbler_->Observe(scrobbling::Now(*options_.clock), frame->state, frame->positionMs, frame->durationMs,
                        frame->played());
  }
  if (nativeRelay_) nativeRelay_->observe(frame->generation, frame->zone.NativeFavorite);
  // Moves the local stream on, and its three changed fields then go back to the members. Without
  // this, a repeated sequence number would pass the next check.
  acceptFrame(stream, *frame);
  nativeController_ = std::move(stream.controller);
  nativeUpdatedAt_ = stream.updatedAt;
  nativeSequence_ = stream.sequence;
  // Comes last because the move empties frame->zone, which played(), the relay and acceptFrame
  // read above.
  if (nativeUpdates_) nativeUpdates_->put(std::move(frame->zone));
  return Result::Success();
}

Result Engine::nativeResult(const Message& m) {
  if (!nativeRelay_) return Result::Fail("native_bridge_unavailable");
  return nativeRelay_->accept(m.ID, m.Payload);
}

}  // namespace kb::desktop
