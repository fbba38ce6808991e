/*
 * Turns a companion payload into a native zone, or rejects it whole with a single error code.
 * readNativeFrame decodes the payload into a frameRecord, checks size, identity, time, order and
 * field limits against a read-only stream, and then builds the zone with text cleaned by
 * nativeMetadata. acceptFrame is a separate step: the caller runs it once a frame is accepted, and
 * the next frame is then measured against those values.
 */
#include "desktop/native_frame.h"

#include <cmath>

#include "base/base64.h"
#include "base/utf8.h"
#include "desktop/merge.h"
#include "roon/images.h"

namespace kb::desktop {

namespace {

struct frameTrack {
  std::string Name;
  std::string Artist;
  std::string Album;
  std::string ArtworkBase64;
  std::string TrackRef;
  std::optional<bool> Favorited;
  std::optional<bool> FavoriteWritable;
};

template <class V>
void describe(V& v, frameTrack& t) {
  v("name", t.Name);
  v("artist", t.Artist);
  v("album", t.Album);
  v("artworkBase64", t.ArtworkBase64);
  v("trackRef", t.TrackRef);
  v("favorited", t.Favorited);
  v("favoriteWritable", t.FavoriteWritable);
}

struct frameRecord {
  std::int64_t Sequence = 0;
  std::string Provider;
  std::string Generation;
  std::string NativeGeneration;
  std::string State;
  double UpdatedAt = 0;
  double PositionMs = 0;
  double DurationMs = 0;
  std::string Code;
  std::optional<frameTrack> Track;
};

template <class V>
void describe(V& v, frameRecord& f) {
  v("sequence", f.Sequence);
  v("provider", f.Provider);
  v("generation", f.Generation);
  v("nativeGeneration", f.NativeGeneration);
  v("state", f.State);
  v("updatedAt", f.UpdatedAt);
  v("positionMs", f.PositionMs);
  v("durationMs", f.DurationMs);
  v("code", f.Code);
  v("track", f.Track);
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }


// NaN fails the first comparison and infinity the second, so the casts to whole milliseconds need
// no further check.
bool inRange(double ms) { return ms >= 0 && ms <= kMaxNativeMs; }

// A cover from the frame, or nothing: artwork problems never reject a frame.
std::string cover(std::string_view base64) {
  // The length is checked before decoding, so an oversized cover costs no decoding work.
  if (base64.empty() || base64.size() > kMaxArtworkBase64) return {};
  auto bytes = Base64DecodeStrict(base64);
  if (!bytes || !roon::ValidateJPEG(*bytes)) return {};
  return std::move(*bytes);
}

}  // namespace

bool nativeText(std::string_view text, std::size_t max) {
  // max counts bytes, not characters. Validity comes first because the loop steps by the length
  // DecodeRune reports.
  if (text.size() > max || !utf8::Valid(text)) return false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (isControl(utf8::DecodeRune(text, i, len))) return false;
  }
  return true;
}

std::optional<std::string> nativeMetadata(std::string_view text) {
  if (text.size() > kMaxNativeMetadata || !utf8::Valid(text)) return std::nullopt;
  std::string out;
  bool gap = false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    char32_t r = utf8::DecodeRune(text, i, len);
    if (isControl(r) || r == 0xFEFF || utf8::IsSpace(r)) {
      // A gap is only remembered here and written before the next visible character. Leading space
      // is dropped because out is still empty, and trailing space because nothing follows: " A\t\n
      // B " becomes "A B".
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.append(text.substr(i, len));
  }
  return out;
}

bool blankText(std::string_view text) {
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!utf8::IsSpace(utf8::DecodeRune(text, i, len))) return false;
  }
  return true;
}


std::optional<scrobbling::Track> nativeFrame::played() const {
  if (!zone.Track) return std::nullopt;
  return scrobbling::Track{zone.Track->Artist, zone.Track->Name, zone.Track->Album};
}

