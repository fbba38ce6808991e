// MusicError and the failure codes music access raises.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kb::music {

// Domain of every failure that music access raises on its own: numeric code 1 and one code string as description.
inline constexpr std::string_view kMusicErrorDomain = "KestrelBox.Music";
// Domain of failures of the platform's event layer: the numeric code is the layer's status.
inline constexpr std::string_view kEventStatusDomain = "KestrelBox.Music.EventStatus";

// The codes a music access may raise and the controller passes on.
namespace code {
inline constexpr std::string_view kMusicNotRunning = "music_not_running";
inline constexpr std::string_view kAutomationRequired = "automation_required";
inline constexpr std::string_view kAutomationDenied = "automation_denied";
inline constexpr std::string_view kMusicTimeout = "music_timeout";
inline constexpr std::string_view kMusicUnavailable = "music_unavailable";
inline constexpr std::string_view kTrackUnavailable = "track_unavailable";
inline constexpr std::string_view kNativeCommandExpired = "native_command_expired";
inline constexpr std::string_view kNativeWriteUncertain = "native_write_uncertain";
}  // namespace code

// A failure of music access, thrown as an exception. `failure` makes the coded form, `eventStatus` the form that
// carries a numeric status of the event layer (its description is not a code, so callers reduce it to
// "music_unavailable").
class MusicError : public std::runtime_error {
 public:
  MusicError(std::string domain, std::int64_t code, std::string description)
      : std::runtime_error(description),
        domain_(std::move(domain)),
        code_(code),
        description_(std::move(description)) {}

  static MusicError failure(std::string_view code) {
    return MusicError(std::string(kMusicErrorDomain), 1, std::string(code));
  }
  static MusicError eventStatus(std::int64_t status) {
    return MusicError(std::string(kEventStatusDomain), status, "event status " + std::to_string(status));
  }

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  bool isEventStatus() const noexcept { return domain_ == kEventStatusDomain; }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

}  // namespace kb::music
