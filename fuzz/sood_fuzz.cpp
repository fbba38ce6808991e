// libFuzzer entry for SOOD replies: parse, and the properties written back parse to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "roon/sood.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view packet(reinterpret_cast<const char*>(data), size);
  auto props = kb::roon::parseSOOD(packet);
  if (!props.ok()) {
    if (props.error().message() != "invalid SOOD packet") std::abort();
    return 0;
  }
  std::string rebuilt("SOOD\x02R", 6);
  for (const auto& [key, value] : *props) {
    if (key.empty() || key.size() > 255 || value.size() >= 0xFFFF) std::abort();
    kb::roon::appendSOODProperty(rebuilt, key, &value);
  }
  auto again = kb::roon::parseSOOD(rebuilt);
  if (!again.ok() || *again != *props) std::abort();
  return 0;
}
