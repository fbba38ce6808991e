// Standard Base64 (RFC 4648 section 4, with padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kb {

std::string Base64Encode(std::string_view bytes);
// Canonical input only: no whitespace, padding required, unused bits zero.
Result<std::string> Base64DecodeStrict(std::string_view text);

}  // namespace kb
