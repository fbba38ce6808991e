// Where MPRIS players keep cover art, and reading a player's cover only from those places.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

namespace kb::music::mpris {

// Where media players keep cover art, and so the only places a player's `mpris:artUrl` is read from (a player is
// any process on the session bus, so the address it names is not trusted):
// - the cache directories: $XDG_CACHE_HOME (~/.cache when unset or relative) and a Flatpak player's own
//   ~/.var/app/<id>/cache, anything below them;
// - the folder of the playing track (`xesam:url`, a local file that exists), the files directly in it;
// - files below /tmp that belong to the player's user (the uid of its bus connection).
// Paths are compared once symbolic links are resolved, so a link cannot lead out of these places.
class ArtworkPlaces {
 public:
  // The player's user, asked only for a file below /tmp.
  using PlayerUser = std::function<std::optional<uid_t>()>;

  // `home` and `cacheHome` are absolute paths (empty: none); `trackUrl` is the player's `xesam:url`.
  ArtworkPlaces(const QString& home, const QString& cacheHome, const QVariant& trackUrl, PlayerUser playerUser);
  // The same with home and cache home taken from the environment.
  static ArtworkPlaces ofPlayer(const QVariant& trackUrl, PlayerUser playerUser);

  // The resolved path of the file `artUrl` names when it is a `file:` address in one of these places.
  std::optional<QString> locate(const QString& artUrl) const;

 private:
  QString home_;
  QStringList caches_;
  QString trackFolder_;
  QString tmp_;
  PlayerUser playerUser_;
};

// The raw bytes of the cover `artUrl` names: a regular file of at most the raw artwork limit in one of `places`;
// nothing for any other address, and nothing else is ever opened.
std::optional<QByteArray> readPlayerArtwork(const QString& artUrl, const ArtworkPlaces& places);

}  // namespace kb::music::mpris
