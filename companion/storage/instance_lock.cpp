/*
 * Opens or creates the lock file, checks it through its descriptor and takes the lock on that same
 * descriptor. Every failure after the open closes the descriptor before throwing, since the
 * destructor does not run for a constructor that threw.
 */
#include "storage/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/storage_error.h"

namespace kb::storage {

InstanceLock::InstanceLock(const QString& directory) {
  const QByteArray path = (directory + u'/' + QLatin1String(kFileName)).toLocal8Bit();
  const int fd = open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw StorageError::unsafeDirectory(QStringLiteral("cannot open app.lock"));
  struct stat info {};
  // The mask takes in the setuid, setgid and sticky bits, so 04600 is refused just as 0644 is.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 07777) != 0600) {
    close(fd);
    throw StorageError::unsafeDirectory(QStringLiteral("app.lock is not a private regular file"));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close(), which may change errno.
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    // Only a lock held elsewhere means another copy runs; any other failure is no reason to hand over and quit.
    if (!held) throw StorageError::unsafeDirectory(QStringLiteral("cannot lock app.lock"));
    throw StorageError::alreadyRunning();
  }
  descriptor_ = fd;
}

InstanceLock::~InstanceLock() {
  if (descriptor_ < 0) return;
  flock(descriptor_, LOCK_UN);
  close(descriptor_);
}

}  // namespace kb::storage
