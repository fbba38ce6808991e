/*
 * Reads a whole file in two stages, first checking the path and then the opened descriptor, whose
 * size sets how many bytes are read.
 */
#include "music/local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace kb::music {

namespace {

// Always returns nothing, so a caller can return it directly; once the file is open the result is
// ignored instead, because the descriptor must still be closed.
std::optional<QByteArray> refuse(QString* problem, QString why) {
  if (problem) *problem = std::move(why);
  return std::nullopt;
}

}  // namespace

std::optional<QByteArray> readRegularFile(const QString& path, qsizetype limit, QString* problem) {
  if (path.isEmpty() || path.contains(QChar(u'\0'))) return refuse(problem, QStringLiteral("is not a file name"));
  const QByteArray native = QFile::encodeName(path);
  struct stat looked {};
  if (::lstat(native.constData(), &looked) != 0) {
    return refuse(problem, errno == ENOENT ? QStringLiteral("does not exist") : QStringLiteral("cannot be read"));
  }
  if (!S_ISREG(looked.st_mode)) return refuse(problem, QStringLiteral("is not a regular file"));
  if (looked.st_size > limit) return refuse(problem, QStringLiteral("is larger than %1 bytes").arg(limit));

  // O_NONBLOCK matters if a FIFO takes the file's place after lstat: the open would otherwise wait
  // for a writer.
  const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(problem, QStringLiteral("cannot be read"));
  struct stat opened {};
  std::optional<QByteArray> bytes;
  // Device and inode together identify a file, so a replacement between lstat and open is noticed.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != looked.st_dev ||
      opened.st_ino != looked.st_ino) {
    refuse(problem, QStringLiteral("changed while it was opened"));
  } else if (opened.st_size > limit) {
    refuse(problem, QStringLiteral("is larger than %1 bytes").arg(limit));
  } else {
    // An empty file yields an empty array, not a refusal; bytes appended after fstat are not read.
    QByteArray data(qsizetype(opened.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, size_t(data.size() - done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file became shorter after fstat; the incomplete data is refused below.
      if (n <= 0) break;
      done += n;
    }
    if (done == data.size()) {
      bytes = std::move(data);
    } else {
      refuse(problem, QStringLiteral("cannot be read"));
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace kb::music
