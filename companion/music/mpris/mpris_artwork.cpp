/*
 * Turns the address a player gives for its cover into bytes, or into nothing. The constructor
 * resolves the allowed directories once; locate resolves the address the same way and tests it
 * against them, and readPlayerArtwork reads only the path that locate returned. Because both sides
 * have their symbolic links resolved, comparing the paths as strings is enough.
 */
#include "music/mpris/mpris_artwork.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <exception>

#include "music/artwork_image.h"
#include "music/local_file.h"
#include "storage/private_storage.h"

namespace kb::music::mpris {

namespace {

// The local path a `file:` address names; nothing for other addresses or when it holds NUL, as written or
// percent-encoded (a C path would end there).
std::optional<QString> localPath(const QString& address) {
  if (address.contains(QChar(u'\0'))) return std::nullopt;
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
  const QString path = url.toLocalFile();
  if (!path.startsWith(u'/') || path.contains(QChar(u'\0'))) return std::nullopt;
  return path;
}

// The path with every symbolic link resolved; empty when it does not exist. Looks, never opens.
QString resolved(const QString& path) {
  if (path.isEmpty()) return {};
  char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!real) return {};
  const QString result = QFile::decodeName(real);
  ::free(real);
  return result;
}

// The slash check keeps /tmpfiles/a from counting as below /tmp; the directory itself does not
// match, and an empty directory matches nothing.
bool below(const QString& path, const QString& directory) {
  return !directory.isEmpty() && path.size() > directory.size() + 1 && path.startsWith(directory) &&
         path[directory.size()] == u'/';
}

}  // namespace

ArtworkPlaces::ArtworkPlaces(const QString& home, const QString& cacheHome, const QVariant& trackUrl,
                             PlayerUser playerUser)
    : home_(resolved(home)), tmp_(resolved(QStringLiteral("/tmp"))), playerUser_(std::move(playerUser)) {
  if (const QString cache = resolved(cacheHome); !cache.isEmpty()) caches_.append(cache);
  // A value of another type, or a track that is not an existing regular file, leaves the folder
  // empty and that place unused.
  if (trackUrl.metaType() == QMetaType::fromType<QString>()) {
    const QString track = resolved(localPath(trackUrl.toString()).value_or(QString()));
    struct stat info {};
    if (!track.isEmpty() && ::lstat(QFile::encodeName(track).constData(), &info) == 0 && S_ISREG(info.st_mode)) {
      trackFolder_ = QFileInfo(track).path();
    }
  }
}

ArtworkPlaces ArtworkPlaces::ofPlayer(const QVariant& trackUrl, PlayerUser playerUser) {
  QString home, cacheHome;
  // If the second call throws, home keeps the value already read; a place left empty matches
  // nothing in locate.
  try {
    home = storage::PrivateStorage::home();
    cacheHome = storage::PrivateStorage::xdgBase("XDG_CACHE_HOME", ".cache");
  } catch (const std::exception&) {
  }
  return ArtworkPlaces(home, cacheHome, trackUrl, std::move(playerUser));
}

std::optional<QString> ArtworkPlaces::locate(const QString& artUrl) const {
  const std::optional<QString> path = localPath(artUrl);
  if (!path) return std::nullopt;
  const QString real = resolved(*path);
  if (real.isEmpty()) return std::nullopt;
  for (const QString& cache : caches_) {
    if (below(real, cache)) return real;
  }
  const QString flatpaks = home_.isEmpty() ? QString() : home_ + QStringLiteral("/.var/app");
  if (below(real, flatpaks)) {
    const QStringList parts = real.mid(flatpaks.size() + 1).split(u'/');
    // For player/cache/a.png below the Flatpak directory the parts are player, cache and a.png;
    // fewer than three means nothing below cache is named.
    if (parts.size() >= 3 && parts[1] == u"cache") return real;
  }
  // Compares the parent folder exactly, so files in subfolders of the track's folder are not
  // accepted.
  if (!trackFolder_.isEmpty() && QFileInfo(real).path() == trackFolder_) return real;
  // Tested last, because only this place needs the player's user; when that user is unknown the
  // file is refused.
  if (below(real, tmp_) && playerUser_) {
    struct stat info {};
    if (::lstat(QFile::encodeName(real).constData(), &info) != 0) return std::nullopt;
    const std::optional<uid_t> user = playerUser_();
    if (user && *user == info.st_uid) return real;
  }
  return std::nullopt;
}

std::optional<QByteArray> readPlayerArtwork(const QString& artUrl, const ArtworkPlaces& places) {
  const std::optional<QString> path = places.locate(artUrl);
  if (!path) return std::nullopt;
  std::optional<QByteArray> bytes = readRegularFile(*path, kArtworkRawLimit);
  // An empty file counts as no cover.
  if (!bytes || bytes->isEmpty()) return std::nullopt;
  return bytes;
}

}  // namespace kb::music::mpris
