/*
 * Finds the configuration directory from the environment, creates it, and creates and checks the
 * private directory inside it. The path comes from an absolute XDG variable or else from the home
 * directory, which itself falls back from HOME to the password database. The base may be reached
 * through a symbolic link; the private directory itself may not.
 */
#include "storage/private_storage.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <system_error>

#include "storage/storage_error.h"

namespace kb::storage {

namespace {

// mkdir -p with 0700 for every directory it creates; existing ones are left as they are.
void makePath(const QByteArray& path) {
  struct stat info {};
  if (stat(path.constData(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), path.toStdString());
    return;
  }
  // Parents come first: for /home/u/.config with /home/u missing, the recursion makes /home/u and
  // then .config. It stops at the first directory that exists, or at a top-level name.
  const qsizetype slash = path.lastIndexOf('/');
  if (slash > 0) makePath(path.left(slash));
  // Another process may have made the directory since the stat, so EEXIST is no failure.
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.toStdString());
  }
}

}  // namespace

QString PrivateStorage::home() {
  const QByteArray home = qgetenv("HOME");
  if (home.startsWith('/')) return QString::fromLocal8Bit(home);
  // The entry lies in static storage that a later lookup may overwrite, so the path is copied out
  // at once.
  if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir) return QString::fromLocal8Bit(entry->pw_dir);
  throw std::system_error(ENOENT, std::generic_category(), "no home directory");
}

QString PrivateStorage::xdgBase(const char* variable, const char* underHome) {
  const QByteArray value = qgetenv(variable);
  if (value.startsWith('/')) return QString::fromLocal8Bit(value);
  return home() + u'/' + QString::fromLatin1(underHome);
}

void PrivateStorage::ignoreRelativeXdgVariables() {
  for (const char* variable :
       {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    if (qEnvironmentVariableIsSet(variable) && !qgetenv(variable).startsWith('/')) qunsetenv(variable);
  }
  for (const char* variable : {"XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
    if (!qEnvironmentVariableIsSet(variable)) continue;
    QList<QByteArray> entries = qgetenv(variable).split(':');
    // Empty entries go too: "/etc/xdg:conf::/opt" becomes "/etc/xdg:/opt".
    entries.removeIf([](const QByteArray& entry) { return !entry.startsWith('/'); });
    if (entries.isEmpty()) {
      qunsetenv(variable);
    } else {
      qputenv(variable, entries.join(':'));
    }
  }
}

QString PrivateStorage::configBase() { return xdgBase("XDG_CONFIG_HOME", ".config"); }

QString PrivateStorage::directory() {
  const QString base = configBase();
  makePath(base.toLocal8Bit());
  const QString path = base + u'/' + QLatin1String(kName);
  const QByteArray native = path.toLocal8Bit();
  // EEXIST says only that something has this name; the checks below decide whether it is
  // acceptable.
  if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    throw StorageError::unsafeDirectory(QStringLiteral("cannot create the private directory"));
  }
  struct stat info {};
  // Unlike stat, lstat describes a link itself, so a link to a proper directory fails the next
  // check.
  if (lstat(native.constData(), &info) != 0) {
    throw StorageError::unsafeDirectory(QStringLiteral("cannot look at the private directory"));
  }
  if (!S_ISDIR(info.st_mode)) throw StorageError::unsafeDirectory(QStringLiteral("not a directory"));
  if (info.st_uid != geteuid()) throw StorageError::unsafeDirectory(QStringLiteral("owned by another user"));
  // An exact match: 0750 is refused, and so is 02700 with its setgid bit.
  if ((info.st_mode & 07777) != 0700) throw StorageError::unsafeDirectory(QStringLiteral("permissions are not 0700"));
  return path;
}

}  // namespace kb::storage
