/*
 * Looks a sentence up by key in the table chosen at compile time, and puts a path into those that
 * have room for one.
 */
#include "platform/texts.h"

#include <QtGlobal>

namespace kb::platform {

std::span<const TextEntry> buildTexts() {
#if defined(Q_OS_MACOS)
  return macosTexts();
#else
  return linuxTexts();
#endif
}

QString text(Text key) {
  for (const TextEntry& entry : buildTexts())
    if (entry.key == key) return entry.text.toString();
  return {};
}

// False for a null text and for a key without an entry, the two cases where text() gives an empty
// string.
bool shows(Text key) {
  for (const TextEntry& entry : buildTexts())
    if (entry.key == key) return !entry.text.isNull();
  return false;
}

QString withDirectory(Text key, const QString& path) {
  // The path is put in once; what it holds is never read as a placeholder.
  QString sentence = text(key);
  const qsizetype at = sentence.indexOf(QStringLiteral("%1"));
  // Without "%1", at is -1 and the sentence stays as it is; otherwise those two characters make
  // way for the path.
  if (at >= 0) sentence.replace(at, 2, path);
  return sentence;
}

QString privateDirectoryAccess(const QString& path) { return withDirectory(Text::privateDirectoryAccess, path); }

QString loginChangeFailed(const QString& folder) { return withDirectory(Text::loginChangeFailed, folder); }

}  // namespace kb::platform
