#include "platform/login_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kb::platform {

namespace {

// One Exec argument, quoted as desktop entries require, then escaped once more as a string value.
QString execArgument(const QString& argument) {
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
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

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
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         "/autostart/KestrelBoxCompanion.desktop";
}

QString AutostartEntry::entryText(const QString& executable) {
  if (!QDir::isAbsolutePath(executable)) return {};
  for (QChar c : executable)
    if (c.category() == QChar::Other_Control) return {};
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

LoginItemService::Status AutostartEntry::status() const {
  QFile file(file_);
  if (!file.open(QIODevice::ReadOnly)) return Status::notRegistered;
  return hiddenEntry(file.read(64 * 1024)) ? Status::notRegistered : Status::enabled;
}

bool AutostartEntry::registerItem(QString* error) {
  const QString text = entryText(executable_);
  if (text.isEmpty()) {
    *error = "the program path cannot be written in an autostart entry";
    return false;
  }
  if (!QDir().mkpath(QFileInfo(file_).absolutePath())) {
    *error = "cannot create " + QFileInfo(file_).absolutePath();
    return false;
  }
  QSaveFile file(file_);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
    *error = file.errorString();
    return false;
  }
  return true;
}

bool AutostartEntry::unregisterItem(QString* error) {
  QFile file(file_);
  if ((!file.exists() && !QFileInfo(file_).isSymLink()) || file.remove()) return true;
  *error = file.errorString();
  return false;
}

}  // namespace kb::platform
