#pragma once

#include <string>

#include "base/error.h"

namespace kb {

// The machine's host name, or "" when it cannot be read.
std::string HostName();

// For a process that is about to hold secret keys: no core dump of it, and other processes of the
// same user may not attach to it or read its memory (on Linux: not dumpable; on macOS: no core
// files and no debugger).
Status KeepOutOfDumps();

}  // namespace kb
