#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/files.h"
#include "config/store.h"
#include "config/temp_names.h"

namespace kb::config {

void DirLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(std::exchange(fd_, -1));
}

Result<std::unique_ptr<DirLock>> Lock(const std::string& dir) {
  if (auto st = mkdirAll(dir); !st) return st.error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::Sys(errno, "lstat", dir);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return Error("config directory must be real and mode 0700");
  if (auto owner = checkDirectoryOwner(st); !owner) return owner.error();

  const std::string path = dir + "/.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Error("cannot open config lock");
  // Only a regular file of ours counts as the lock.
  struct stat lockStat {};
  if (::fstat(fd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || lockStat.st_uid != ::geteuid()) {
    ::close(fd);
    return Error("cannot open config lock");
  }
  // Never wait: a second command on the same directory should fail at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Error("another connector command is using this config directory");
  }
  // A write killed before its rename leaves its temporary file; under the lock none of ours runs.
  RemoveStaleTemps(dir);
  return std::make_unique<DirLock>(fd);
}

}  // namespace kb::config
