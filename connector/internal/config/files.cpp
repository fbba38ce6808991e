#include "config/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/crypto.h"
#include "config/store.h"

namespace kb::config {

namespace {

constexpr char kDirMessage[] = "config directory must be a real owner-only directory (0700)";
constexpr char kFileMessage[] = "config must be a regular owner-only file (0600)";
constexpr char kDirOwnerMessage[] = "config directory must be owned by the user running the connector";
constexpr char kFileOwnerMessage[] = "config must be owned by the user running the connector";

bool ownerOnly(const struct stat& st) { return (st.st_mode & 077) == 0; }
// Permission bits alone are not enough: another user's 0700 directory is that user's to plant files in.
bool ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

Status checkFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || !ownerOnly(st)) return Error(kFileMessage);
  if (!ours(st)) return Error(kFileOwnerMessage);
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that the caller sees the error.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys(ENOTDIR, "mkdir", dir);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(trimmed.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(trimmed.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Sys(err, "mkdir", dir);
  }
  return {};
}

Status privateDirectory(const std::string& dir) {
  if (auto st = mkdirAll(dir); !st) return st;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownerOnly(st)) return Error(kDirMessage);
  return checkDirectoryOwner(st);
}

Status checkDirectoryOwner(const struct stat& st) {
  if (!ours(st)) return Error(kDirOwnerMessage);
  return {};
}

Status lstatPrivateFile(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys(errno, "lstat", path);
  return checkFile(st);
}

Status privateFile(const std::string& path) {
  struct stat st {};
  return lstatPrivateFile(path, st);
}

Status syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::Sys(errno, "open", dir);
  if (::fsync(fd.get()) != 0) return Error::Sys(errno, "sync", dir);
  if (fd.close() != 0) return Error::Sys(errno, "close", dir);
  return {};
}

Result<std::string> readBounded(const std::string& path, std::size_t limit, const char* tooLarge) {
  // The file may have been swapped since the caller looked at it: a FIFO would block the open
  // (and then feed us its writer's bytes), so open without waiting and check what was opened.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Error::Sys(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Sys(errno, "fstat", path);
  if (auto ok = checkFile(st); !ok) return ok.error();
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::Sys(errno, "fcntl", path);
  // Read straight into the result, sized by the file (one byte more tells a file that grew): a
  // read buffer on the stack would stay resident for the life of the process, since stack-clash
  // protection touches every page of a large frame.
  std::string out(std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(std::min(limit + 1, 2 * out.size()));
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      crypto::Wipe(out);
      return Error::Sys(err, "read", path);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > limit) {
      crypto::Wipe(out);
      return Error(tooLarge);
    }
  }
  out.resize(have);
  return out;
}

Status replaceFile(const std::string& target, std::string_view prefix, std::string_view bytes,
                   const RandomSource& random) {
  const std::string dir = dirOf(target);
  std::string tmp;
  int raw = -1;
  // A clash of random names is all but impossible; a few attempts cover it.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    std::array<std::uint8_t, 8> suffix{};
    if (auto st = random(suffix); !st) return st;
    tmp = dir + "/" + std::string(prefix) + crypto::Hex({reinterpret_cast<const char*>(suffix.data()), suffix.size()});
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return Error::Sys(errno, "open", tmp);
  }
  if (raw < 0) return Error::Sys(EEXIST, "open", tmp);

  Fd fd(raw);
  auto fail = [&](Error e) -> Status {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return e;
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys(errno, "write", tmp));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(Error::Sys(errno, "sync", tmp));
  if (fd.close() != 0) return fail(Error::Sys(errno, "close", tmp));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Error::Sys(errno, "rename", tmp + " " + target));
  return {};
}

}  // namespace kb::config
