// libFuzzer entry for MOO/1 frames: parse, and a parsed frame re-encodes to one that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "roon/moo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto m = kb::roon::parseMessage(frame);
  if (!m.ok()) {
    if (m.error().message() != "invalid MOO frame") std::abort();
    return 0;
  }
  // A JSON frame whose re-encoding stays within the limits must survive the round trip.
  bool small = m->Name.size() + m->ID.size() + 128 < kb::roon::kMaxHeaderBlock &&
               m->Body.size() + kb::roon::kMaxHeaderBlock < kb::roon::kMaxFrame;
  if (m->ContentType == "application/json" && small) {
    auto again = kb::roon::parseMessage(
        kb::roon::encodeMessage(m->Verb, m->Name, m->ID, std::optional<std::string_view>(m->Body)));
    if (!again.ok() || again->Verb != m->Verb || again->Name != m->Name || again->ID != m->ID ||
        again->Body != m->Body) {
      std::abort();
    }
  }
  return 0;
}
