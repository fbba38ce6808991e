#include "base/system.h"

#include <unistd.h>

namespace kb {

std::string HostName() {
  // Not HOST_NAME_MAX: macOS lacks it; 256 covers the longest name any system allows.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace kb
