// MusicFailure: the bridge's own failures and the event layer's statuses.
#pragma once

#include <QString>

namespace kb::music::bridge {

inline const QString kMusicErrorDomain = QStringLiteral("KestrelBox.Music");
inline const QString kEventStatusDomain = QStringLiteral("KestrelBox.Music.EventStatus");

// A failure of the bridge: either its own (domain "KestrelBox.Music", number 1, the code string as description) or
// a status of the event layer (its number is the status).
struct MusicFailure {
  QString domain;
  qint64 number = 0;
  QString description;

  static MusicFailure code(const QString& codeString) { return {kMusicErrorDomain, 1, codeString}; }
  static MusicFailure eventStatus(qint64 status) {
    return {kEventStatusDomain, status, QStringLiteral("event status %1").arg(status)};
  }
  bool operator==(const MusicFailure&) const = default;
};

// Sets *error when the caller wants it.
inline void report(MusicFailure* error, MusicFailure failure) {
  if (error != nullptr) *error = std::move(failure);
}

}  // namespace kb::music::bridge
