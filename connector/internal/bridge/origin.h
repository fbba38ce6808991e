#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kb::bridge {

// Checks that origin is a bare HTTPS origin (HTTP only on loopback names).
Status ValidateOrigin(std::string_view origin);

// origin without any trailing '/'.
std::string TrimTrailingSlashes(std::string_view origin);

}  // namespace kb::bridge
