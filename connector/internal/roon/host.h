#pragma once

#include <string_view>

#include "base/error.h"

namespace kb::roon {

// Checks a fixed Roon Core address written as host:port (IPv6 in brackets).
Status ValidateHost(std::string_view host);

}  // namespace kb::roon
