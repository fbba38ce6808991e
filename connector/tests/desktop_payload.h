// Payloads from their text, as the line reader hands them on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/protocol.h"

namespace kb::testing {

// Nothing for "", the line had no payload; otherwise the parsed text, which must be JSON.
inline desktop::MessagePayload PayloadOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = json::Parse(text);
  if (!parsed) throw std::invalid_argument("payload is no JSON: " + std::string(text));
  return std::move(*parsed);
}

}  // namespace kb::testing
