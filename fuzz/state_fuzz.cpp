// libFuzzer entry for the scrobbling state document: the bytes are sealed into scrobbling.enc,
// a tracker loads them and observes some playback; whatever it saved must load again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/store.h"
#include "fuzz_dir.h"
#include "scrobbling/tracker.h"

namespace {

using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

kb::Status counting(std::span<std::uint8_t> out) {
  static std::uint8_t next = 0;
  for (auto& b : out) b = next++;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kb::fuzz::ClearScratch();
  // No config.json: the tracker's identity is "/" (empty origin and connector id).
  auto store = kb::config::OpenEncrypted(kb::fuzz::ScratchDir(), std::string(32, '\x33'));
  check(store.ok());
  check((*store)->PrivateState(bytes).ok());

  kb::ManualClock clock;
  clock.setWall(kb::WallTime(1700000000s));
  auto tracker = kb::scrobbling::Tracker::New(*store, clock, counting);
  const bool loaded = tracker->Status().Code.empty();
  const kb::scrobbling::Track track{"Artist", "Name", "Album"};
  for (int i = 0; i < 4; ++i) {
    tracker->Observe(kb::scrobbling::Now(clock), "playing", i * 1000, 40000, track);
    clock.advance(1s);
  }
  clock.advance(6s);  // past the checkpoint, so the next observation saves
  tracker->Observe(kb::scrobbling::Now(clock), "paused", 4000, 40000, track);
  tracker->Flush();
  auto status = tracker->Status();
  check(status.Pending >= 0 && status.Checking >= 0);

  auto again = kb::scrobbling::Tracker::New(*store, clock, counting);
  if (loaded) check(again->Status().Code.empty());
  return 0;
}
