// libFuzzer entry for where a player's cover may be read from: addresses built from the input against a fixed tree
// of covers, folders and links that lead out. What is accepted is the very file the address names, once links are
// resolved, and lies in a place covers are kept; nothing in the outside folder is ever accepted.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <cstddef>
#include <cstdint>

#include "companion_fuzz.h"
#include "fuzz_dir.h"
#include "music/mpris/mpris_artwork.h"

namespace {

using kb::fuzz::check;
using kb::music::mpris::ArtworkPlaces;

struct Tree {
  // Each place has files or links of its own; outside holds the file that must not be reached.
  QString root, home, cache, flatpakCache, album, outside, tmp;
  // Each ends in a slash, so text added to one names something below it.
  QStringList entries;  // paths an address may start from
};

// Opening a file does not create its folders, so they are made first.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  check(file.open(QIODevice::WriteOnly));
  file.write("cover");
}

const Tree& tree() {
  // Built on the first call and never freed. Later inputs share it, so a run must leave the files
  // as they are.
  static const Tree* made = [] {
    auto* t = new Tree;
    t->root = QString::fromStdString(kb::fuzz::ScratchDir()) + "/cover";
    t->home = t->root + "/home";
    t->cache = t->home + "/.cache";
    t->flatpakCache = t->home + "/.var/app/org.example.Player/cache";
    t->album = t->root + "/music/album";
    t->outside = t->root + "/outside";
    // Some files lie just off the accepted places: data/d.jpg is next to the player's cache folder
    // and e.jpg is directly in the home folder.
    for (const QString& file : {t->cache + "/art/a.jpg", t->flatpakCache + "/b.png", t->album + "/track.flac",
                                t->album + "/cover.jpg", t->album + "/sub/c.jpg", t->outside + "/secret",
                                t->home + "/.var/app/org.example.Player/data/d.jpg", t->home + "/e.jpg"}) {
      touch(file);
    }
    QFile::link(t->outside, t->cache + "/out");
    QFile::link(t->outside + "/secret", t->album + "/secret.jpg");
    QFile::link(t->outside + "/secret", t->cache + "/art/secret.jpg");
    // The one link that leads the other way: its address is in the outside folder but its target
    // is the album's cover, so it may be accepted.
    QFile::link(t->album + "/cover.jpg", t->outside + "/cover-link.jpg");
    // A path through this link starts in the cache but resolves to the music folder, so being
    // below the cache by name is not enough.
    QFile::link(t->root + "/music", t->cache + "/music");
    // The /tmp place is only below /tmp itself.
    QByteArray tmp = "/tmp/kb-cover-fuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, hence the writable buffer.
    check(::mkdtemp(tmp.data()) != nullptr);
    t->tmp = QString::fromLatin1(tmp);
    touch(t->tmp + "/f.jpg");
    QFile::link(t->outside + "/secret", t->tmp + "/g.jpg");
    // Runs at exit, when the Tree is still there because nothing deletes it.
    std::atexit([] { QDir(tree().tmp).removeRecursively(); });
    t->entries = QStringList{t->cache + "/art/", t->cache + "/out/", t->flatpakCache + "/", t->album + "/",
                             t->album + "/sub/", t->outside + "/", t->home + "/.var/app/", t->home + "/",
                             t->tmp + "/", t->cache + "/music/album/", "/", t->root + "/"};
    return t;
  }();
  return *made;
}

QString address(FuzzedDataProvider& in, const Tree& t) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return kb::fuzz::anyText(in, 64);
    case 1:
      return "file://" + t.entries[in.ConsumeIntegralInRange<qsizetype>(0, t.entries.size() - 1)] +
             kb::fuzz::someText(in, 40);
    case 2:
      return QUrl::fromLocalFile(t.entries[in.ConsumeIntegralInRange<qsizetype>(0, t.entries.size() - 1)] +
                                 kb::fuzz::someText(in, 40))
          .toString();
    default:
      return "file:" + t.entries[in.ConsumeIntegralInRange<qsizetype>(0, t.entries.size() - 1)] +
             kb::fuzz::someText(in, 40);
  }
}

// The added slash keeps "/a/musical" from counting as below "/a/music".
bool below(const QString& path, const QString& directory) { return path.startsWith(directory + "/"); }

// Empty when any part of the path is missing. realpath allocates the result, so it is freed once
// decoded.
QString real(const QString& path) {
  char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!resolved) return {};
  const QString out = QFile::decodeName(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kb::fuzz::startQt();
  const Tree& t = tree();
  FuzzedDataProvider in(data, size);
  const QString track = address(in, t);
  // With the second choice, the files made by this process belong to somebody else as far as the
  // places can tell.
  const uid_t user = in.ConsumeBool() ? ::getuid() : ::getuid() + 1;
  const QString artUrl = address(in, t);
  const ArtworkPlaces places(t.home, t.cache, QVariant(track), [user] { return std::optional<uid_t>(user); });
  const std::optional<QString> found = places.locate(artUrl);
  // A refusal is not judged; the checks below only limit what may be accepted.
  if (!found) return 0;

  // The file the address names, links resolved.
  const QUrl url(artUrl, QUrl::StrictMode);
  check(url.isValid() && url.isLocalFile());
  check(*found == real(url.toLocalFile()));
  // Both sides are resolved, since the scratch folder may itself be reached through a link.
  check(!below(*found, real(t.outside)));
  // In one of the places.
  const QString trackFile = real(QUrl(track, QUrl::StrictMode).toLocalFile());
  struct stat info {};
  const bool inCache = below(*found, real(t.cache));
  // "/.var/app/" has 10 characters. Cutting home and those leaves
  // "org.example.Player/cache/b.png", whose section 1 is "cache"; for data/d.jpg it is "data",
  // which does not count.
  const bool inFlatpak = below(*found, real(t.home) + "/.var/app") &&
                         found->mid(real(t.home).size() + 10).section('/', 1, 1) == "cache";
  // The very same folder: with album/track.flac playing, album/cover.jpg counts but
  // album/sub/c.jpg does not. A track that does not exist resolves to empty and vouches for
  // nothing.
  const bool besideTrack = !trackFile.isEmpty() && QFileInfo(trackFile).path() == QFileInfo(*found).path();
  // st_uid is read only after lstat has succeeded and filled info.
  const bool ownTmp = below(*found, real("/tmp")) && ::lstat(QFile::encodeName(*found).constData(), &info) == 0 &&
                      info.st_uid == user;
  check(inCache || inFlatpak || besideTrack || ownTmp);
  return 0;
}
