// libFuzzer entry for "nativeSnapshot" payloads: read against a stream that has already
// accepted a frame; an accepted frame's zone encodes, and accepting it moves the stream on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "desktop/native_frame.h"

namespace {

using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static kb::ManualClock clock;
  clock.setWall(kb::WallTime(1700000000000ms));
  kb::desktop::nativeStream fresh{"GENERATIONGENERATIONGENERA", "", 0, 0};
  kb::desktop::nativeStream seen{"GENERATIONGENERATIONGENERA", "controller-1", 1699999999000, 7};
  // Payloads reach the reader parsed with their line.
  auto payload = kb::json::Parse(bytes);
  if (!payload) return 0;
  for (auto* stream : {&fresh, &seen}) {
    auto frame = kb::desktop::readNativeFrame(*payload, *stream, clock);
    if (!frame) {
      check(!frame.error().message().empty());
      continue;
    }
    check(kb::json::Encode(frame->zone).ok());
    (void)frame->played();
    kb::desktop::acceptFrame(*stream, *frame);
    check(stream->sequence == frame->sequence);
  }
  return 0;
}
