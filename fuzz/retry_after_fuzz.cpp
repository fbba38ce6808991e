// libFuzzer entry for Retry-After values: any text gives a delay between zero and one day.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  // Clocks in 1970, 1994, 2023 and 2100.
  for (auto now : {kb::WallTime(0s), kb::WallTime(784111777s), kb::WallTime(1700000000s),
                   kb::WallTime(4102444800s)}) {
    auto d = kb::cloud::RetryAfter(value, now);
    if (d < 0ns || d > 24h) std::abort();
  }
  return 0;
}
