// The companion's "nativeSnapshot" frames: read strictly, checked against the stream of the
// current start, and turned into the native zone. Nothing here changes any state; the engine
// applies an accepted frame itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/protocol.h"
#include "roon/zone.h"
#include "scrobbling/tracker.h"

namespace kb::desktop {

inline constexpr std::size_t kMaxNativeFrame = 262144;
inline constexpr std::size_t kMaxNativeGeneration = 128;
inline constexpr std::size_t kMaxNativeCode = 100;
inline constexpr std::size_t kMaxTrackRef = 128;
inline constexpr std::size_t kMaxNativeMetadata = 1000;
// The Base64 length of 65,536 bytes.
inline constexpr std::size_t kMaxArtworkBase64 = 87384;
inline constexpr double kMaxNativeMs = 604800000;  // seven days
inline constexpr std::int64_t kNativePastMs = 10000;
inline constexpr std::int64_t kNativeFutureMs = 2000;

inline constexpr std::string_view kInvalidNativeSnapshot = "invalid_native_snapshot";

// At most max bytes of valid UTF-8 without control characters (U+0000-U+001F, U+007F-U+009F).
bool nativeText(std::string_view text, std::size_t max);
// At most 1,000 bytes of valid UTF-8, with control characters and U+FEFF turned into spaces
// and white space runs collapsed to single spaces; nothing when rejected.
std::optional<std::string> nativeMetadata(std::string_view text);
// True when the text is empty or only Unicode white space.
bool blankText(std::string_view text);

// The accepted state of one start's snapshot stream.
struct nativeStream {
  std::string nativeGeneration;  // the start's; empty while stopped
  std::string controller;        // "generation" of the first accepted frame
  std::int64_t updatedAt = 0;    // of the last accepted frame, whole milliseconds
  std::int64_t sequence = 0;     // of the last accepted frame
};

// An accepted frame: the zone to publish and what the tracker and the relay are told.
struct nativeFrame {
  roon::Zone zone;
  std::string state;  // as sent, so "offline" stays "offline"
  std::int64_t positionMs = 0;
  std::int64_t durationMs = 0;
  std::string generation;
  std::int64_t sequence = 0;

  // The zone's track as the tracker sees it; none when the zone has no track.
  std::optional<scrobbling::Track> played() const;
};

// Checks one payload against the stream, in order; the error is the result code.
kb::Result<nativeFrame> readNativeFrame(const MessagePayload& payload, const nativeStream& stream, const Clock& clock);

// The stream once the frame has been accepted.
void acceptFrame(nativeStream& stream, const nativeFrame& frame);

}  // namespace kb::desktop
