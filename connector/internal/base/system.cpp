#include "base/system.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <sys/ptrace.h>
#include <sys/types.h>
#endif

namespace kb {

std::string HostName() {
  // Not HOST_NAME_MAX: macOS lacks it; 256 covers the longest name any system allows.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Status KeepOutOfDumps() {
#if defined(__linux__)
  // Also makes /proc/<pid>/mem and ptrace off limits to the user's other processes.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::Sys(errno, "prctl", "PR_SET_DUMPABLE");
  return {};
#else
  struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Error::Sys(errno, "setrlimit", "RLIMIT_CORE");
#if defined(__APPLE__)
  if (::ptrace(PT_DENY_ATTACH, 0, nullptr, 0) != 0) return Error::Sys(errno, "ptrace", "PT_DENY_ATTACH");
#endif
  return {};
#endif
}

}  // namespace kb
