/*
 * Turns start at login on and off through one desktop file. No on/off flag is kept in memory, so a
 * change made by another program shows at the next status check. Registering checks the
 * executable's path, builds the text and replaces the file. Status reads it back for a Hidden
 * mark, and unregistering deletes it.
 */
#include "platform/login_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <exception>

#include "storage/private_storage.h"

namespace kb::platform {

namespace {

// One Exec argument, quoted as desktop entries require, then escaped once more as a string value. The path holds
// no "%" (see unusablePath).
QString execArgument(const QString& argument) {
  // Two passes, because a reader undoes the string escaping first and the quoting second: /opt/a$b
  // becomes "/opt/a\$b" and then "/opt/a\\$b". A backslash in the path ends up as four.
  QString quoted = "\"";
  for (QChar c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  QString value;
  for (QChar c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else
      value += c;
  }
  return value;
}

// Why `executable` cannot be started from an Exec line; empty when it can. A "%" would have to be written "%%",
// which GLib drops inside quotes, so the entry would start nothing.
QString unusablePath(const QString& executable) {
  if (!QDir::isAbsolutePath(executable)) return QStringLiteral("the program's path is not absolute");
  for (QChar c : executable) {
    if (c == u'%') return QStringLiteral("the program's path holds \"%\", which an autostart entry cannot start");
    if (c.category() == QChar::Other_Control) {
      return QStringLiteral("the program's path holds a control character, which an autostart entry cannot start");
    }
  }
  return {};
}

// True when the [Desktop Entry] group has Hidden=true; the same key under another group is
// ignored. Spaces around the equals sign are trimmed, and #Hidden=true does not match because its
// key keeps the #.
bool hiddenEntry(const QByteArray& text) {
  bool inEntry = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line.startsWith('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const int eq = line.indexOf('=');
    if (eq > 0 && line.left(eq).trimmed() == "Hidden" && line.mid(eq + 1).trimmed() == "true") return true;
  }
  return false;
}

}  // namespace

AutostartEntry::AutostartEntry(QString file, QString executable)
    : file_(std::move(file)), executable_(std::move(executable)) {}

QString AutostartEntry::defaultFile() {
  // The private directory's base: a relative XDG_CONFIG_HOME is ignored here too.
  try {
    return storage::PrivateStorage::configBase() + "/autostart/KestrelBoxCompanion.desktop";
  } catch (const std::exception&) {
    return {};
  }
}

QString AutostartEntry::entryText(const QString& executable) {
  if (!unusablePath(executable).isEmpty()) return {};
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=KestrelBox Companion\n"
             "Comment=Your music. A little closer.\n"
             "Exec=%1\n"
             "Icon=kestrelbox-companion\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(execArgument(executable));
}

QString AutostartEntry::folder() const { return QFileInfo(file_).absolutePath(); }

LoginItemService::Status AutostartEntry::status() const {
  QFile file(file_);
  if (!file.open(QIODevice::ReadOnly)) return Status::notRegistered;
  return hiddenEntry(file.read(64 * 1024)) ? Status::notRegistered : Status::enabled;
}

bool AutostartEntry::registerItem(QString* error) {
  // Checked before the disk is touched; past this point entryText cannot return an empty text.
  if (const QString why = unusablePath(executable_); !why.isEmpty()) {
    *error = why + ": " + executable_;
    return false;
  }
  const QString text = entryText(executable_);
  if (!QDir().mkpath(QFileInfo(file_).absolutePath())) {
    *error = "cannot create " + QFileInfo(file_).absolutePath();
    return false;
  }
  // The text goes to a temporary file that commit() renames into place, so a failed write keeps
  // the old entry. Success also drops an earlier Hidden=true.
  QSaveFile file(file_);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
    *error = file.errorString();
    return false;
  }
  return true;
}

bool AutostartEntry::unregisterItem(QString* error) {
  QFile file(file_);
  // exists() follows links, so a dangling symlink needs the second test to get removed. An entry
  // already gone counts as success.
  if ((!file.exists() && !QFileInfo(file_).isSymLink()) || file.remove()) return true;
  *error = file.errorString();
  return false;
}

}  // namespace kb::platform