kb::Result<nativeFrame> readNativeFrame(const MessagePayload& payload, const nativeStream& stream, const Clock& clock) {
  const Error invalid{std::string(kInvalidNativeSnapshot)};
  frameRecord f;
  if (!payload || json::EncodedSize(*payload) > kMaxNativeFrame) return invalid;
  if (!ReadPayload(payload, f) || f.Sequence < 0) return invalid;

  if (f.Provider != kNativeProvider) return invalid;
  if (!nativeText(f.Generation, kMaxNativeGeneration) || blankText(f.Generation)) return invalid;
  if (f.NativeGeneration != stream.nativeGeneration) return invalid;
  // While no frame has been accepted, any generation passes; the first accepted one then binds the
  // rest of the stream.
  if (!stream.controller.empty() && f.Generation != stream.controller) return invalid;

  const std::int64_t now = UnixMillis(clock.now());
  // NaN would slip through both comparisons, hence isfinite. With now at 1,000,000, times from
  // 990,000 to 1,002,000 pass.
  if (!std::isfinite(f.UpdatedAt) || f.UpdatedAt < static_cast<double>(now - kNativePastMs) ||
      f.UpdatedAt > static_cast<double>(now + kNativeFutureMs)) {
    return invalid;
  }
  const auto updatedAt = static_cast<std::int64_t>(std::trunc(f.UpdatedAt));
  // Numbered frames are ordered by sequence: after 5, 6 passes while 5 and 0 fail. Frames without
  // a number are ordered by time, and only until a numbered one has been accepted.
  if (f.Sequence > 0) {
    if (f.Sequence <= stream.sequence) return invalid;
  } else if (stream.sequence != 0 || updatedAt <= stream.updatedAt) {
    return invalid;
  }

  if (!nativeText(f.Code, kMaxNativeCode)) return invalid;
  if (!inRange(f.PositionMs) || !inRange(f.DurationMs)) return invalid;

  nativeFrame out;
  out.zone = appleIdentity(clock);
  // Replaces the clock time set by appleIdentity with the frame's own, which acceptFrame later
  // stores for the order check.
  out.zone.UpdatedAt = updatedAt;
  if (f.State == "playing" || f.State == "paused") {
    out.zone.State = f.State;
  } else if (f.State == "stopped" || f.State == "offline") {
    out.zone.State = "stopped";
  } else {
    return invalid;
  }

  std::optional<roon::Track> track;
  // Checked even when the state is stopped or offline, so a malformed track rejects such a frame
  // too, although its zone carries no track.
  if (f.Track) {
    auto name = nativeMetadata(f.Track->Name);
    auto artist = nativeMetadata(f.Track->Artist);
    auto album = nativeMetadata(f.Track->Album);
    if (!name || !artist || !album || !nativeText(f.Track->TrackRef, kMaxTrackRef)) return invalid;
    if (name->empty() || artist->empty()) return invalid;
    track.emplace();
    track->Name = std::move(*name);
    track->Artist = std::move(*artist);
    track->Album = std::move(*album);
    track->Cover = cover(f.Track->ArtworkBase64);
  }

  if (out.zone.State != "stopped" && track) {
    out.zone.Track = std::move(track);
    // A missing flag leaves the zone without a NativeFavorite. A false flag or an empty reference
    // still reports the favorite state, but with no TrackRef and Writable not set.
    if (f.Track->FavoriteWritable) {
      roon::NativeFavorite favorite;
      favorite.Generation = f.Generation;
      favorite.NativeGeneration = f.NativeGeneration;
      favorite.Favorited = f.Track->Favorited;
      if (*f.Track->FavoriteWritable && !f.Track->TrackRef.empty()) {
        favorite.TrackRef = f.Track->TrackRef;
        favorite.Writable = true;
      }
      out.zone.NativeFavorite = std::move(favorite);
    }
  }

  out.state = f.State;
  out.positionMs = static_cast<std::int64_t>(std::trunc(f.PositionMs));
  out.durationMs = static_cast<std::int64_t>(std::trunc(f.DurationMs));
  out.generation = f.Generation;
  out.sequence = f.Sequence;
  return out;
}

void acceptFrame(nativeStream& stream, const nativeFrame& frame) {
  stream.controller = frame.generation;
  stream.updatedAt = frame.zone.UpdatedAt;
  stream.sequence = frame.sequence;
}

}  // namespace kb::desktop
