#pragma once

#include <string>

namespace kb {

// The machine's host name, or "" when it cannot be read.
std::string HostName();

}  // namespace kb
