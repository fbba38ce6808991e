/*
 * Supplies real and manual clocks behind the Clock interface, and random bytes with a float
 * conversion on top. ManualClock guards both its times with one mutex, so they can be read and
 * moved from different threads.
 */
#include "base/clock.h"

#include <openssl/rand.h>

#include <climits>

namespace kb {

namespace {
class RealClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock()
    : wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)), mono_(MonoTime(std::chrono::hours(1000))) {}

WallTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime ManualClock::monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

// Moves both clocks together, whereas setWall shifts only the wall time and leaves measured
// intervals alone.
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
}

void ManualClock::setWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

Status SecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so larger buffers are filled in several rounds.
    int n = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, n) != 1) return Error("random source failed");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<double> RandomFloat(const RandomSource& random) {
  std::uint8_t b[8];
  if (auto st = random(b); !st) return st.error();
  std::uint64_t v = 0;
  // The first byte ends up highest: 0x80 followed by seven zeros gives 2^63, then 2^52 after the
  // shift, and so 0.5.
  for (auto x : b) v = (v << 8) | x;
  // 53 random bits give every representable double in [0, 1) with equal spacing.
  return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

}  // namespace kb
